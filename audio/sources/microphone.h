// SPDX-License-Identifier: MIT
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "audio/platform/platform.h"

namespace qelo::sources {

// Captures the default audio input through a tap on an input engine and hands
// every buffer, with the host time of its first frame and whether the input's
// timeline moved before it (see kTimeStampTimelineMoved), to a sink. When the
// input configuration changes it rebuilds itself on a new engine.
//
// Create it with make_shared (the change handler refers to it weakly).
// start(), stop() and the restart run on the control queue.
class Microphone : public std::enable_shared_from_this<Microphone> {
 public:
  using Sink = std::function<void(const platform::PcmBuffer&, double hostSeconds, bool timelineMoved)>;

  explicit Microphone(Sink sink);

  // True when capturing; false leaves no tap installed and no observer registered.
  bool start();
  void stop();

  // Called on the control queue when a restart after a configuration change
  // fails (no default source appeared within 3 s, or the new one would not
  // start), or when the input keeps failing without delivering audio.
  std::function<void()> onFailure;
  // Called on the control queue during a restart, once the old engine has
  // delivered its last buffer and before the new one delivers its first.
  std::function<void()> onRestart;

 private:
  void teardown();
  void restart(const std::shared_ptr<platform::InputEngine>& changed);
  // Installs the tap and starts the engine; why it could not, if it could not.
  std::optional<std::string> begin();
  // Starts the new engine once it can; until then looks again later, at most
  // looksLeft times.
  void startWithin(int looksLeft);

  std::shared_ptr<platform::InputEngine> engine_;
  const Sink sink_;
  platform::ObserverToken observer_ = 0;
  // Set by the tap once the running engine has delivered audio: an input that
  // fails over and over right after each restart gives up instead of
  // restarting for good.
  std::shared_ptr<std::atomic<bool>> heard_ = std::make_shared<std::atomic<bool>>(false);
  int restartsWithoutAudio_ = 0;
  // Moved on by stop(): a pending look for a new default belongs to an older run.
  uint64_t generation_ = 0;
};

}  // namespace qelo::sources
