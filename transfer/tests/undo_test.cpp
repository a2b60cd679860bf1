#include "strace_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>

namespace qelo::transfer {
namespace {

using test::Layout;
namespace fs = std::filesystem;

const std::string oldText = "old content\n";
const std::string newText = "new content\n";

ino_t inodeOf(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

int countPrefixed(const fs::path& dir, const std::string& prefix) {
    int n = 0;
    for (const auto& e : fs::directory_iterator(dir)) n += e.path().filename().string().starts_with(prefix);
    return n;
}

struct Fault {
    const char* what;
    const char* operation;  // "apply", or "recover" of a completed apply
    std::optional<std::string> desired;
    const char* call;       // system call to fail
    const char* containing; // ... whose traced text contains this
    int nth;                // ... the nth such call
    const char* error;
    // Checks the state left behind; `original` is the old file's inode.
    std::function<void(const Layout&, ino_t original)> check;
};

void oldFileParkedAndBack(const Layout& l, ino_t original) {
    EXPECT_EQ(inodeOf(l.target), original);
    EXPECT_EQ(inodeOf(l.witness), original);
    EXPECT_EQ(test::readFile(l.target), oldText);
    EXPECT_EQ(test::readFile(l.backup), oldText);
    EXPECT_EQ(countPrefixed(l.root, ".qelo-new-"), 0);
}

void targetUntouched(const Layout& l, ino_t original) {
    EXPECT_EQ(inodeOf(l.target), original);
    EXPECT_EQ(test::readFile(l.target), oldText);
    EXPECT_FALSE(test::entryExists(l.witness));
}

// Each row makes one system call fail and checks the undo step that the
// failure at that point calls for.
TEST(Undo, EveryFailureLeavesItsDocumentedState) {
    const Fault faults[] = {
        {"backup write fails", "apply", newText, "write", "old content", 1, "ENOSPC",
         [](const Layout& l, ino_t original) {
             targetUntouched(l, original);
             EXPECT_EQ(test::readFile(l.backup), "");  // partly written, left alone
         }},
        {"backup directory sync fails", "apply", newText, "fsync", "", 2, "EIO",
         [](const Layout& l, ino_t original) {
             targetUntouched(l, original);
             EXPECT_EQ(test::readFile(l.backup), oldText);
         }},
        {"file system refuses the no-replace rename", "apply", newText, "renameat2", "", 1, "EINVAL",
         [](const Layout& l, ino_t original) {
             targetUntouched(l, original);
             EXPECT_EQ(test::readFile(l.backup), oldText);
         }},
        {"witness cannot be verified", "apply", newText, "openat", ".qelo-old-", 1, "EACCES", oldFileParkedAndBack},
        {"install cannot set the mode", "apply", newText, "fchmod", "", 1, "EIO", oldFileParkedAndBack},
        {"install cannot rename into place", "apply", newText, "renameat2", "", 2, "EEXIST", oldFileParkedAndBack},
        {"directory sync fails after install", "apply", newText, "fsync", "", 4, "EIO",
         [](const Layout& l, ino_t original) {
             EXPECT_EQ(test::readFile(l.target), newText);  // installed, stays
             EXPECT_EQ(inodeOf(l.witness), original);
         }},
        {"directory sync fails after remove", "apply", std::nullopt, "fsync", "", 3, "EIO", oldFileParkedAndBack},
        {"recover: file system refuses the no-replace rename", "recover", newText, "renameat2", "", 1, "EINVAL",
         [](const Layout& l, ino_t) {
             EXPECT_EQ(test::readFile(l.target), newText);
             EXPECT_EQ(countPrefixed(l.root, ".qelo-recovered-result-"), 0);
         }},
        {"recover: moved file cannot be verified", "recover", newText, "openat", ".qelo-recovered-result-", 1,
         "EACCES",
         [](const Layout& l, ino_t) {
             EXPECT_EQ(test::readFile(l.target), newText);
             EXPECT_EQ(fs::hard_link_count(l.target), 2u);  // also under the aside name
             EXPECT_EQ(countPrefixed(l.root, ".qelo-recovered-result-"), 1);
         }},
        {"recover: install fails", "recover", newText, "fchmod", "", 1, "EIO",
         [](const Layout& l, ino_t) {
             EXPECT_EQ(test::readFile(l.target), newText);
             EXPECT_EQ(fs::hard_link_count(l.target), 2u);
             EXPECT_EQ(countPrefixed(l.root, ".qelo-new-"), 0);
         }},
        {"recover: directory sync fails", "recover", newText, "fsync", "", 2, "EIO",
         [](const Layout& l, ino_t original) {
             EXPECT_EQ(test::readFile(l.target), oldText);  // installed, stays
             EXPECT_EQ(inodeOf(l.witness), original);
         }},
    };
    for (const auto& f : faults) {
        SCOPED_TRACE(f.what);
        Layout l;
        test::writeFile(l.target, oldText);
        const ino_t original = inodeOf(l.target);
        if (f.desired) test::writeFile(l.blob, *f.desired);
        if (std::string(f.operation) == "recover") {
            ASSERT_EQ(test::runRequest(l.request("apply", oldText, f.desired)).out, test::okLine);
        }
        const std::string input = l.request(f.operation, oldText, f.desired).dump();

        // Find the call in a dry run of the same request on a copy.
        std::optional<test::Call> chosen;
        {
            Layout dry;
            test::writeFile(dry.target, oldText);
            if (f.desired) test::writeFile(dry.blob, *f.desired);
            if (std::string(f.operation) == "recover") {
                ASSERT_EQ(test::runRequest(dry.request("apply", oldText, f.desired)).out, test::okLine);
            }
            int seen = 0;
            for (const auto& call : test::traceRun(dry.request(f.operation, oldText, f.desired).dump(),
                                                   dry.tmp.path())) {
                if (call.name == f.call && call.text.find(f.containing) != std::string::npos && ++seen == f.nth) {
                    chosen = call;
                    break;
                }
            }
        }
        ASSERT_TRUE(chosen.has_value()) << "no such call";

        const auto outcome = test::failAt(*chosen, f.error, input);
        EXPECT_EQ(outcome.status, 1);
        EXPECT_EQ(outcome.out, test::refusedLine);
        f.check(l, original);
    }
}

}  // namespace
}  // namespace qelo::transfer
