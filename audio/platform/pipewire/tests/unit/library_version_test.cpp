// SPDX-License-Identifier: MIT
#include "audio/platform/pipewire/library_version.h"

#include <gtest/gtest.h>

namespace qelo::platform::pipewire {
namespace {

// Checks that a major version of 1 or more gives v1, so 12.1 counts like 1.0.0, while 0.3.65 and
// text without a number, such as x.y, give v0_3.
TEST(LibraryVersion, GenerationFromTheMajorVersion) {
  const struct {
    const char* version;
    LibraryGeneration generation;
  } cases[] = {
      {"0.3.65", LibraryGeneration::v0_3}, {"1.0.0", LibraryGeneration::v1}, {"1.4.2", LibraryGeneration::v1},
      {"12.1", LibraryGeneration::v1},     {"", LibraryGeneration::v0_3},    {"x.y", LibraryGeneration::v0_3},
  };
  for (const auto& c : cases) EXPECT_EQ(generationOf(c.version), c.generation) << c.version;
}

}  // namespace
}  // namespace qelo::platform::pipewire
