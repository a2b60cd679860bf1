// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>

namespace qelo::platform::server {

// The host process behind a server's client. A client's process does not
// change while it is connected: it is resolved once, when the client first
// says which process it is. A client that later claims another process is
// nobody's from then on, rather than whoever it names.
class ClaimedProcess {
 public:
  // What the client says about itself now. names: whether it says which
  // process it is; sameClaim: whether that is what it said before; resolve:
  // the host pid the kernel vouches for behind what it says now.
  void update(bool names, bool sameClaim, const std::function<std::optional<int32_t>()>& resolve);

  // Absent while unknown, and for good once the client changed its claim.
  const std::optional<int32_t>& hostPid() const { return hostPid_; }

 private:
  std::optional<int32_t> hostPid_;
  bool resolved_ = false;
};

// The host pids known behind a server's clients (a map whose values hold
// their ClaimedProcess as `process`).
template <typename Clients>
std::set<int32_t> hostPidsOf(const Clients& clients) {
  std::set<int32_t> pids;
  for (const auto& [key, client] : clients)
    if (const auto& pid = client.process.hostPid()) pids.insert(*pid);
  return pids;
}

}  // namespace qelo::platform::server
