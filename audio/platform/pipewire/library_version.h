// SPDX-License-Identifier: MIT
#pragma once

#include <string_view>

namespace qelo::platform::pipewire {

// The two generations of the PipeWire library that desktops run: they differ
// in what a client loads by default and in the unit of a stream's time report.
enum class LibraryGeneration {
  v0_3,  // before 1.0
  v1,    // 1.0 and later
};

// The generation of a library version string ("0.3.65", "1.4.2"); one whose
// major version cannot be read counts as the older generation.
LibraryGeneration generationOf(std::string_view version);

// The generation of the library loaded at run time, read once per process.
LibraryGeneration libraryGeneration();

}  // namespace qelo::platform::pipewire
