// SPDX-License-Identifier: MIT
#include "audio/platform/host/host_processes.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <map>

using namespace qelo::platform::host;

namespace {

constexpr uint64_t kHostNs = 100;
constexpr uint64_t kSandboxA = 200;  // a sandbox instance of app.A
constexpr uint64_t kSandboxB = 300;  // a second instance, of app.B
constexpr uint64_t kBareNs = 400;    // a pid namespace no sandbox instance owns

// A machine: kthreadd and a pulse server on the host, two sandbox instances
// whose players both have inner pid 3, a bare namespace whose player is 2.
struct Machine {
  std::map<int32_t, HostProcess> processes{
      {2, {2, {2}, kHostNs, "kthreadd"}},
      {3, {3, {3}, kHostNs, "rcu_gp"}},
      {900, {900, {900}, kHostNs, "pipewire-pulse"}},
      {1200, {1200, {1200}, kHostNs, "paplay"}},
      {1300, {1300, {1300}, kHostNs, "bwrap"}},
      {1301, {1301, {1301, 2}, kSandboxA, "sh"}},
      {1302, {1302, {1302, 3}, kSandboxA, "paplay"}},
      {1400, {1400, {1400, 2}, kSandboxB, "sh"}},
      {1401, {1401, {1401, 3}, kSandboxB, "paplay"}},
      {1500, {1500, {1500, 2}, kBareNs, "parecord"}},
      {1600, {1600, {1600, 7}, kBareNs, "pw-play"}},
  };
  std::vector<SandboxInstance> sandboxes{{"app.A", 1301, kSandboxA}, {"app.B", 1400, kSandboxB}};

  ProcessSource source() const {
    return ProcessSource{[this](int32_t pid) -> std::optional<HostProcess> {
                           auto it = processes.find(pid);
                           if (it == processes.end()) return std::nullopt;
                           return it->second;
                         },
                         [this] {
                           std::vector<HostProcess> all;
                           for (const auto& [pid, p] : processes) all.push_back(p);
                           return all;
                         },
                         [this] { return sandboxes; }};
  }
};

}  // namespace

TEST(HostProcesses, EachClientMapsToItsHostProcessOrToNobody) {
  struct Case {
    const char* what;
    ClientFacts client;
    std::optional<int32_t> host;
  };
  const std::string paplay = "paplay";
  const Case cases[] = {
      {"native client on the host", {1200, 1200, paplay, false, {}}, 1200},
      {"native client without an application pid", {1200, {}, {}, false, {}}, 1200},
      {"native client in a pid namespace of its own", {1600, 7, "pw-play", false, {}}, 1600},
      {"pulse client on the host", {900, 1200, paplay, false, {}}, 1200},
      {"pulse client in a bare namespace, found by inner pid and binary", {900, 2, "parecord", false, {}}, 1500},
      {"pulse client whose inner pid is a host kernel thread's", {900, 2, "paplay", false, {}}, std::nullopt},
      {"pulse client, same inner pid and binary in two sandboxes", {900, 3, paplay, false, {}}, std::nullopt},
      {"sandboxed pulse client of app.A", {900, 3, paplay, true, "app.A"}, 1302},
      {"sandboxed pulse client of app.B", {900, 3, paplay, true, "app.B"}, 1401},
      {"sandboxed pulse client without an app id: two instances match", {900, 3, paplay, true, {}}, std::nullopt},
      {"sandboxed client whose instance is gone", {900, 3, paplay, true, "app.C"}, std::nullopt},
      {"sandboxed client never falls back to a host pid", {900, 1200, paplay, true, "app.A"}, std::nullopt},
      {"pulse client whose process is gone", {900, 4242, paplay, false, {}}, std::nullopt},
      {"pulse client without a binary, unique inner pid", {900, 7, {}, false, {}}, 1600},
      {"no pid at all", {{}, {}, {}, false, {}}, std::nullopt},
      {"nonsense pids", {-1, 0, {}, false, {}}, std::nullopt},
  };
  const Machine machine;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(hostPidOf(c.client, machine.source()), c.host);
  }
}

TEST(HostProcesses, SandboxMembershipAndAppIds) {
  const Machine machine;
  const auto source = machine.source();
  EXPECT_TRUE(sameSandbox(1301, 1302, source));
  EXPECT_TRUE(sameSandbox(1302, 1301, source));
  EXPECT_FALSE(sameSandbox(1302, 1401, source));  // two instances
  EXPECT_FALSE(sameSandbox(1200, 900, source));   // both on the host: no sandbox
  EXPECT_FALSE(sameSandbox(1500, 1600, source));  // a namespace that is no sandbox instance
  EXPECT_FALSE(sameSandbox(1302, 4242, source));  // gone
  EXPECT_EQ(sandboxAppIdOf(1302, source), "app.A");
  EXPECT_EQ(sandboxAppIdOf(1200, source), std::nullopt);
}

TEST(HostProcesses, DeletedExecutablesKeepTheirName) {
  EXPECT_EQ(withoutDeletedMark("/usr/bin/meet (deleted)"), "/usr/bin/meet");
  EXPECT_EQ(withoutDeletedMark("/usr/bin/meet"), "/usr/bin/meet");
  EXPECT_EQ(withoutDeletedMark(" (deleted)"), " (deleted)");
}

TEST(HostProcesses, ProcReadsThisProcess) {
  const auto source = procSource();
  auto self = source.one(getpid());
  ASSERT_TRUE(self);
  EXPECT_EQ(self->pid, getpid());
  EXPECT_FALSE(self->nsPids.empty());
  EXPECT_NE(self->pidNamespace, 0u);
  EXPECT_EQ(self->binary, "qelo_audio_host_tests");
  EXPECT_EQ(hostPidOf(ClientFacts{getpid(), getpid(), {}, false, {}}, source), getpid());
}
