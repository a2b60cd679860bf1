// SPDX-License-Identifier: MIT
#include "test_support.h"

#include <gtest/gtest.h>

#include <functional>

namespace qelo::transfer {
namespace {

using nlohmann::json;
using test::Layout;
namespace fs = std::filesystem;

const std::string oldText = "old content\n";
const std::string newText = "new content\n";

// Runs the request in a private mount namespace in which `source` is bind
// mounted on `point`; the mount ends with the namespace.
test::Outcome runWithBindMount(const json& request, const fs::path& source, const fs::path& point) {
  const std::string script = "mount --bind \"$1\" \"$2\" && exec \"$3\"";
  auto outcome = test::runProgram({"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c", script,
                                   "sh", source.string(), point.string(), QELO_TRANSFER_BIN},
                                  request.dump());
  EXPECT_EQ(outcome.err, "");
  return outcome;
}

bool canMount() {
  test::TempDir tmp;
  fs::create_directory(tmp.path() / "a");
  fs::create_directory(tmp.path() / "b");
  const auto outcome = test::runProgram({"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/mount",
                                         "--bind", (tmp.path() / "a").string(), (tmp.path() / "b").string()},
                                        "");
  return outcome.status == 0;
}

// A bind mount of another directory of the same file system has the root's
// device number; each row mounts the outside on a place inside the root that
// holds the very same files, so without the mount the request succeeds, and
// with it nothing may change inside or outside.
TEST(BindMount, IsNeverCrossed) {
  if (!canMount()) GTEST_SKIP() << "no private mount namespace (needs root)";
  struct Case {
    const char* what;
    const char* operation;
    const char* relative;
    const char* point;  // below the root; the source is the same path below "outside"
    std::optional<std::string> expected;
    std::function<void(const fs::path& dir)> arrange;  // run on both sides
  } cases[] = {
      {"apply walks into a mounted directory", "apply", "sub/t.txt", "sub", oldText,
       [](const fs::path& d) {
         fs::create_directory(d / "sub");
         test::writeFile(d / "sub/t.txt", oldText);
       }},
      {"apply creates below a mounted directory", "apply", "sub/new/t.txt", "sub", std::nullopt,
       [](const fs::path& d) { fs::create_directory(d / "sub"); }},
      {"apply meets a mounted file as its target", "apply", "t.txt", "t.txt", oldText,
       [](const fs::path& d) { test::writeFile(d / "t.txt", oldText); }},
      {"recover walks into a mounted directory", "recover", "sub/t.txt", "sub", oldText,
       [](const fs::path& d) {
         fs::create_directory(d / "sub");
         test::writeFile(d / "sub/t.txt", newText, 0600);
         test::writeFile(d / "sub/.qelo-old-7E0C3A55", oldText);
       }},
      {"recover meets a mounted file as its target", "recover", "t.txt", "t.txt", oldText,
       [](const fs::path& d) {
         test::writeFile(d / "t.txt", newText, 0600);
         test::writeFile(d / ".qelo-old-7E0C3A55", oldText);
       }},
      {"recover meets a mounted file as its witness", "recover", "t.txt", ".qelo-old-7E0C3A55", oldText,
       [](const fs::path& d) {
         test::writeFile(d / "t.txt", newText, 0600);
         test::writeFile(d / ".qelo-old-7E0C3A55", oldText);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Layout l;
    const fs::path outside = l.tmp.path() / "outside";
    fs::create_directory(outside);
    c.arrange(l.root);
    c.arrange(outside);
    test::writeFile(l.blob, newText);
    json request = l.request(c.operation, c.expected, newText);
    request["relative"] = c.relative;

    const auto before = test::snapshot(l.tmp.path());
    const auto outcome = runWithBindMount(request, outside / c.point, l.root / c.point);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.out, test::refusedLine);
    EXPECT_EQ(test::snapshot(l.tmp.path()), before);

    // The same request without the mount is one that succeeds.
    EXPECT_EQ(test::runRequest(request).out, test::okLine);
  }
}

}  // namespace
}  // namespace qelo::transfer
