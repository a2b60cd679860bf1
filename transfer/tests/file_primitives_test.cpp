// SPDX-License-Identifier: MIT
#include "digest.h"
#include "file_primitives.h"
#include "test_support.h"
#include "transfer_conflict.h"
#include "unique_fd.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <tuple>

namespace qelo::transfer {
namespace {

namespace fs = std::filesystem;

// Exercises low-level file operations in a real temporary directory: reading and hashing a name
// relative to a directory descriptor, staging a file before naming it, and linking or renaming
// without replacing. The fixture pairs a path, used to arrange files, with a descriptor of the
// same directory, which the calls under test receive, so both see the same entries. The tests lean
// on the difference between a refusal, thrown as TransferConflict, and an absent name, which the
// two by-name readers return as an empty optional.
class Primitives : public ::testing::Test {
 protected:
  test::TempDir tmp;
  // Declared after tmp, so the directory exists when it is opened and the descriptor is closed
  // before the directory object is destroyed.
  UniqueFd dir{::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  fs::path at(const char* name) const { return tmp.path() / name; }
};

// Fixes both the algorithm, SHA-256, and the lower-case hex spelling. Later tests compare against
// digest() itself and would not notice if either changed.
TEST(Digest, PublishedVectors) {
  EXPECT_EQ(digest(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(digest("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// The limit is inclusive: a file of maxFileBytes is read and hashed, one byte more makes all three
// readers throw.
TEST_F(Primitives, SizeCeilingIsExactly100MiB) {
  // Sparse files: the size is what counts, not the blocks.
  for (const auto& [size, readable] : {std::pair{maxFileBytes, true}, std::pair{maxFileBytes + 1, false}}) {
    const fs::path path = at("big");
    fs::remove(path);
    test::writeFile(path, "");
    fs::resize_file(path, size);
    if (readable) {
      const auto bytes = readAtMode(dir.get(), "big", false);
      ASSERT_TRUE(bytes.has_value());
      EXPECT_EQ(bytes->size(), maxFileBytes);
      // The last byte lies in the hole that resize_file made, and holes read as zero.
      EXPECT_EQ(bytes->data()[maxFileBytes - 1], 0);
      EXPECT_TRUE(digestAtMode(dir.get(), "big", false).has_value());
    } else {
      EXPECT_THROW(readAtMode(dir.get(), "big", false), TransferConflict);
      EXPECT_THROW(digestAtMode(dir.get(), "big", false), TransferConflict);
      EXPECT_THROW(readPrivate(path.string()), TransferConflict);
    }
  }
}

// Both ways of reading a name must give the same verdicts.
TEST_F(Primitives, ReadersRefuseWhatIsNotASingleRegularFile) {
  test::writeFile(at("one"), "content");
  test::writeFile(at("linked"), "content");
  fs::create_hard_link(at("linked"), at("second-link"));
  // The link leads to a file that is itself readable, so the refusal has to come from the link and
  // not from what it points at.
  fs::create_symlink(at("one"), at("symlink"));
  fs::create_symlink(at("nowhere"), at("dangling"));
  // No process ever opens the other end. A plain blocking open for reading would wait for a
  // writer, so the test would hang instead of failing.
  ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
  fs::create_directory(at("dir"));

  struct Case {
    const char* name;
    // Concerns hard links only: "linked" turns from Refused to Read with it, while both symbolic
    // links stay Refused although it is true.
    bool allowLinks;
    enum { Read, Absent, Refused } verdict;
  } cases[] = {
      {"one", false, Case::Read},       {"linked", false, Case::Refused},  {"linked", true, Case::Read},
      {"symlink", true, Case::Refused}, {"dangling", true, Case::Refused}, {"missing", true, Case::Absent},
      {"fifo", true, Case::Refused},    {"dir", true, Case::Refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool flag = true;  // must survive an absent file untouched
    if (c.verdict == Case::Refused) {
      EXPECT_THROW(readAtMode(dir.get(), c.name, c.allowLinks, &flag), TransferConflict);
      EXPECT_THROW(digestAtMode(dir.get(), c.name, c.allowLinks, &flag), TransferConflict);
      continue;
    }
    const auto bytes = readAtMode(dir.get(), c.name, c.allowLinks, &flag);
    const auto hash = digestAtMode(dir.get(), c.name, c.allowLinks, &flag);
    EXPECT_EQ(bytes.has_value(), c.verdict == Case::Read);
    EXPECT_EQ(hash.has_value(), c.verdict == Case::Read);
    if (c.verdict == Case::Read) {
      EXPECT_EQ(bytes->view(), "content");
      EXPECT_EQ(*hash, digest("content"));
      EXPECT_FALSE(flag);
    } else {
      EXPECT_TRUE(flag);
    }
  }
  // readPrivate has no link option and no way to report absence, so a second hard link and a
  // missing file are both exceptions here.
  EXPECT_EQ(readPrivate(at("one").string()).view(), "content");
  for (const char* name : {"linked", "symlink", "missing", "fifo", "dir"}) {
    EXPECT_THROW(readPrivate(at(name).string()), TransferConflict) << name;
  }
}

TEST_F(Primitives, HashingReaderMatchesAcrossChunks) {
  std::string content;
  // Stops at 3145745 bytes or a few more, so the content is not a whole number of mebibytes and
  // ends in a partial chunk for power-of-two chunk sizes. The running numbers keep the text from
  // repeating, so a chunk lost, doubled or swapped would change the digest.
  for (int i = 0; content.size() < (3u << 20) + 17; ++i) content += std::to_string(i) + ",";
  test::writeFile(at("f"), content);
  EXPECT_EQ(digestAtMode(dir.get(), "f", false), digest(content));
  test::writeFile(at("empty"), "");
  // An empty file is a present value of size 0, distinct from the empty optional of an absent one.
  EXPECT_EQ(digestAtMode(dir.get(), "empty", false), digest(""));
  EXPECT_EQ(readAtMode(dir.get(), "empty", false)->size(), 0u);
}

TEST_F(Primitives, ExecutableFlagIsAnyExecuteBit) {
  for (const auto& [mode, executable] : {std::pair<mode_t, bool>{0755, true},
                                         {0744, true},
                                         {0701, true},
                                         {0710, true},
                                         {0644, false},
                                         {0600, false},
                                         {0400, false}}) {
    test::writeFile(at("f"), "x", mode);
    // Seeded with the wrong answer, so a reader that never writes the flag fails in every row.
    bool flag = !executable;
    readAtMode(dir.get(), "f", false, &flag);
    EXPECT_EQ(flag, executable) << std::oct << mode;
    flag = !executable;
    digestAtMode(dir.get(), "f", false, &flag);
    EXPECT_EQ(flag, executable) << std::oct << mode;
  }
}

// The file is changed after its bytes were read and before the read is
// accepted, the moment a concurrent writer would have to hit.
TEST_F(Primitives, FileChangedWhileReadIsRefused) {
  const std::string content(64 * 1024, 'a');
  struct Case {
    const char* what;
    // Left empty in the first row, the control that shows an undisturbed read is accepted.
    std::function<void(int fd)> change;  // on a second descriptor
  } cases[] = {
      {"untouched", {}},
      {"grows", [](int fd) { ASSERT_EQ(::pwrite(fd, "b", 1, 64 * 1024), 1); }},
      {"shrinks", [](int fd) { ASSERT_EQ(::ftruncate(fd, 1000), 0); }},
      {"rewritten in place", [](int fd) { ASSERT_EQ(::pwrite(fd, "b", 1, 10), 1); }},
      {"mode changed", [](int fd) { ASSERT_EQ(::fchmod(fd, 0640), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::writeFile(at("f"), content);
    // A time stamp well in the past, so a rewrite within the same clock
    // tick cannot leave it unchanged.
    const struct timespec past[2] = {{1000000000, 0}, {1000000000, 0}};
    // Has to follow writeFile, whose own write would set the time to now again.
    ASSERT_EQ(::utimensat(AT_FDCWD, at("f").c_str(), past, 0), 0);
    UniqueFd reader(::open(at("f").c_str(), O_RDONLY | O_CLOEXEC));
    // A separate open has its own file offset, so the change cannot disturb the position of the
    // reader.
    UniqueFd writer(::open(at("f").c_str(), O_WRONLY | O_CLOEXEC));
    std::function<void()> hook;
    // Wrapped only when there is a change, since calling an empty std::function throws
    // bad_function_call.
    if (c.change) hook = [&] { c.change(writer.get()); };
    if (c.change) {
      EXPECT_THROW(detail::readFdModeObserved(reader.get(), false, nullptr, hook), TransferConflict);
    } else {
      EXPECT_EQ(detail::readFdModeObserved(reader.get(), false, nullptr, hook).view(), content);
    }
  }
}

TEST_F(Primitives, WriteAllRefusesAFailedWrite) {
  test::writeFile(at("f"), "");
  UniqueFd readOnly(::open(at("f").c_str(), O_RDONLY | O_CLOEXEC));
  // write on a descriptor opened read-only fails with EBADF, which has to surface as an exception.
  EXPECT_THROW(writeAll(readOnly.get(), Bytes::copyOf("x")), TransferConflict);
  UniqueFd writable(::open(at("f").c_str(), O_WRONLY | O_CLOEXEC));
  EXPECT_NO_THROW(writeAll(writable.get(), Bytes()));
  EXPECT_NO_THROW(writeAll(writable.get(), Bytes::copyOf("xyz")));
  EXPECT_EQ(test::readFile(at("f")), "xyz");
}

TEST_F(Primitives, StagedFilePublishesOnlyOnAFreeName) {
  // The umask belongs to the whole process, hence the saved value. It takes nothing from the modes
  // below: 0700 & ~077 is still 0700.
  const mode_t saved = ::umask(077);
  for (const auto& [name, content, mode] : {std::tuple<const char*, const char*, mode_t>{"exe", "#!/bin/sh\n", 0700},
                                            {"plain", "p", 0600},
                                            {"empty", "", 0600}}) {
    StagedFile staged(dir.get(), Bytes::copyOf(content), mode);
    EXPECT_EQ(test::readFile(at(staged.temporaryName().c_str())), content);  // complete before it is named
    staged.publish(name);
    EXPECT_EQ(test::permissionsOf(at(name)), mode) << name;
    EXPECT_EQ(test::readFile(at(name)), content);
  }
  ::umask(saved);

  fs::create_symlink(at("nowhere"), at("link"));
  const auto before = test::snapshot(tmp.path());
  // One name is a regular file, the other a dangling symbolic link: a name is taken even when it
  // resolves to nothing.
  for (const char* taken : {"plain", "link"}) {
    StagedFile staged(dir.get(), Bytes::copyOf("new"), 0600);
    EXPECT_THROW(staged.publish(taken), TransferConflict) << taken;
  }
  { StagedFile abandoned(dir.get(), Bytes::copyOf("never named"), 0600); }
  // No temporary file is left behind, nothing is replaced.
  EXPECT_EQ(test::snapshot(tmp.path()), before);
}

TEST_F(Primitives, RestoreAndRenameNeverReplace) {
  test::writeFile(at("a"), "A");
  test::writeFile(at("b"), "B");
  const auto before = test::snapshot(tmp.path());
  // restoreNoReplace reports failure by its return value, renameNoReplace by throwing; callers of
  // the first must check the result.
  EXPECT_NE(restoreNoReplace(dir.get(), "a", "b"), 0);
  EXPECT_THROW(renameNoReplace(dir.get(), "a", "b"), TransferConflict);
  EXPECT_THROW(renameNoReplace(dir.get(), "missing", "c"), TransferConflict);
  EXPECT_EQ(test::snapshot(tmp.path()), before);

  EXPECT_EQ(restoreNoReplace(dir.get(), "a", "c"), 0);
  // Restoring adds a second hard link and keeps the first name, so "a" and "c" are one file.
  // Renaming, below, gives up the old name.
  EXPECT_EQ(fs::hard_link_count(at("a")), 2u);
  EXPECT_TRUE(fs::equivalent(at("a"), at("c")));
  renameNoReplace(dir.get(), "b", "d");
  EXPECT_FALSE(test::entryExists(at("b")));
  EXPECT_EQ(test::readFile(at("d")), "B");
}

TEST(Uuid, CanonicalUpperCaseVersion4) {
  // The fixed 4 is the version digit, and [89AB] are the digits whose top two bits are 10, the
  // variant.
  const std::regex canonical("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
  const std::string first = randomUuid();
  EXPECT_TRUE(std::regex_match(first, canonical)) << first;
  EXPECT_NE(first, randomUuid());
}

}  // namespace
}  // namespace qelo::transfer
