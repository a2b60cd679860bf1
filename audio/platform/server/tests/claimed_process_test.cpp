// SPDX-License-Identifier: MIT
#include "audio/platform/server/claimed_process.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace qelo::platform::server {
namespace {

// One thing a client says about itself, and what the kernel ties it to.
struct Said {
  bool names;
  bool sameClaim;
  std::optional<int32_t> resolves;
};

struct Case {
  std::string what;
  std::vector<Said> said;
  std::optional<int32_t> owner;
};

TEST(ClaimedProcessTest, AClientIsResolvedOnceAndOneThatChangesItsProcessIsNobodys) {
  const std::vector<Case> cases = {
      {"nothing said yet", {{false, false, std::nullopt}}, std::nullopt},
      {"named", {{false, false, std::nullopt}, {true, false, 40}}, 40},
      {"the same claim again", {{true, false, 40}, {true, true, 41}}, 40},
      // A native client's process is its socket peer, whatever pid it names.
      {"a new claim the kernel ties to the same process", {{true, false, 40}, {true, false, 40}}, 40},
      {"a new claim of another process", {{true, false, 40}, {true, false, 41}}, std::nullopt},
      {"the old claim again after another", {{true, false, 40}, {true, false, 41}, {true, false, 40}}, std::nullopt},
      // A client nobody could vouch for at first does not gain a process later.
      {"unverified, then another claim", {{true, false, std::nullopt}, {true, false, 41}}, std::nullopt},
      {"what it says before naming a process is not a claim", {{false, false, 7}, {true, false, 40}}, 40},
  };
  for (const auto& c : cases) {
    ClaimedProcess process;
    for (const auto& s : c.said) process.update(s.names, s.sameClaim, [&] { return s.resolves; });
    EXPECT_EQ(process.hostPid(), c.owner) << c.what;
  }
}

}  // namespace
}  // namespace qelo::platform::server
