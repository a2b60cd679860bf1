#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <utility>

#include "audio/platform/pipewire/capture_stream.h"
#include "audio/platform/platform.h"

namespace qelo::platform::pipewire {

// A link we asked the daemon for; not lingering, so it also goes when our
// connection does.
class LinkProxy {
 public:
  LinkProxy(pw_core* core, uint32_t outNode, uint32_t outPort, uint32_t inNode, uint32_t inPort);
  ~LinkProxy();
  LinkProxy(const LinkProxy&) = delete;
  LinkProxy& operator=(const LinkProxy&) = delete;
  bool valid() const { return proxy_ != nullptr; }

 private:
  pw_proxy* proxy_ = nullptr;
};

struct IOProc {
  IOBlock block;
  dispatch::SerialQueue* queue = nullptr;
  std::atomic<bool> started{false};
};

// An aggregate device: our capture stream, fed by links from the tapped
// processes' playback ports or from the default sink's monitor.
struct Device {
  ObjectID id = kNoObject;
  ObjectID tap = kNoObject;
  bool global = false;
  uint64_t generation = 0;
  bool alive = true;
  uint64_t watch = 0;
  std::unique_ptr<CaptureStream> stream;
  std::map<std::pair<uint32_t, uint32_t>, std::unique_ptr<LinkProxy>> links;  // (output port, input port)
  std::map<IOProcID, std::shared_ptr<IOProc>> procs;
};

}  // namespace qelo::platform::pipewire
