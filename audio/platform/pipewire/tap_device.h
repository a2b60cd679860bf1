// SPDX-License-Identifier: MIT
#pragma once

#include <map>
#include <memory>
#include <utility>

#include "audio/platform/pipewire/capture_stream.h"
#include "audio/platform/platform.h"
#include "audio/platform/server/aggregate_device.h"

namespace qelo::platform::pipewire {

// A link we asked the daemon for; not lingering, so it also goes when our
// connection does.
//
// The daemon may refuse a link (ports gone, formats that cannot meet): the
// refusal is logged and the link stays in its slot, refused, until its ports
// go; it is asked for again when they come back.
class LinkProxy {
 public:
  LinkProxy(pw_core* core, uint32_t outNode, uint32_t outPort, uint32_t inNode, uint32_t inPort);
  ~LinkProxy();
  LinkProxy(const LinkProxy&) = delete;
  LinkProxy& operator=(const LinkProxy&) = delete;
  bool valid() const { return proxy_ != nullptr; }
  bool refused() const { return refused_; }

 private:
  static void onError(void* data, int seq, int res, const char* message);
  pw_proxy* proxy_ = nullptr;
  spa_hook listener_{};
  uint32_t outPort_ = 0;
  uint32_t inPort_ = 0;
  bool refused_ = false;
};

// An aggregate device: our capture stream, fed by links from the tapped
// processes' playback ports, or of every playback stream for a global tap.
struct TapDevice : server::AggregateDevice {
  // While a stop hands over the last chunk: what it delivers is still
  // wanted after the proc is marked stopped.
  bool stopping = false;
  std::unique_ptr<CaptureStream> stream;
  std::map<std::pair<uint32_t, uint32_t>, std::unique_ptr<LinkProxy>> links;  // (output port, input port)
};

}  // namespace qelo::platform::pipewire
