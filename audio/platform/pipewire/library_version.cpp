// SPDX-License-Identifier: MIT
#include "audio/platform/pipewire/library_version.h"

#include <charconv>

#include "audio/platform/pipewire/pw_headers.h"

namespace qelo::platform::pipewire {

LibraryGeneration generationOf(std::string_view version) {
  unsigned major = 0;
  // Parsing stops at the first non-digit: "1.4.2" gives 1, "0.3.65" gives 0. Text without a
  // leading number leaves major at 0, hence v0_3.
  std::from_chars(version.data(), version.data() + version.size(), major);
  return major >= 1 ? LibraryGeneration::v1 : LibraryGeneration::v0_3;
}

LibraryGeneration libraryGeneration() {
  static const LibraryGeneration generation = [] {
    const char* version = pw_get_library_version();
    // A string_view must not be built from null; the empty view yields v0_3.
    return generationOf(version ? std::string_view(version) : std::string_view());
  }();
  return generation;
}

}  // namespace qelo::platform::pipewire
