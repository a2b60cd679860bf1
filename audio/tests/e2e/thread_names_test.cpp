// SPDX-License-Identifier: MIT
// The threads of a recording as ps -L shows them: each named after its work
// in the 15 bytes a thread name holds, the library's realtime thread too,
// and no two threads under one name.

#include <dirent.h>
#include <sched.h>

#include <map>
#include <set>

#include "audio/tests/e2e/e2e_support.h"

namespace qelo::e2e {
namespace {

// Thread name -> how many threads of the process carry it, and which of them
// run with a realtime policy.
struct Threads {
  std::map<std::string, int> names;
  std::set<std::string> realtime;
};

Threads threadsOf(pid_t pid) {
  Threads out;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(tasks.c_str());
  if (!dir) return out;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(tasks + "/" + e->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    ++out.names[name];
    const int policy = sched_getscheduler(std::atoi(e->d_name));
    if (policy == SCHED_FIFO || policy == SCHED_RR) out.realtime.insert(name);
  }
  closedir(dir);
  return out;
}

std::string listed(const Threads& t) {
  std::string out;
  for (const auto& [name, count] : t.names) out += name + " x" + std::to_string(count) + ", ";
  return out;
}

TEST_F(E2eTest, EveryThreadIsNamedAfterItsWork) {
  auto call = play(tone1k_);
  AudioProcess p;
  Stream s;
  ASSERT_EQ(startOn(p, s, {call->pid()}, 1), (json{{"id", 1}, {"ok", true}})) << p.stderrSoFar();
  // Both capture streams have run a cycle once audio comes on both channels.
  Threads threads;
  waitFor(
      [&] {
        collectFor(p, s, 200ms);
        threads = threadsOf(p.pid());
        return threads.names.count("qelo-pw-data") > 0;
      },
      5s);
  EXPECT_EQ(command(p, s, {{"id", 2}, {"cmd", "stop"}}), (json{{"id", 2}, {"ok", true}}));
  for (const char* name : {"qelo-audio", "qelo-control", "qelo-reader", "qelo-signals", "qelo-mixer", "qelo-tap",
                           "qelo-mic", "qelo-pw-loop", "qelo-pw-data"})
    EXPECT_GE(threads.names[name], 1) << name << " in " << listed(threads);
    // No two threads under one name. The thread sanitizer starts a thread of
    // its own when the program makes its first one, under the name its maker
    // has then (which differs between library generations).
#ifdef __SANITIZE_THREAD__
  constexpr int kForeignThreads = 1;
#else
  constexpr int kForeignThreads = 0;
#endif
  int repeated = 0;
  for (const auto& [name, count] : threads.names) repeated += count - 1;
  EXPECT_EQ(repeated, kForeignThreads) << listed(threads);
  for (const auto& [name, count] : threads.names) EXPECT_EQ(name.rfind("qelo-", 0), 0u) << listed(threads);
  // Where the desktop grants realtime priority, it is the data thread's alone.
  for (const auto& name : threads.realtime) EXPECT_EQ(name, "qelo-pw-data");
}

}  // namespace
}  // namespace qelo::e2e
