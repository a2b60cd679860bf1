// SPDX-License-Identifier: MIT
#include "test_support.h"

#include <gtest/gtest.h>

#include <functional>

namespace qelo::transfer {
namespace {

using nlohmann::json;
using test::Layout;
namespace fs = std::filesystem;

// Builds by hand the states around an interrupted or finished apply, sends a recover request and
// checks the reply and the files afterwards. The target, witness and backup of a fresh Layout are
// only paths until a case creates something there. The expected and desired values stand for the
// content before and after the apply, nullopt meaning no file. Three outcomes are covered: a
// rollback, success with nothing to do, and refusal, where the last two must leave the tree
// exactly as it was.
const std::string oldText = "old content\n";
const std::string newText = "new content\n";

// Matches by prefix because the rest of the name is not known to the tests. The order is that of
// the directory iterator, so check the count before using an index.
std::vector<std::string> asideNames(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(".qelo-recovered-result-")) names.push_back(name);
  }
  return names;
}

// Each row is a state an apply can leave behind; recover must bring back the
// state before it and keep whatever it displaces under an aside name.
TEST(Recover, RollsBackEveryStateAnApplyLeaves) {
  struct Case {
    const char* what;
    std::optional<std::string> expected, desired;
    std::function<void(Layout&)> arrange;
    std::optional<std::string> displaced;  // content expected under the aside name
  } cases[] = {
      {"replace completed", oldText, newText,
       [](Layout& l) {
         test::writeFile(l.witness, oldText);
         test::writeFile(l.backup, oldText);
         test::writeFile(l.target, newText, 0600);
       },
       newText},
      {"remove completed", oldText, std::nullopt,
       [](Layout& l) {
         // The target stays missing, which is the desired state of a removal; nothing is in the
         // way, so no aside file is expected.
         test::writeFile(l.witness, oldText);
         test::writeFile(l.backup, oldText);
       },
       std::nullopt},
      {"create completed", std::nullopt, newText, [](Layout& l) { test::writeFile(l.target, newText, 0600); }, newText},
      {"witness gone, backup left", oldText, newText,
       [](Layout& l) {
         // Without a witness the old content has to come from the backup.
         test::writeFile(l.backup, oldText);
         test::writeFile(l.target, newText, 0600);
       },
       newText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Layout l;
    c.arrange(l);
    // Taken before the request, to show below that recover neither uses up a witness nor creates
    // one where only the backup existed.
    const bool hadWitness = test::entryExists(l.witness);
    const auto outcome = test::runRequest(l.request("recover", c.expected, c.desired));
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.out, test::okLine);
    if (c.expected) {
      EXPECT_EQ(test::readFile(l.target), *c.expected);
      EXPECT_EQ(test::permissionsOf(l.target), 0600u);
    } else {
      EXPECT_FALSE(test::entryExists(l.target));
    }
    const auto aside = asideNames(l.root);
    // Must stop the test on a mismatch, because aside[0] is read next.
    ASSERT_EQ(aside.size(), c.displaced ? 1u : 0u);
    if (c.displaced) {
      EXPECT_EQ(test::readFile(l.root / aside[0]), *c.displaced);
    }
    EXPECT_EQ(test::entryExists(l.witness), hadWitness);

    // Running it again changes nothing and succeeds.
    const auto settled = test::snapshot(l.tmp.path());
    EXPECT_EQ(test::runRequest(l.request("recover", c.expected, c.desired)).out, test::okLine);
    // Covers the private files as well as the root, so a second aside file or a rewritten backup
    // would show up.
    EXPECT_EQ(test::snapshot(l.tmp.path()), settled);
  }
}

// Group and other bits are dropped and any execute bit becomes owner execute. This is not a plain
// mask with 0700: a 0400 witness comes back as 0600, so the owner can write again.
TEST(Recover, OldModeComesBackAsOwnerOnly) {
  for (const auto& [witnessMode, restoredMode] :
       {std::pair<mode_t, mode_t>{0755, 0700}, {0644, 0600}, {0701, 0700}, {0400, 0600}}) {
    Layout l;
    test::writeFile(l.witness, oldText, witnessMode);
    test::writeFile(l.target, newText, 0600);
    json request = l.request("recover", oldText, newText);
    // Has to agree with the witness: 0755 & 0111 is nonzero, so true. A mismatch is refused, as a
    // row further down shows.
    request["expectedExecutable"] = (witnessMode & 0111) != 0;
    EXPECT_EQ(test::runRequest(request).out, test::okLine) << std::oct << witnessMode;
    EXPECT_EQ(test::permissionsOf(l.target), restoredMode) << std::oct << witnessMode;
    // In the 0755 row the target is now 0700 while the witness keeps its mode, so the two cannot
    // be links to one file.
    EXPECT_EQ(test::permissionsOf(l.witness), witnessMode);
  }
  // From the backup the flag is the request's.
  Layout l;
  test::writeFile(l.backup, oldText, 0600);
  json request = l.request("recover", oldText, std::nullopt);
  // The backup is 0600 and carries no execute bit, so the 0700 below can only come from this flag.
  request["expectedExecutable"] = true;
  EXPECT_EQ(test::runRequest(request).out, test::okLine);
  EXPECT_EQ(test::permissionsOf(l.target), 0700u);
}

// States already before the apply: success, and not a byte touched.
TEST(Recover, NothingToDoLeavesEverythingAlone) {
  struct Case {
    const char* what;
    std::function<void(Layout&)> arrange;
  } cases[] = {
      {"apply stopped before moving the target",
       [](Layout& l) {
         test::writeFile(l.target, oldText);
         // The backup matters even though nothing is restored: an old target with neither witness
         // nor backup is refused.
         test::writeFile(l.backup, oldText);
       }},
      {"target and witness are two links of the old file",
       [](Layout& l) {
         test::writeFile(l.target, oldText);
         // The target has a link count of 2 here, which must not count against it when the other
         // name is the witness.
         fs::create_hard_link(l.target, l.witness);
         test::writeFile(l.backup, oldText);
       }},
      {"witness present, target already old",
       [](Layout& l) {
         // The modes differ, but neither has an execute bit. The target is left as it is and not
         // rewritten to match the witness.
         test::writeFile(l.target, oldText, 0600);
         test::writeFile(l.witness, oldText, 0644);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Layout l;
    c.arrange(l);
    const auto before = test::snapshot(l.tmp.path());
    EXPECT_EQ(test::runRequest(l.request("recover", oldText, newText)).out, test::okLine);
    EXPECT_EQ(test::snapshot(l.tmp.path()), before);
  }
  Layout none;  // create undone already: no target, no witness
  EXPECT_EQ(test::runRequest(none.request("recover", std::nullopt, newText)).out, test::okLine);
  EXPECT_TRUE(test::snapshot(none.root).empty());
}

TEST(Recover, RefusesStatesItCannotExplain) {
  struct Case {
    const char* what;
    std::optional<std::string> expected, desired;
    std::function<void(Layout&, json&)> arrange;
  } cases[] = {
      {"target matches neither digest", oldText, newText,
       [](Layout& l, json&) {
         test::writeFile(l.witness, oldText);
         test::writeFile(l.target, "third\n");
       }},
      {"target gone while both digests are set", oldText, newText,
       [](Layout& l, json&) { test::writeFile(l.witness, oldText); }},
      {"witness present while expected is null", std::nullopt, newText,
       [](Layout& l, json&) {
         // With no file before the apply there was nothing to keep, so a witness contradicts the
         // request even though the target matches desired.
         test::writeFile(l.witness, oldText);
         test::writeFile(l.target, newText, 0600);
       }},
      {"neither witness nor backup, target already old", oldText, newText,
       [](Layout& l, json&) { test::writeFile(l.target, oldText); }},
      {"neither witness nor backup, target new", oldText, newText,
       [](Layout& l, json&) { test::writeFile(l.target, newText, 0600); }},
      {"backup does not hash to expected", oldText, newText,
       [](Layout& l, json&) {
         // Leaves just "old", as a backup cut short would.
         test::writeFile(l.backup, oldText.substr(0, 3));
         test::writeFile(l.target, newText, 0600);
       }},
      {"backup has two links", oldText, newText,
       [](Layout& l, json&) {
         test::writeFile(l.backup, oldText);
         // The content is right and the extra name lies outside the root, so the link count alone
         // causes the refusal.
         fs::create_hard_link(l.backup, l.priv / "b2");
         test::writeFile(l.target, newText, 0600);
       }},
      {"witness does not hash to expected", oldText, newText,
       [](Layout& l, json&) {
         test::writeFile(l.witness, "changed since\n");
         // The backup is good, yet it must not stand in for a witness that exists with the wrong
         // content.
         test::writeFile(l.backup, oldText);
         test::writeFile(l.target, newText, 0600);
       }},
      {"witness executable, request says not", oldText, newText,
       [](Layout& l, json&) {
         test::writeFile(l.witness, oldText, 0755);
         test::writeFile(l.target, newText, 0600);
       }},
      {"target executable, request says not", oldText, newText,
       [](Layout& l, json&) {
         test::writeFile(l.witness, oldText);
         test::writeFile(l.target, newText, 0700);
       }},
      {"witness is a symlink", oldText, newText,
       [](Layout& l, json&) {
         test::writeFile(l.priv / "old", oldText);
         // The link leads to the right content, so a recover that followed it would find a
         // matching digest. The target row below works the same way.
         fs::create_symlink(l.priv / "old", l.witness);
         test::writeFile(l.target, newText, 0600);
       }},
      {"target is a symlink", oldText, newText,
       [](Layout& l, json&) {
         test::writeFile(l.witness, oldText);
         test::writeFile(l.priv / "new", newText);
         fs::create_symlink(l.priv / "new", l.target);
       }},
      {"desiredExecutable unreadable", oldText, newText,
       [](Layout& l, json& r) {
         test::writeFile(l.witness, oldText);
         test::writeFile(l.target, newText, 0600);
         // An array where a boolean belongs. The files alone would allow a rollback, so the
         // refusal comes from the request.
         r["desiredExecutable"] = json::array();
       }},
      {"backup key missing when needed", oldText, newText,
       [](Layout& l, json& r) {
         test::writeFile(l.backup, oldText);
         test::writeFile(l.target, newText, 0600);
         // The backup file exists, but with no witness and no path in the request recover has no
         // source for the old content.
         r.erase("backup");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Layout l;
    // Built before arrange runs, because some rows edit the request as well as the files.
    json request = l.request("recover", c.expected, c.desired);
    c.arrange(l, request);
    const auto before = test::snapshot(l.tmp.path());
    const auto outcome = test::runRequest(request);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.out, test::refusedLine);
    // A refusal must come before any change: no aside file, no half-restored target.
    EXPECT_EQ(test::snapshot(l.tmp.path()), before);
  }
}

}  // namespace
}  // namespace qelo::transfer
