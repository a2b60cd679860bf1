// SPDX-License-Identifier: MIT
// Feeds arbitrary bytes to qelo-transfer's request intake and to every field
// rule the operations apply. Nothing here touches the file system: the walk
// and the operations start only after the intake, with a root whose device
// and inode a random input cannot name.
#include "request.h"
#include "transfer_conflict.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

using namespace qelo::transfer;

namespace {

template <class F>
void refusedOrDone(F&& f) {
  try {
    f();
  } catch (const TransferConflict&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  try {
    const Request request = parseRequest(bytes);
    // The parser would stop at a NUL and accept what came before it.
    if (bytes.find('\0') != std::string_view::npos) __builtin_trap();
    if (request.components.empty() || request.components.size() > maxRelativeComponents) __builtin_trap();
    for (const auto& component : request.components) {
      if (!isValidName(component)) __builtin_trap();
    }
    for (const char* key : {"operation", "rootDev", "rootIno", "blob", "backup"}) {
      refusedOrDone([&] { stringField(request.doc, key); });
    }
    for (const char* key : {"expected", "desired"}) {
      refusedOrDone([&] { nullableField(request.doc, key); });
    }
    for (const char* key : {"expectedExecutable", "desiredExecutable"}) {
      refusedOrDone([&] { flagField(request.doc, key); });
    }
    refusedOrDone([&] { witnessField(request.doc); });
  } catch (const TransferConflict&) {
  }
  return 0;
}
