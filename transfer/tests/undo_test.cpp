// SPDX-License-Identifier: MIT
#include "strace_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <thread>

namespace qelo::transfer {
namespace {

using test::Layout;
namespace fs = std::filesystem;

const std::string oldText = "old content\n";
const std::string newText = "new content\n";

ino_t inodeOf(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

int countPrefixed(const fs::path& dir, const std::string& prefix) {
  int n = 0;
  for (const auto& e : fs::directory_iterator(dir)) n += e.path().filename().string().starts_with(prefix);
  return n;
}

struct Fault {
  const char* what;
  const char* operation;  // "apply", or "recover" of a completed apply
  std::optional<std::string> desired;
  const char* call;     // system call to fail ...
  const char* subject;  // ... the first one acting on this (see test::subject)
  const char* error;
  // Checks the state left behind; `original` is the old file's inode.
  std::function<void(const Layout&, ino_t original)> check;
  bool noLinks = false;  // the file system has no hard links (vfat, exfat)
};

void targetUntouched(const Layout& l, ino_t original) {
  EXPECT_EQ(inodeOf(l.target), original);
  EXPECT_EQ(test::readFile(l.target), oldText);
  EXPECT_FALSE(test::entryExists(l.witness));
}

void untouchedWithoutBackup(const Layout& l, ino_t original) {
  targetUntouched(l, original);
  EXPECT_FALSE(test::entryExists(l.backup));
}

void untouchedWithBackup(const Layout& l, ino_t original) {
  targetUntouched(l, original);
  EXPECT_EQ(test::readFile(l.backup), oldText);
}

// Undone by linking the witness back: the old file has both names.
void oldFileParkedAndBack(const Layout& l, ino_t original) {
  EXPECT_EQ(inodeOf(l.target), original);
  EXPECT_EQ(inodeOf(l.witness), original);
  EXPECT_EQ(test::readFile(l.target), oldText);
  EXPECT_EQ(test::readFile(l.backup), oldText);
}

// Undone without hard links: the old file is moved back, the backup stays.
void oldFileMovedBack(const Layout& l, ino_t original) { untouchedWithBackup(l, original); }

void newContentBack(const Layout& l, int links, int asides) {
  EXPECT_EQ(test::readFile(l.target), newText);
  EXPECT_EQ(fs::hard_link_count(l.target), static_cast<std::uintmax_t>(links));
  EXPECT_EQ(countPrefixed(l.root, ".qelo-recovered-result-"), asides);
}

// Each row makes one system call fail and checks the undo step that the
// failure at that point calls for. No row may leave a temporary file.
TEST(Undo, EveryFailureLeavesItsDocumentedState) {
  const Fault faults[] = {
      // Without openat2 a crossed mount cannot be ruled out: refused.
      {"kernel without openat2", "apply", newText, "openat2", "root/t.txt", "ENOSYS", untouchedWithoutBackup},
      {"backup cannot be written", "apply", newText, "write", "private/.qelo-new-UUID", "ENOSPC",
       untouchedWithoutBackup},
      {"backup cannot be synced", "apply", newText, "fsync", "private/.qelo-new-UUID", "EIO", untouchedWithoutBackup},
      {"new content cannot be written", "apply", newText, "write", "root/.qelo-new-UUID", "ENOSPC",
       untouchedWithoutBackup},
      {"backup name taken meanwhile", "apply", newText, "renameat2", "private/.qelo-new-UUID -> private/backup",
       "EEXIST", untouchedWithoutBackup},
      {"backup directory cannot be synced", "apply", newText, "fsync", "private", "EIO", untouchedWithBackup},
      {"file system refuses the no-replace rename", "apply", newText, "renameat2",
       "root/t.txt -> root/.qelo-old-7E0C3A55", "EINVAL", untouchedWithBackup},
      {"witness cannot be verified", "apply", newText, "openat2", "root/.qelo-old-7E0C3A55", "EACCES",
       oldFileParkedAndBack},
      {"install cannot rename into place", "apply", newText, "renameat2", "root/.qelo-new-UUID -> root/t.txt", "EEXIST",
       oldFileParkedAndBack},
      {"directory sync fails after install", "apply", newText, "fsync", "root", "EIO",
       [](const Layout& l, ino_t original) {
         EXPECT_EQ(test::readFile(l.target), newText);  // installed, stays
         EXPECT_EQ(inodeOf(l.witness), original);
       }},
      {"directory sync fails after remove", "apply", std::nullopt, "fsync", "root", "EIO", oldFileParkedAndBack},
      {"recover: file system refuses the no-replace rename", "recover", newText, "renameat2",
       "root/t.txt -> root/.qelo-recovered-result-UUID", "EINVAL",
       [](const Layout& l, ino_t) { newContentBack(l, 1, 0); }},
      {"recover: moved file cannot be verified", "recover", newText, "openat2", "root/.qelo-recovered-result-UUID",
       "EACCES", [](const Layout& l, ino_t) { newContentBack(l, 2, 1); }},
      {"recover: old content cannot be staged", "recover", newText, "fchmod", "root/.qelo-new-UUID", "EIO",
       [](const Layout& l, ino_t) { newContentBack(l, 1, 0); }},
      {"recover: install cannot rename into place", "recover", newText, "renameat2",
       "root/.qelo-new-UUID -> root/t.txt", "EEXIST", [](const Layout& l, ino_t) { newContentBack(l, 2, 1); }},
      {"recover: directory sync fails", "recover", newText, "fsync", "root", "EIO",
       [](const Layout& l, ino_t original) {
         EXPECT_EQ(test::readFile(l.target), oldText);  // installed, stays
         EXPECT_EQ(inodeOf(l.witness), original);
       }},
      // Where link fails as on vfat and exfat, every undo still leaves a
      // file under the target's name.
      {"no links: witness cannot be verified", "apply", newText, "openat2", "root/.qelo-old-7E0C3A55", "EACCES",
       oldFileMovedBack, true},
      {"no links: install cannot rename into place", "apply", newText, "renameat2", "root/.qelo-new-UUID -> root/t.txt",
       "EEXIST", oldFileMovedBack, true},
      {"no links: directory sync fails after remove", "apply", std::nullopt, "fsync", "root", "EIO", oldFileMovedBack,
       true},
      {"no links: recover cannot rename into place", "recover", newText, "renameat2",
       "root/.qelo-new-UUID -> root/t.txt", "EEXIST", [](const Layout& l, ino_t) { newContentBack(l, 1, 0); }, true},
  };
  for (const auto& f : faults) {
    SCOPED_TRACE(f.what);
    const bool recover = std::string(f.operation) == "recover";
    const auto arrange = [&](const Layout& l) {
      test::writeFile(l.target, oldText);
      if (f.desired) test::writeFile(l.blob, *f.desired);
      if (recover) {
        ASSERT_EQ(test::runRequest(l.request("apply", oldText, f.desired)).out, test::okLine);
      }
    };
    // Find the call in a dry run of the same request on a copy.
    std::optional<test::Call> chosen;
    {
      Layout dry;
      arrange(dry);
      for (const auto& call : test::traceRun(dry.request(f.operation, oldText, f.desired).dump(), dry.tmp.path())) {
        if (call.name == f.call && test::subject(call) == f.subject) {
          chosen = call;
          break;
        }
      }
    }
    ASSERT_TRUE(chosen.has_value()) << "no such call";

    Layout l;
    arrange(l);
    const ino_t original = inodeOf(recover ? l.witness : l.target);
    std::vector<std::string> injections = {test::injectAt(*chosen, std::string("error=") + f.error)};
    if (f.noLinks) injections.push_back("link,linkat:error=EPERM");
    const auto outcome = test::runInjected(l.request(f.operation, oldText, f.desired).dump(), injections);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.out, test::refusedLine);
    f.check(l, original);
    EXPECT_EQ(countPrefixed(l.root, ".qelo-new-"), 0);
    EXPECT_EQ(countPrefixed(l.priv, ".qelo-new-"), 0);
  }
}

// Without hard links nothing on the way to success needs one.
TEST(Undo, NoHardLinksNeededForApplyAndRecover) {
  const std::vector<std::string> noLinks = {"link,linkat:error=EPERM"};
  Layout l;
  test::writeFile(l.target, oldText);
  test::writeFile(l.blob, newText);
  EXPECT_EQ(test::runInjected(l.request("apply", oldText, newText).dump(), noLinks).out, test::okLine);
  EXPECT_EQ(test::readFile(l.target), newText);
  EXPECT_EQ(test::runInjected(l.request("recover", oldText, newText).dump(), noLinks).out, test::okLine);
  EXPECT_EQ(test::readFile(l.target), oldText);
}

// Another process puts its own file under the target's name after recover
// checked the target and before it moves the target aside. Recover must
// notice that the file it moved is not the one it checked, put it back and
// refuse. The rename is held back a second so the swap lands in between.
TEST(Undo, RecoverChecksTheFileItMovedAside) {
  const std::string strangerText = "a stranger's file\n";
  const auto arrange = [&](const Layout& l) {
    test::writeFile(l.target, oldText);
    test::writeFile(l.blob, newText);
    ASSERT_EQ(test::runRequest(l.request("apply", oldText, newText)).out, test::okLine);
    test::writeFile(l.tmp.path() / "stranger", strangerText, 0600);
  };
  std::optional<test::Call> moveAside;
  {
    Layout dry;
    arrange(dry);
    for (const auto& call : test::traceRun(dry.request("recover", oldText, newText).dump(), dry.tmp.path())) {
      if (test::subject(call) == "root/t.txt -> root/.qelo-recovered-result-UUID") moveAside = call;
    }
  }
  ASSERT_TRUE(moveAside.has_value());

  Layout l;
  arrange(l);
  // The old content is staged after the checks and before the move: once
  // it is complete the checks are over and the move is held back.
  std::thread swapper([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(l.root, ec)) {
        if (e.path().filename().string().starts_with(".qelo-new-") && fs::file_size(e.path(), ec) == oldText.size()) {
          fs::rename(l.tmp.path() / "stranger", l.target);
          return;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  const auto outcome = test::runInjected(l.request("recover", oldText, newText).dump(),
                                         {test::injectAt(*moveAside, "delay_enter=1000000")});
  swapper.join();
  ASSERT_FALSE(test::entryExists(l.tmp.path() / "stranger")) << "the swap never happened";
  EXPECT_EQ(outcome.out, test::refusedLine);
  EXPECT_EQ(test::readFile(l.target), strangerText);
  EXPECT_EQ(test::readFile(l.witness), oldText);
  EXPECT_EQ(countPrefixed(l.root, ".qelo-new-"), 0);
}

}  // namespace
}  // namespace qelo::transfer
