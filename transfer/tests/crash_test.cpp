// SPDX-License-Identifier: MIT
#include "strace_support.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <cstring>

namespace qelo::transfer {
namespace {

using nlohmann::json;
using test::Layout;
namespace fs = std::filesystem;

const std::string oldText = "old content\n";
const std::string newText = "new content, a little longer\n";

// What a recover with the same fields does after the kill.
enum class Then {
  Restores,  // succeeds and leaves the state before the apply
  Refuses,   // refuses and changes nothing
};

// Whether the kill leaves an entry under the target's name.
enum class Name { Taken, Free };

struct KillPoint {
  const char* call;     // the system call killed on entry
  const char* subject;  // what it acts on (see test::subject)
  Then then;
  Name name;
};

struct Scenario {
  const char* what;
  std::optional<std::string> expected, desired;
  bool killRecover;  // false: kill the apply; true: kill a recover of a completed apply
  std::vector<KillPoint> points;
};

void arrange(const Layout& l, const Scenario& s) {
  if (s.expected) test::writeFile(l.target, *s.expected, 0644);
  if (s.desired) test::writeFile(l.blob, *s.desired);
  if (s.killRecover) {
    ASSERT_EQ(test::runRequest(l.request("apply", s.expected, s.desired)).out, test::okLine);
  }
}

// The tree outside the root, backup and its staged copy excluded: the
// program may not touch it.
test::Tree outsideRoot(const Layout& l) {
  test::Tree tree = test::snapshot(l.tmp.path());
  std::erase_if(tree, [](const auto& item) {
    return item.first.starts_with("root/") || item.first == "private/backup" ||
           item.first.starts_with("private/.qelo-new-");
  });
  return tree;
}

bool holds(const fs::path& path, const std::string& content) {
  return test::entryExists(path) && fs::is_regular_file(fs::symlink_status(path)) && test::readFile(path) == content;
}

void checkBeforeState(const Layout& l, const Scenario& s) {
  if (s.expected) {
    EXPECT_TRUE(holds(l.target, *s.expected));
    EXPECT_EQ(test::permissionsOf(l.target) & 0111, 0u);
  } else {
    EXPECT_FALSE(test::entryExists(l.target));
  }
}

void runScenario(const Scenario& s) {
  const std::string operation = s.killRecover ? "recover" : "apply";
  std::vector<test::Call> points;
  {
    Layout l;
    arrange(l, s);
    for (auto& call : test::traceRun(l.request(operation, s.expected, s.desired).dump(), l.tmp.path())) {
      if (test::changesState(call)) points.push_back(call);
    }
  }
  std::vector<std::string> traced, table;
  for (const auto& p : points) traced.push_back(p.name + " " + test::subject(p));
  for (const auto& p : s.points) table.push_back(std::string(p.call) + " " + p.subject);
  ASSERT_EQ(traced, table) << "the table no longer matches the program's calls";

  for (std::size_t i = 0; i < points.size(); ++i) {
    SCOPED_TRACE(std::to_string(i) + ": " + points[i].text);
    Layout l;
    arrange(l, s);
    const auto outside = outsideRoot(l);

    test::Outcome killed;
    const auto calls =
        test::killAt(points[i], l.request(operation, s.expected, s.desired).dump(), l.tmp.path(), killed);
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().text, points[i].text) << "killed somewhere else";
    EXPECT_EQ(killed.out, "");

    if (s.expected) {
      EXPECT_TRUE(holds(l.target, *s.expected) || holds(l.witness, *s.expected) || holds(l.backup, *s.expected))
          << "old content lost";
    }
    EXPECT_EQ(outsideRoot(l), outside);
    EXPECT_EQ(test::entryExists(l.target), s.points[i].name == Name::Taken);

    const auto afterKill = test::snapshot(l.tmp.path());
    const auto outcome = test::runRequest(l.request("recover", s.expected, s.desired));
    if (s.points[i].then == Then::Restores) {
      EXPECT_EQ(outcome.out, test::okLine);
      checkBeforeState(l, s);
    } else {
      EXPECT_EQ(outcome.out, test::refusedLine);
      EXPECT_EQ(test::snapshot(l.tmp.path()), afterKill);
    }
  }
}

// Until the backup bears its name there is no witness and no usable
// backup, so recover refuses even though the target still holds the old
// content. The target's name is free only between the two renames, where
// recover refuses because the target is in neither state. The old content
// survives all.
TEST(CrashApply, Replace) {
  runScenario({"replace",
               oldText,
               newText,
               false,
               {{"openat", "private/.qelo-new-UUID", Then::Refuses, Name::Taken},  // the backup, staged
                {"fchmod", "private/.qelo-new-UUID", Then::Refuses, Name::Taken},
                {"write", "private/.qelo-new-UUID", Then::Refuses, Name::Taken},
                {"fsync", "private/.qelo-new-UUID", Then::Refuses, Name::Taken},
                {"openat", "root/.qelo-new-UUID", Then::Refuses, Name::Taken},  // the new content, staged
                {"fchmod", "root/.qelo-new-UUID", Then::Refuses, Name::Taken},
                {"write", "root/.qelo-new-UUID", Then::Refuses, Name::Taken},
                {"fsync", "root/.qelo-new-UUID", Then::Refuses, Name::Taken},
                {"renameat2", "private/.qelo-new-UUID -> private/backup", Then::Refuses, Name::Taken},
                {"fsync", "private", Then::Restores, Name::Taken},
                {"renameat2", "root/t.txt -> root/.qelo-old-7E0C3A55", Then::Restores, Name::Taken},
                {"renameat2", "root/.qelo-new-UUID -> root/t.txt", Then::Refuses, Name::Free},
                {"fsync", "root", Then::Restores, Name::Taken},
                {"write", "stdout", Then::Restores, Name::Taken}}});
}

TEST(CrashApply, Remove) {
  runScenario({"remove",
               oldText,
               std::nullopt,
               false,
               {{"openat", "private/.qelo-new-UUID", Then::Refuses, Name::Taken},
                {"fchmod", "private/.qelo-new-UUID", Then::Refuses, Name::Taken},
                {"write", "private/.qelo-new-UUID", Then::Refuses, Name::Taken},
                {"fsync", "private/.qelo-new-UUID", Then::Refuses, Name::Taken},
                {"renameat2", "private/.qelo-new-UUID -> private/backup", Then::Refuses, Name::Taken},
                {"fsync", "private", Then::Restores, Name::Taken},
                {"renameat2", "root/t.txt -> root/.qelo-old-7E0C3A55", Then::Restores, Name::Taken},
                {"fsync", "root", Then::Restores, Name::Free},
                {"write", "stdout", Then::Restores, Name::Free}}});
}

TEST(CrashApply, Create) {
  runScenario({"create",
               std::nullopt,
               newText,
               false,
               {{"openat", "root/.qelo-new-UUID", Then::Restores, Name::Free},
                {"fchmod", "root/.qelo-new-UUID", Then::Restores, Name::Free},
                {"write", "root/.qelo-new-UUID", Then::Restores, Name::Free},
                {"fsync", "root/.qelo-new-UUID", Then::Restores, Name::Free},
                {"renameat2", "root/.qelo-new-UUID -> root/t.txt", Then::Restores, Name::Free},
                {"fsync", "root", Then::Restores, Name::Taken},
                {"write", "stdout", Then::Restores, Name::Taken}}});
}

// A second recover after a killed one. The old content is staged before the
// target moves aside, so the name is free only between the two renames.
TEST(CrashRecover, AfterReplace) {
  runScenario({"recover a replace",
               oldText,
               newText,
               true,
               {{"openat", "root/.qelo-new-UUID", Then::Restores, Name::Taken},
                {"fchmod", "root/.qelo-new-UUID", Then::Restores, Name::Taken},
                {"write", "root/.qelo-new-UUID", Then::Restores, Name::Taken},
                {"fsync", "root/.qelo-new-UUID", Then::Restores, Name::Taken},
                {"renameat2", "root/t.txt -> root/.qelo-recovered-result-UUID", Then::Restores, Name::Taken},
                {"renameat2", "root/.qelo-new-UUID -> root/t.txt", Then::Refuses, Name::Free},
                {"fsync", "root", Then::Restores, Name::Taken},
                {"write", "stdout", Then::Restores, Name::Taken}}});
}

TEST(CrashRecover, AfterRemoveAndCreate) {
  runScenario({"recover a remove",
               oldText,
               std::nullopt,
               true,
               {{"openat", "root/.qelo-new-UUID", Then::Restores, Name::Free},
                {"fchmod", "root/.qelo-new-UUID", Then::Restores, Name::Free},
                {"write", "root/.qelo-new-UUID", Then::Restores, Name::Free},
                {"fsync", "root/.qelo-new-UUID", Then::Restores, Name::Free},
                {"renameat2", "root/.qelo-new-UUID -> root/t.txt", Then::Restores, Name::Free},
                {"fsync", "root", Then::Restores, Name::Taken},
                {"write", "stdout", Then::Restores, Name::Taken}}});
  runScenario({"recover a create",
               std::nullopt,
               newText,
               true,
               {{"renameat2", "root/t.txt -> root/.qelo-recovered-result-UUID", Then::Restores, Name::Taken},
                {"fsync", "root", Then::Restores, Name::Free},
                {"write", "stdout", Then::Restores, Name::Free}}});
}

// Killed while the backup is written, apply leaves nothing under the
// backup's name, so the same request can simply be run again.
TEST(CrashApply, KilledWhileWritingTheBackupCanBeRetried) {
  std::vector<test::Call> points;
  {
    Layout l;
    arrange(l, {"replace", oldText, newText, false, {}});
    for (auto& call : test::traceRun(l.request("apply", oldText, newText).dump(), l.tmp.path())) {
      if ((call.name == "write" || call.name == "fsync") && test::subject(call) == "private/.qelo-new-UUID") {
        points.push_back(call);
      }
    }
  }
  ASSERT_EQ(points.size(), 2u);
  for (const auto& point : points) {
    SCOPED_TRACE(point.text);
    Layout l;
    arrange(l, {"replace", oldText, newText, false, {}});
    const std::string request = l.request("apply", oldText, newText).dump();
    test::Outcome killed;
    test::killAt(point, request, l.tmp.path(), killed);
    EXPECT_EQ(killed.status, 128 + SIGKILL);
    EXPECT_FALSE(test::entryExists(l.backup));
    EXPECT_TRUE(holds(l.target, oldText));

    EXPECT_EQ(test::runTransfer(request).out, test::okLine);
    EXPECT_TRUE(holds(l.target, newText));
    EXPECT_TRUE(holds(l.witness, oldText));
    EXPECT_TRUE(holds(l.backup, oldText));
  }
}

// A parent that quits, a hang-up or Ctrl-C at any change on disk: the
// signal waits, the operation completes, the result line goes out, and only
// then does the signal end the program.
TEST(Signals, WaitForTheResultLine) {
  struct Case {
    const char* what;
    std::optional<std::string> expected;
    const char* relative;
  } cases[] = {
      {"replace", oldText, "t.txt"},
      {"create in a new directory", std::nullopt, "new/t.txt"},
  };
  const int signals[] = {SIGTERM, SIGINT, SIGHUP};
  for (const auto& c : cases) {
    const auto arrange = [&](const Layout& l) {
      if (c.expected) test::writeFile(l.target, *c.expected);
      test::writeFile(l.blob, newText);
      json request = l.request("apply", c.expected, newText);
      request["relative"] = c.relative;
      return request.dump();
    };
    std::vector<test::Call> points;
    {
      Layout l;
      for (auto& call : test::traceRun(arrange(l), l.tmp.path())) {
        if (test::changesState(call)) points.push_back(call);
      }
    }
    ASSERT_GE(points.size(), 5u);
    for (std::size_t i = 0; i < points.size(); ++i) {
      const int signal = signals[i % 3];
      SCOPED_TRACE(std::string(c.what) + ", " + ::strsignal(signal) + " at " + points[i].text);
      Layout l;
      const auto outcome =
          test::runInjected(arrange(l), {test::injectAt(points[i], "signal=" + std::to_string(signal))});
      EXPECT_EQ(outcome.out, test::okLine);
      EXPECT_EQ(outcome.status, 128 + signal);
      EXPECT_TRUE(holds(l.root / c.relative, newText));
      if (c.expected) {
        EXPECT_TRUE(holds(l.witness, *c.expected));
        EXPECT_TRUE(holds(l.backup, *c.expected));
      }
    }
  }
}

}  // namespace
}  // namespace qelo::transfer
