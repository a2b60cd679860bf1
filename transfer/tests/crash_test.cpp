#include "strace_support.h"

#include <gtest/gtest.h>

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

struct KillPoint {
    const char* call;  // the system call killed on entry
    Then then;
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

// The tree outside the root, backup excluded: the program may not touch it.
test::Tree outsideRoot(const Layout& l) {
    test::Tree tree = test::snapshot(l.tmp.path());
    std::erase_if(tree, [](const auto& item) {
        return item.first.starts_with("root/") || item.first == "private/backup";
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
    std::vector<std::string> names, tableNames;
    for (const auto& p : points) names.push_back(p.name);
    for (const auto& p : s.points) tableNames.push_back(p.call);
    ASSERT_EQ(names, tableNames) << "the table no longer matches the program's calls";

    for (std::size_t i = 0; i < points.size(); ++i) {
        SCOPED_TRACE(std::to_string(i) + ": " + points[i].text);
        Layout l;
        arrange(l, s);
        const auto outside = outsideRoot(l);

        test::Outcome killed;
        const auto calls = test::killAt(points[i], l.request(operation, s.expected, s.desired).dump(),
                                        l.tmp.path(), killed);
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls.back().text, points[i].text) << "killed somewhere else";
        EXPECT_EQ(killed.out, "");

        if (s.expected) {
            EXPECT_TRUE(holds(l.target, *s.expected) || holds(l.witness, *s.expected) ||
                        holds(l.backup, *s.expected))
                << "old content lost";
        }
        EXPECT_EQ(outsideRoot(l), outside);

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

// Before the backup is complete there is no witness and no usable backup,
// so recover refuses even though the target still holds the old content;
// while the target name is free between the two renames, recover refuses
// because the target is in neither state. The old content survives all.
TEST(CrashApply, Replace) {
    runScenario({"replace", oldText, newText, false,
                 {{"openat", Then::Refuses},      // create the backup
                  {"write", Then::Refuses},       // fill it
                  {"fsync", Then::Restores},      // sync it
                  {"fsync", Then::Restores},      // sync its directory
                  {"renameat2", Then::Restores},  // target -> witness
                  {"openat", Then::Refuses},      // create the temporary file
                  {"fchmod", Then::Refuses},
                  {"write", Then::Refuses},
                  {"fsync", Then::Refuses},
                  {"renameat2", Then::Refuses},  // temporary -> target
                  {"fsync", Then::Restores},     // target's directory
                  {"write", Then::Restores}}});  // the result line
}

TEST(CrashApply, Remove) {
    runScenario({"remove", oldText, std::nullopt, false,
                 {{"openat", Then::Refuses},
                  {"write", Then::Refuses},
                  {"fsync", Then::Restores},
                  {"fsync", Then::Restores},
                  {"renameat2", Then::Restores},
                  {"fsync", Then::Restores},
                  {"write", Then::Restores}}});
}

TEST(CrashApply, Create) {
    runScenario({"create", std::nullopt, newText, false,
                 {{"openat", Then::Restores},
                  {"fchmod", Then::Restores},
                  {"write", Then::Restores},
                  {"fsync", Then::Restores},
                  {"renameat2", Then::Restores},
                  {"fsync", Then::Restores},
                  {"write", Then::Restores}}});
}

// A second recover after a killed one: once the target was moved aside and
// before the old content is back, the target name is free and recover
// refuses; the old content is still under the witness name.
TEST(CrashRecover, AfterReplace) {
    runScenario({"recover a replace", oldText, newText, true,
                 {{"renameat2", Then::Restores},  // target -> aside
                  {"openat", Then::Refuses},
                  {"fchmod", Then::Refuses},
                  {"write", Then::Refuses},
                  {"fsync", Then::Refuses},
                  {"renameat2", Then::Refuses},
                  {"fsync", Then::Restores},
                  {"write", Then::Restores}}});
}

TEST(CrashRecover, AfterRemoveAndCreate) {
    runScenario({"recover a remove", oldText, std::nullopt, true,
                 {{"openat", Then::Restores},
                  {"fchmod", Then::Restores},
                  {"write", Then::Restores},
                  {"fsync", Then::Restores},
                  {"renameat2", Then::Restores},
                  {"fsync", Then::Restores},
                  {"write", Then::Restores}}});
    runScenario({"recover a create", std::nullopt, newText, true,
                 {{"renameat2", Then::Restores}, {"fsync", Then::Restores}, {"write", Then::Restores}}});
}

}  // namespace
}  // namespace qelo::transfer
