// SPDX-License-Identifier: MIT
#include "target_dir.h"
#include "test_support.h"
#include "transfer_conflict.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace qelo::transfer {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Checks openTargetDir, which walks from the root to the directory that will hold the target and
// returns that directory with the target's name. Most tests measure a real directory with
// rootRequest, change one thing about the request or the tree, and expect a TransferConflict.
// Others look at what the walk leaves on disk, since it creates missing directories as it goes.
// The last test runs the whole program to show that the walk comes before the operation is judged.
Request requestFor(const json& fields) { return parseRequest(fields.dump()); }

// Identifies an open directory without its path, so a test can tell which directory the descriptor
// really refers to.
ino_t inodeOf(int fd) {
  struct stat st {};
  EXPECT_EQ(::fstat(fd, &st), 0);
  return st.st_ino;
}

TEST(Walk, CreatesMissingDirectoriesPrivately) {
  test::TempDir tmp;
  fs::create_directory(tmp.path() / "a");  // exists already: kept as it is
  fs::permissions(tmp.path() / "a", fs::perms(0755));
  const TargetDir target = openTargetDir(requestFor(test::rootRequest(tmp.path(), "a/b/c.txt", "apply")));
  EXPECT_EQ(target.name, "c.txt");
  struct stat ab {};
  ASSERT_EQ(::stat((tmp.path() / "a/b").c_str(), &ab), 0);
  // The descriptor refers to the target's parent, "a/b", and the target itself is not created by
  // the walk.
  EXPECT_EQ(inodeOf(target.dir.get()), ab.st_ino);
  EXPECT_EQ(test::permissionsOf(tmp.path() / "a"), 0755u);
  EXPECT_EQ(test::permissionsOf(tmp.path() / "a/b"), 0700u);
  EXPECT_FALSE(test::entryExists(tmp.path() / "a/b/c.txt"));
}

TEST(Walk, SingleComponentTargetsTheRoot) {
  test::TempDir tmp;
  const TargetDir target = openTargetDir(requestFor(test::rootRequest(tmp.path(), "c.txt", "apply")));
  EXPECT_EQ(target.name, "c.txt");
  struct stat root {};
  ASSERT_EQ(::stat(tmp.path().c_str(), &root), 0);
  EXPECT_EQ(inodeOf(target.dir.get()), root.st_ino);
  // With a single component there is nothing to walk, so the root stays empty.
  EXPECT_TRUE(test::snapshot(tmp.path()).empty());
}

TEST(Walk, RootIdentityMustMatchExactly) {
  test::TempDir tmp;
  const json good = test::rootRequest(tmp.path(), "x", "apply");
  // rootRequest writes both numbers as decimal strings, and the rows below vary that text. A
  // leading zero, plus sign or blank is refused even though the number would be the same.
  const std::string dev = good["rootDev"], ino = good["rootIno"];
  struct Case {
    const char* key;
    json value;
  } cases[] = {
      {"rootDev", std::stoull(dev)},  // a number, not a string
      {"rootDev", "0" + dev},
      {"rootDev", "+" + dev},
      {"rootDev", " " + dev},
      {"rootDev", std::to_string(std::stoull(dev) + 1)},
      {"rootIno", "0" + ino},
      {"rootIno", std::stoull(ino)},
      {"rootIno", std::to_string(std::stoull(ino) + 1)},
      {"rootIno", nullptr},
  };
  // The unchanged request has to pass first; otherwise the refusals below would prove nothing.
  EXPECT_NO_THROW(openTargetDir(requestFor(good)));
  for (const auto& c : cases) {
    json request = good;
    request[c.key] = c.value;
    EXPECT_THROW(openTargetDir(requestFor(request)), TransferConflict) << c.key << " " << c.value;
  }
  json missing = good;
  missing.erase("rootIno");
  EXPECT_THROW(openTargetDir(requestFor(missing)), TransferConflict);
}

TEST(Walk, NeverFollowsLinksOrLeavesTheDevice) {
  test::TempDir tmp;
  const fs::path real = tmp.path() / "real";
  fs::create_directories(real / "sub");
  fs::create_directory_symlink(real, tmp.path() / "rootlink");
  fs::create_directory_symlink(real / "sub", real / "sublink");
  test::writeFile(real / "file", "x");

  // The root itself given as a link to a directory.
  json viaLink = test::rootRequest(real, "x", "apply");
  // Keeps the device and inode measured from the real directory, which are also what following the
  // link would give. The identity check could therefore not tell the two apart, and the refusal
  // has to come from the link.
  viaLink["root"] = (tmp.path() / "rootlink").string();
  EXPECT_THROW(openTargetDir(requestFor(viaLink)), TransferConflict);

  // Had the walk followed "sublink", the path "sublink/new/x" would have left a new directory in
  // "sub", and the comparison after the loop would show it.
  const auto before = test::snapshot(tmp.path());
  for (const char* relative : {"sublink/x", "sublink/new/x", "file/x"}) {
    EXPECT_THROW(openTargetDir(requestFor(test::rootRequest(real, relative, "apply"))), TransferConflict) << relative;
  }
  EXPECT_EQ(test::snapshot(tmp.path()), before);

  // A root that is not there, or not a directory.
  for (const fs::path& root : {tmp.path() / "gone", real / "file"}) {
    // rootRequest throws for a root it cannot stat, so the request is measured on an existing
    // directory and the path is swapped afterwards.
    json request = test::rootRequest(real, "x", "apply");
    request["root"] = root.string();
    EXPECT_THROW(openTargetDir(requestFor(request)), TransferConflict) << root;
  }
}

TEST(Walk, StopsAtAnotherFileSystem) {
  struct stat root {
  }, proc{};
  ASSERT_EQ(::stat("/", &root), 0);
  // The test needs a mount point on another device directly below "/"; with equal device numbers
  // there would be no border to stop at.
  if (::stat("/proc", &proc) != 0 || proc.st_dev == root.st_dev) GTEST_SKIP() << "no /proc mount";
  // mkdirat on "proc" meets the existing mount point, so nothing is created.
  EXPECT_THROW(openTargetDir(requestFor(test::rootRequest("/", "proc/x", "apply"))), TransferConflict);
}

TEST(WalkProcess, UnknownOperationIsRefusedAfterTheWalk) {
  test::TempDir tmp;
  for (const char* operation : {"Apply", "RECOVER", "delete"}) {
    // The operation's name is also the first directory, so every round has its own tree and the
    // directories found afterwards come from that round.
    json request = test::rootRequest(tmp.path(), std::string(operation) + "/b/c.txt", operation);
    // Fills in the remaining fields with valid values, which leaves the operation's name as the
    // reason for the refusal. "Apply" and "RECOVER" show that case matters.
    request.update(json{{"expected", nullptr}, {"desired", nullptr}, {"witness", ".qelo-old-1"}});
    const auto outcome = test::runRequest(request);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.out, test::refusedLine);
    // The directories the walk made stay; the target is not created.
    EXPECT_TRUE(fs::is_directory(tmp.path() / operation / "b")) << operation;
    EXPECT_FALSE(test::entryExists(tmp.path() / operation / "b/c.txt"));
  }
  json missing = test::rootRequest(tmp.path(), "m/c.txt", "apply");
  missing.erase("operation");
  EXPECT_EQ(test::runRequest(missing).out, test::refusedLine);
  // A missing operation is noticed just as late: the walk has already made "m".
  EXPECT_TRUE(fs::is_directory(tmp.path() / "m"));
}

}  // namespace
}  // namespace qelo::transfer
