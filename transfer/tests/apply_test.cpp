// SPDX-License-Identifier: MIT
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

namespace qelo::transfer {
namespace {

using nlohmann::json;
using test::Layout;
namespace fs = std::filesystem;

// Tests the apply operation from outside: each test lays out files in a fresh Layout, runs the
// program on a JSON request and checks the result line and what is on disk afterwards. Snapshots
// taken before and after a run show that a refusal left no trace. Successful runs are checked for
// the target, the witness that keeps the old file and the backup that holds a copy of its content.
// One test goes on to recover, to bring the old content back from the backup alone.
const std::string oldText = "old content\n";
const std::string newText = "new content, longer than the old\n";

TEST(Apply, ReplaceParksTheOldFileAndInstallsTheNew) {
  for (const bool executable : {false, true}) {
    SCOPED_TRACE(executable ? "executable" : "plain");
    Layout l;
    // These modes differ from the 0700 and 0600 that modeFor gives, so the checks below can tell
    // the old file, moved with its permissions, from one newly written.
    test::writeFile(l.target, oldText, executable ? 0755 : 0644);
    test::writeFile(l.blob, newText);
    // Taken before the run, while the old file still bears the target's name, to be compared with
    // the witness's entry later.
    const auto oldEntry = test::snapshot(l.root).at("t.txt");
    json request = l.request("apply", oldText, newText);
    request["expectedExecutable"] = executable;
    request["desiredExecutable"] = executable;

    const auto outcome = test::runRequest(request);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.out, test::okLine);
    EXPECT_EQ(test::readFile(l.target), newText);
    EXPECT_EQ(test::permissionsOf(l.target), executable ? 0700u : 0600u);
    // The witness is the old file itself, permissions and all.
    const auto tree = test::snapshot(l.root);
    ASSERT_TRUE(tree.contains(l.witnessName));
    EXPECT_EQ(tree.at(l.witnessName), oldEntry);
    EXPECT_EQ(test::readFile(l.backup), oldText);
    EXPECT_EQ(test::permissionsOf(l.backup), 0600u);
    EXPECT_EQ(tree.size(), 2u);  // no temporary file left

    // The same request again finds the new content and a backup: refused.
    const auto after = test::snapshot(l.tmp.path());
    EXPECT_EQ(test::runRequest(request).out, test::refusedLine);
    EXPECT_EQ(test::snapshot(l.tmp.path()), after);
  }
}

// A null "desired" asks for removal: the old file moves to the witness name and nothing takes its
// place. The backup is still written, because there is old content to keep.
TEST(Apply, RemoveLeavesTheNameFree) {
  Layout l;
  test::writeFile(l.target, oldText);
  json request = l.request("apply", oldText, std::nullopt);
  // Nothing is installed, so the request has to pass without naming a blob.
  request.erase("blob");
  request["desiredExecutable"] = nullptr;  // not read when nothing is installed
  EXPECT_EQ(test::runRequest(request).out, test::okLine);
  EXPECT_FALSE(test::entryExists(l.target));
  EXPECT_EQ(test::readFile(l.witness), oldText);
  EXPECT_EQ(test::readFile(l.backup), oldText);
}

// With "expected" null there is no old content, so neither a backup nor a witness is due and the
// request may omit the backup path.
TEST(Apply, CreateNeedsNoBackup) {
  Layout l;
  test::writeFile(l.blob, newText);
  json request = l.request("apply", std::nullopt, newText);
  request.erase("backup");
  // Neither directory exists yet; openTargetDir creates both on its way down.
  request["relative"] = "new/dir/t.txt";
  EXPECT_EQ(test::runRequest(request).out, test::okLine);
  EXPECT_EQ(test::readFile(l.root / "new/dir/t.txt"), newText);
  EXPECT_EQ(test::permissionsOf(l.root / "new/dir/t.txt"), 0600u);
  EXPECT_FALSE(test::entryExists(l.backup));
  // The single entry is the target itself, which rules out a leftover temporary file or a witness
  // beside it.
  EXPECT_EQ(test::snapshot(l.root / "new/dir").size(), 1u);
}

// The target is absent, as both digests say, so the request succeeds with nothing to stage, move
// or back up.
TEST(Apply, BothDigestsNullOnAMissingTargetChangesNothing) {
  Layout l;
  const auto before = test::snapshot(l.tmp.path());
  EXPECT_EQ(test::runRequest(l.request("apply", std::nullopt, std::nullopt)).out, test::okLine);
  EXPECT_EQ(test::snapshot(l.tmp.path()), before);
}

// Every refusal here comes before the target is touched and before the
// backup bears its name; whatever was staged is removed again, so the whole
// temporary tree, backup directory included, is left exactly as it was.
TEST(Apply, RefusedBeforeAnyChange) {
  // Each case starts from a replace that would succeed and spoils one thing, either on disk or in
  // the request, so the refusal can be put down to that change.
  struct Case {
    const char* what;
    std::function<void(Layout&, json&)> arrange;
  } cases[] = {
      {"content differs", [](Layout& l, json&) { test::writeFile(l.target, "other\n"); }},
      {"executable flag differs", [](Layout& l, json&) { fs::permissions(l.target, fs::perms(0755)); }},
      {"flag expected but not set", [](Layout&, json& r) { r["expectedExecutable"] = true; }},
      {"target has two links", [](Layout& l, json&) { fs::create_hard_link(l.target, l.root / "other"); }},
      {"target is a symlink to the old content",
       [](Layout& l, json&) {
         // The name still leads to the right content through the link, so a check that followed it
         // would accept the target.
         fs::rename(l.target, l.root / "real");
         fs::create_symlink("real", l.target);
       }},
      {"target missing", [](Layout& l, json&) { fs::remove(l.target); }},
      {"target exists but expected null", [](Layout&, json& r) { r["expected"] = nullptr; }},
      {"upper-case digest",
       [](Layout&, json& r) {
         // Digests are compared as text, so the same digest in upper case must not match. The cast
         // is needed because toupper is undefined for negative values.
         std::string d = r["expected"];
         for (auto& ch : d) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
         r["expected"] = d;
       }},
      {"blob does not hash to desired", [](Layout& l, json&) { test::writeFile(l.blob, "tampered"); }},
      {"blob missing", [](Layout& l, json&) { fs::remove(l.blob); }},
      {"blob has two links", [](Layout& l, json&) { fs::create_hard_link(l.blob, l.priv / "blob2"); }},
      {"no blob key", [](Layout&, json& r) { r.erase("blob"); }},
      {"backup path taken", [](Layout& l, json&) { test::writeFile(l.backup, "earlier backup"); }},
      {"backup path is a dangling link", [](Layout& l, json&) { fs::create_symlink(l.priv / "elsewhere", l.backup); }},
      {"no backup key", [](Layout&, json& r) { r.erase("backup"); }},
      {"backup path names a directory", [](Layout& l, json& r) { r["backup"] = l.priv.string() + "/"; }},
      {"desiredExecutable unreadable", [](Layout&, json& r) { r["desiredExecutable"] = nullptr; }},
      {"expectedExecutable a string", [](Layout&, json& r) { r["expectedExecutable"] = "false"; }},
      {"witness without prefix", [](Layout&, json& r) { r["witness"] = "old-t.txt"; }},
      {"witness with a slash", [](Layout&, json& r) { r["witness"] = ".qelo-old-x/y"; }},
      {"expected a number", [](Layout&, json& r) { r["expected"] = 1; }},
      {"desired missing", [](Layout&, json& r) { r.erase("desired"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new Layout for every case keeps the files one case adds or removes out of the next.
    Layout l;
    test::writeFile(l.target, oldText);
    test::writeFile(l.blob, newText);
    json request = l.request("apply", oldText, newText);
    c.arrange(l, request);
    // Taken after arrange, so the case's own changes belong to the state that must survive.
    const auto before = test::snapshot(l.tmp.path());
    const auto outcome = test::runRequest(request);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.out, test::refusedLine);
    EXPECT_EQ(test::snapshot(l.tmp.path()), before);
  }
}

// The backup already has its final name when the move to the witness name fails, and it stays.
// Hence only the root is compared as a whole: the target is unchanged, the earlier witness is not
// overwritten and the staged new content is gone.
TEST(Apply, TakenWitnessNameRefusesAfterTheBackup) {
  Layout l;
  test::writeFile(l.target, oldText);
  test::writeFile(l.blob, newText);
  test::writeFile(l.witness, "an earlier witness");
  const auto rootBefore = test::snapshot(l.root);
  EXPECT_EQ(test::runRequest(l.request("apply", oldText, newText)).out, test::refusedLine);
  EXPECT_EQ(test::snapshot(l.root), rootBefore);
  EXPECT_EQ(test::readFile(l.backup), oldText);
}

// The backup must be named by a full path: a bare name is refused before
// anything is written, in the working directory or elsewhere.
TEST(Apply, BackupGivenAsABareNameIsRefusedBeforeAnyChange) {
  Layout l;
  // The working directory lies inside the temporary tree, so a backup written relative to it would
  // show up in the snapshot.
  fs::create_directory(l.tmp.path() / "cwd");
  test::writeFile(l.target, oldText);
  test::writeFile(l.blob, newText);
  json request = l.request("apply", oldText, newText);
  request["backup"] = "backup-here";
  const auto before = test::snapshot(l.tmp.path());
  EXPECT_EQ(test::runRequest(request, l.tmp.path() / "cwd").out, test::refusedLine);
  EXPECT_EQ(test::snapshot(l.tmp.path()), before);
}

// Content of several MiB, in odd sizes, through apply and back by recover.
TEST(Apply, SeveralMebibytesEndToEnd) {
  // A linear congruential generator whose arithmetic wraps at 32 bits, so a seed gives the same
  // bytes on every run. The top byte is used because the low bits of such a generator repeat
  // quickly.
  const auto content = [](std::size_t size, std::uint32_t seed) {
    std::string bytes(size, '\0');
    for (auto& b : bytes) {
      seed = seed * 1664525u + 1013904223u;
      b = static_cast<char>(seed >> 24);
    }
    return bytes;
  };
  // 5242887 and 7340035 bytes: neither is a multiple of a power-of-two buffer size, so the last
  // read or write is likely to be a partial one.
  const std::string older = content((5u << 20) + 7, 1), newer = content((7u << 20) + 3, 2);
  Layout l;
  test::writeFile(l.target, older);
  test::writeFile(l.blob, newer);
  EXPECT_EQ(test::runRequest(l.request("apply", older, newer)).out, test::okLine);
  // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary content, as
  // EXPECT_EQ would.
  EXPECT_TRUE(test::readFile(l.target) == newer);
  EXPECT_TRUE(test::readFile(l.witness) == older);
  EXPECT_TRUE(test::readFile(l.backup) == older);

  // Without the witness, recover takes its other branch and reads the old content through
  // readPrivate.
  fs::remove(l.witness);  // the backup must serve as well
  EXPECT_EQ(test::runRequest(l.request("recover", older, newer)).out, test::okLine);
  EXPECT_TRUE(test::readFile(l.target) == older);
}

// A failure that is no refusal, here memory running out while the target is
// read, still ends in the refusal line and exit status 1, with nothing
// changed and nothing on stderr.
TEST(Apply, UnexpectedFailureStillAnswers) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's runtime needs more address space than the limit leaves";
#else
  // At 33554433 bytes the file is larger than the 24 MiB of address space allowed below, so it
  // cannot be held whole, yet it stays under maxFileBytes. The size limit is thus not what makes
  // the run fail.
  const std::string big((32u << 20) + 1, 'x');
  Layout l;
  test::writeFile(l.target, big);
  test::writeFile(l.blob, newText);
  const std::string request = l.request("apply", big, newText).dump();
  const auto before = test::snapshot(l.tmp.path());
  // prlimit sets the limit on itself and then executes the program, which inherits it.
  const auto outcome =
      test::runProgram({"/usr/bin/prlimit", "--as=" + std::to_string(24u << 20), QELO_TRANSFER_BIN}, request);
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out, test::refusedLine);
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(test::snapshot(l.tmp.path()), before);
  // Without the limit the same request succeeds.
  EXPECT_EQ(test::runTransfer(request).out, test::okLine);
#endif
}

// QELO_TRANSFER_DEBUG=1 adds one stderr line naming the check that refused;
// standard output stays the bare result line, and without the variable (or
// with another value) stderr stays empty.
TEST(Apply, DebugLineNamesTheRefusingCheck) {
  Layout l;
  test::writeFile(l.target, oldText);
  test::writeFile(l.blob, newText);
  json wrongRoot = l.request("apply", oldText, newText);
  // Still a well-formed string, so parseRequest accepts the request and the mismatch only comes up
  // when openTargetDir compares inode numbers.
  wrongRoot["rootIno"] = "1";
  const struct {
    const char* what;
    // Kept as text because the first case is not JSON at all.
    std::string request;
    std::string says;
  } cases[] = {
      {"not JSON", "{", "refused by the check at request.cpp:"},
      {"another root", wrongRoot.dump(), "refused by the check at target_dir.cpp:"},
      {"other content", l.request("apply", "other\n", newText).dump(), "refused by the check at apply.cpp:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* value : {"1", "0", ""}) {
      const auto outcome =
          test::runProgram({"/usr/bin/env", std::string("QELO_TRANSFER_DEBUG=") + value, QELO_TRANSFER_BIN}, c.request);
      EXPECT_EQ(outcome.status, 1);
      EXPECT_EQ(outcome.out, test::refusedLine);
      if (std::string(value) != "1") {
        EXPECT_EQ(outcome.err, "") << value;
        continue;
      }
      // rfind with position 0 can only match at the start, so this is a prefix test; what follows
      // the file name, such as a line number, is left open.
      EXPECT_EQ(outcome.err.rfind("qelo-transfer: " + c.says, 0), 0u) << outcome.err;
      EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 1) << outcome.err;
    }
  }
  // All nine runs share one Layout, which works only because each of them refuses and leaves the
  // target alone.
  EXPECT_EQ(test::readFile(l.target), oldText);
}

}  // namespace
}  // namespace qelo::transfer
