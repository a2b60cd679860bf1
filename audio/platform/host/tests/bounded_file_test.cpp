// SPDX-License-Identifier: MIT
#include "audio/platform/host/bounded_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

using namespace qelo::platform::host;
namespace fs = std::filesystem;

// The limit is on the bytes there are, whatever the size says: a regular file
// up to it is read whole, one byte more is refused, and /proc's files (size
// 0) are read to their end.
TEST(BoundedFile, ReadsRegularFilesUpToTheLimit) {
  char pattern[] = "/tmp/qelo-bounded.XXXXXX";
  const fs::path dir = mkdtemp(pattern);
  constexpr size_t kLimit = 10000;  // more than one growth step of the buffer
  struct Case {
    const char* what;
    size_t size;
    bool read;
  };
  const Case cases[] = {
      {"empty", 0, true},
      {"at the limit", kLimit, true},
      {"one byte over", kLimit + 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string bytes(c.size, 'x');
    std::ofstream(dir / "file", std::ios::binary | std::ios::trunc) << bytes;
    auto content = readRegularFile(AT_FDCWD, (dir / "file").c_str(), kLimit);
    ASSERT_EQ(content.has_value(), c.read);
    if (content) {
      EXPECT_EQ(content->bytes, bytes);
      EXPECT_TRUE(S_ISREG(content->info.st_mode));
    }
  }
  // Relative to a folder, and never through a link.
  const int folder = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  std::ofstream(dir / "file", std::ios::trunc) << "abc";
  fs::create_symlink(dir / "file", dir / "link");
  EXPECT_EQ(readRegularFile(folder, "file", kLimit)->bytes, "abc");
  EXPECT_FALSE(readRegularFile(folder, "link", kLimit));
  close(folder);

  auto stat = readRegularFile(AT_FDCWD, "/proc/self/stat", 4096);
  ASSERT_TRUE(stat);
  EXPECT_EQ(stat->bytes.substr(0, std::to_string(getpid()).size() + 2), std::to_string(getpid()) + " (");
  EXPECT_EQ(stat->bytes.back(), '\n');
  EXPECT_FALSE(readRegularFile(AT_FDCWD, "/proc/self/stat", 8));
  fs::remove_all(dir);
}
