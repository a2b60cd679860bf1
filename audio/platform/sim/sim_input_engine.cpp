// SPDX-License-Identifier: MIT
#include "audio/platform/sim/sim_input_engine.h"

#include <algorithm>

#include "audio/platform/sim/sim_state.h"

namespace qelo::platform::sim {

namespace {
// Plays the part of an audio input whose format, source and start failure are scripted on the
// platform. An engine made by makeInputEngine shares the platform's state and its lock; a test
// installs a tap, starts the engine and pushes buffers through deliverInput, which calls the tap
// block on the test's own thread. Configuration-change observers are tied to an engine and run by
// postConfigurationChange. Blocks and handlers are called, and replaced or removed ones released,
// with the lock free.
bool usable(const AudioFormat& f) { return f.sampleRate > 0 && f.channels > 0; }
}  // namespace

SimInputEngine::SimInputEngine(std::shared_ptr<SimState> state, size_t index)
    : state_(std::move(state)), index_(index) {}

AudioFormat SimInputEngine::inputFormat() {
  std::lock_guard lock(state_->mutex);
  return state_->inputFormat;
}

void SimInputEngine::installTap(uint32_t bufferSize, const AudioFormat& format, TapBlock block) {
  // Made before the lock is taken, which also means it is destroyed after the lock is released.
  // Shared ownership lets deliverInput hold the block while it runs.
  auto shared = std::make_shared<const TapBlock>(std::move(block));
  std::lock_guard lock(state_->mutex);
  ++snapshot_.installTapCalls;
  snapshot_.tapInstalled = true;
  snapshot_.tapBufferSize = bufferSize;
  snapshot_.tapFormat = format;
  shared.swap(block_);  // a replaced block dies after the lock
}

void SimInputEngine::removeTap() {
  std::shared_ptr<const TapBlock> released;
  std::lock_guard lock(state_->mutex);
  // Counted even if no tap is installed; the rest then changes nothing.
  ++snapshot_.removeTapCalls;
  snapshot_.tapInstalled = false;
  released.swap(block_);
}

// Returns nullopt on success or a description of the failure. The attempt is counted either way,
// and a failed start leaves the running flag as it was.
std::optional<std::string> SimInputEngine::start() {
  std::lock_guard lock(state_->mutex);
  ++snapshot_.startCalls;
  // The scripted error comes first, then a source name that does not match, then an unusable
  // format. With a wrong source and zero channels, the caller hears about the source.
  if (state_->inputStartError) return state_->inputStartError;
  if (state_->inputSource && *state_->inputSource != state_->inputSourceName)
    return "no source named \"" + *state_->inputSource + "\"";
  if (!usable(state_->inputFormat)) return std::string("no input device");
  snapshot_.running = true;
  return std::nullopt;
}

void SimInputEngine::stop() {
  std::lock_guard lock(state_->mutex);
  ++snapshot_.stopCalls;
  snapshot_.running = false;
}

SimInputEngine::Snapshot SimInputEngine::snapshot() {
  std::lock_guard lock(state_->mutex);
  return snapshot_;
}

bool SimInputEngine::deliverInput(const PcmBuffer& buffer, const AudioTime& time) {
  std::shared_ptr<const TapBlock> block;
  {
    std::lock_guard lock(state_->mutex);
    if (!snapshot_.tapInstalled || !snapshot_.running) return false;
    // Copied under the lock and called outside it, so a block may call removeTap or installTap on
    // its own engine without deadlocking or being destroyed while it runs.
    block = block_;
  }
  (*block)(buffer, time);
  return true;
}

// ---------------------------------------------------------------------------
// Platform side: engines and configuration-change observers

void SimPlatform::setInputFormat(const AudioFormat& format) {
  std::lock_guard lock(state_->mutex);
  state_->inputFormat = format;
}

void SimPlatform::setInputStartError(std::optional<std::string> description) {
  std::lock_guard lock(state_->mutex);
  state_->inputStartError = std::move(description);
}

// With nullopt, start skips the check of the source name.
void SimPlatform::setInputSource(std::optional<std::string> name) {
  std::lock_guard lock(state_->mutex);
  state_->inputSource = std::move(name);
}

std::vector<InputSource> SimPlatform::inputSources() {
  std::lock_guard lock(state_->mutex);
  return {InputSource{state_->inputSourceName, "microphone", true}};
}

std::shared_ptr<InputEngine> SimPlatform::makeInputEngine() {
  std::lock_guard lock(state_->mutex);
  // The index is the list's size before the push, so the first engine gets 0. Entries stay after
  // an engine dies, which keeps the indexes of later engines stable.
  auto engine = std::make_shared<SimInputEngine>(state_, state_->engines.size());
  state_->engines.push_back(engine);
  return engine;
}

// Counts every engine made so far, including those already destroyed.
size_t SimPlatform::engineCount() {
  std::lock_guard lock(state_->mutex);
  return state_->engines.size();
}

// Null both for an index past the end and for an engine that no longer exists.
std::shared_ptr<SimInputEngine> SimPlatform::engine(size_t index) {
  std::lock_guard lock(state_->mutex);
  return index < state_->engines.size() ? state_->engines[index].lock() : nullptr;
}

// The engine made last, or null if that one is gone, even while an earlier one lives.
std::shared_ptr<SimInputEngine> SimPlatform::currentEngine() {
  std::lock_guard lock(state_->mutex);
  return state_->engines.empty() ? nullptr : state_->engines.back().lock();
}

ObserverToken SimPlatform::addConfigurationChangeObserver(const std::shared_ptr<InputEngine>& engine,
                                                          std::function<void()> handler) {
  // Token 0 reports that nothing was registered.
  if (!engine || !handler) return 0;
  auto shared = std::make_shared<std::function<void()>>(std::move(handler));
  std::lock_guard lock(state_->mutex);
  ObserverToken token = state_->nextToken++;
  // The observer holds the engine weakly and does not keep it alive.
  state_->observers[token] = SimState::Observer{engine, std::move(shared)};
  return token;
}

void SimPlatform::removeConfigurationChangeObserver(ObserverToken token) {
  // Takes the handler out so that its captures are destroyed after the lock is released.
  std::shared_ptr<std::function<void()>> released;
  std::lock_guard lock(state_->mutex);
  auto it = state_->observers.find(token);
  if (it == state_->observers.end()) return;
  released = std::move(it->second.handler);
  state_->observers.erase(it);
}

namespace {
// Whether observer o watches engine; an observer whose engine is gone watches
// nothing. Compared by owner rather than through lock(), which could make the
// sim drop the last reference to an engine, and its tap block, under its lock.
bool watches(const SimState::Observer& o, const std::shared_ptr<InputEngine>& engine) {
  // Two pointers share an owner when neither orders before the other.
  return engine && !o.engine.expired() && !o.engine.owner_before(engine) && !engine.owner_before(o.engine);
}
}  // namespace

// Runs the matching handlers on the caller's thread and returns their number. They are collected
// first, so a handler can add or remove observers; one removed by an earlier handler still runs in
// this round.
size_t SimPlatform::postConfigurationChange(const std::shared_ptr<InputEngine>& engine) {
  std::vector<std::shared_ptr<std::function<void()>>> handlers;
  {
    std::lock_guard lock(state_->mutex);
    for (const auto& [token, o] : state_->observers)
      if (watches(o, engine)) handlers.push_back(o.handler);
  }
  for (const auto& h : handlers) (*h)();
  return handlers.size();
}

size_t SimPlatform::observerCount(const std::shared_ptr<InputEngine>& engine) {
  std::lock_guard lock(state_->mutex);
  return std::count_if(state_->observers.begin(), state_->observers.end(),
                       [&](const auto& entry) { return watches(entry.second, engine); });
}

}  // namespace qelo::platform::sim
