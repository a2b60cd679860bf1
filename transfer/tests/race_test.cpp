// SPDX-License-Identifier: MIT
#include "test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>  // renameat2, RENAME_EXCHANGE
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <iostream>

namespace qelo::transfer {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

const std::string oldText = "the old content\n";
const std::string otherText = "a stranger's file\n";
const std::string newText = "the new content\n";

// Another process keeps exchanging the target with a symbolic link to a
// file outside the root (holding the very content apply expects, so a
// followed link would pass every digest check) and with an unrelated file.
pid_t startSwapper(const fs::path& dir) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (;;) {
    for (const char* other : {".evil-link", ".evil-file"}) {
      ::renameat2(dfd, other, dfd, "t.txt", RENAME_EXCHANGE);
      ::sched_yield();
      ::renameat2(dfd, other, dfd, "t.txt", RENAME_EXCHANGE);
    }
  }
}

void pause(pid_t pid) {
  ::kill(pid, SIGSTOP);
  int status = 0;
  ::waitpid(pid, &status, WUNTRACED);
}

TEST(Race, SwappedTargetNeverReachesOutsideTheRoot) {
  test::TempDir tmp;
  const fs::path root = tmp.path() / "root", dir = root / "d", outside = tmp.path() / "outside",
                 priv = tmp.path() / "private";
  for (const auto& p : {root, dir, outside, priv}) fs::create_directory(p);
  test::writeFile(outside / "victim", oldText, 0644);
  test::writeFile(priv / "blob", newText);
  const auto outsideBefore = test::snapshot(outside);

  const pid_t swapper = startSwapper(dir);
  // Bounded by rounds and by time: a sanitizer build starts each process
  // far more slowly, and the swapper keeps a core busy meanwhile.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(8);
  int succeeded = 0, refused = 0, round = 0;
  for (; round < 150 && std::chrono::steady_clock::now() < deadline; ++round) {
    pause(swapper);
    for (const auto& e : fs::directory_iterator(dir)) fs::remove(e.path());
    test::writeFile(dir / "t.txt", oldText);
    test::writeFile(dir / ".evil-file", otherText);
    fs::create_symlink(outside / "victim", dir / ".evil-link");
    json request = test::rootRequest(root, "d/t.txt", "apply");
    request.update(json{{"expected", test::sha(oldText)},
                        {"desired", test::sha(newText)},
                        {"witness", ".qelo-old-race"},
                        {"blob", (priv / "blob").string()},
                        {"backup", (priv / ("backup-" + std::to_string(round))).string()}});
    ::kill(swapper, SIGCONT);

    const auto outcome = test::runRequest(request);
    pause(swapper);
    ASSERT_EQ(test::snapshot(outside), outsideBefore) << "round " << round;
    if (outcome.out == test::okLine) {
      ++succeeded;
      const auto witness = test::snapshot(dir).at(".qelo-old-race");
      EXPECT_EQ(witness.type, 'f') << "round " << round;
      EXPECT_EQ(witness.data, oldText) << "round " << round;
    } else {
      ASSERT_EQ(outcome.out, test::refusedLine);
      ++refused;
    }
    ::kill(swapper, SIGCONT);
  }
  ::kill(swapper, SIGKILL);
  ::waitpid(swapper, nullptr, 0);
  // Only the private directory beside the root may have grown: backups.
  for (const auto& [name, entry] : test::snapshot(priv)) {
    EXPECT_TRUE(name == "blob" || name.starts_with("backup-")) << name;
    if (name.starts_with("backup-")) {
      EXPECT_EQ(entry.data, oldText) << name;
    }
  }
  EXPECT_GE(round, 5) << "too few rounds to mean anything";
  std::cout << "race rounds: " << succeeded << " applied, " << refused << " refused\n";
}

}  // namespace
}  // namespace qelo::transfer
