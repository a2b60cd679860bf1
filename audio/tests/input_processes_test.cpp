// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "audio/discovery/input_processes.h"
#include "audio/tests/sim_fixture.h"

using namespace qelo;
using nlohmann::json;
using Titles = std::vector<std::string>;

namespace {

// Keep this apart from the pids the tests give to other processes, because an object with this pid
// is left out of the listing.
constexpr int32_t kSelf = 500;

class InputProcesses : public qelo::testing::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    sim->setOwnPid(kSelf);
    sim->setWindowList(json::array());
  }

  // Both parameters are json rather than a number and a string, so that a test can also build
  // windows with fields of the wrong type.
  static json window(json owner, json name) { return {{"ownerPid", std::move(owner)}, {"name", std::move(name)}}; }
};

}  // namespace

// Nothing qualifies: the window list is never asked for.
TEST_F(InputProcesses, NoQualifyingProcessLeavesTheWindowListAlone) {
  EXPECT_EQ(discovery::inputProcesses(), json::array());  // no process objects at all

  // Each object from here on breaks one condition and meets the others, so a condition that
  // stopped being checked would show up as an entry.
  sim->addProcessObject(812, "com.example.Call", /*runningInput=*/false);
  sim->addProcessObject(kSelf, "app.qelo.ostrel", /*runningInput=*/true);  // ourselves while we capture
  sim->addProcessObject(0, std::nullopt, true);
  sim->addProcessObject(-3, std::nullopt, true);
  auto unreadablePid = sim->addProcessObject(813, std::nullopt, true);
  sim->failProperty(unreadablePid, platform::kProcessPid, -1);
  auto silentPid = sim->addProcessObject(814, std::nullopt, true);
  sim->setWritesNothing(silentPid, platform::kProcessPid);
  auto unreadableInput = sim->addProcessObject(815, std::nullopt, true);
  sim->failProperty(unreadableInput, platform::kProcessIsRunningInput, -1);

  EXPECT_EQ(discovery::inputProcesses(), json::array());
  // The count covers both listings above, the one without objects and the one where none
  // qualifies.
  EXPECT_EQ(sim->windowListCount(), 0u);
}

TEST_F(InputProcesses, EntriesWithNameAndBundleFallbacks) {
  sim->addProcess(801, 1u, "/Applications/Call.app/Contents/MacOS/Call Helper", "ignored");
  sim->addProcess(802, 1u, std::nullopt, "callhelperd");
  sim->addProcess(803, 1u);
  sim->addProcess(804, 1u);
  // 805 has no process record at all.
  sim->addProcessObject(801, "com.example.Call", true);
  sim->addProcessObject(802, std::nullopt, true);
  sim->addProcessObject(803, "com.example.Call.audio", true);
  sim->addProcessObject(804, "", true);
  sim->addProcessObject(805, std::nullopt, true);
  sim->addProcessObject(805, "com.example.Other", true);  // a second object of one process: a second entry
  sim->addProcessObject(806, std::nullopt, false);

  // The name comes from the last path component, then the record's short name, then the bundle
  // identifier, then the pid as text. So 803, with neither path nor short name, shows its bundle,
  // and 804, whose empty bundle counts as none, shows "804".
  const json expected = json::parse(R"([
    {"pid": 801, "name": "Call Helper", "bundleId": "com.example.Call", "windowTitles": []},
    {"pid": 802, "name": "callhelperd", "bundleId": null, "windowTitles": []},
    {"pid": 803, "name": "com.example.Call.audio", "bundleId": "com.example.Call.audio", "windowTitles": []},
    {"pid": 804, "name": "804", "bundleId": null, "windowTitles": []},
    {"pid": 805, "name": "805", "bundleId": null, "windowTitles": []},
    {"pid": 805, "name": "com.example.Other", "bundleId": "com.example.Other", "windowTitles": []}
  ])");
  EXPECT_EQ(discovery::inputProcesses(), expected);
  EXPECT_EQ(sim->windowListCount(), 1u);  // once per listing, however many qualify
}

TEST_F(InputProcesses, TitlesComeFromTheProcessItsResponsibleProcessOrNearestAncestor) {
  sim->setWindowList(json::array({
      window(812, "Weekly sync"),
      window(812, ""),
      window(812, "Chat"),
      window(812, "Weekly sync"),
      window(700, "Launcher"),
      window(900, "Meeting"),
      window(1, "Desktop"),
      window("813", "owner is not a number"),
      window(813, 42),
      json{{"name", "no owner"}},
      json{{"ownerPid", 813}},
  }));
  sim->addProcess(812, 700u);  // own titles win over the parent's
  sim->addProcess(813, 700u);  // responsible 900 wins over the parent
  sim->addProcess(814, 820u);  // no responsible titles: ancestor two up
  sim->addProcess(820, 700u);
  sim->addProcess(815, 1u);  // responsible for itself, parent is init: nothing
  sim->addProcess(816, 1u);  // responsible process is init, which has titles: below 2, ignored
  sim->addProcess(700, 1u);
  settings::responsiblePid = [](int32_t pid) {
    switch (pid) {
      case 813:
        return 900;
      case 814:
        return 821;  // has no windows
      case 816:
        return 1;
      default:
        return pid;
    }
  };
  for (int32_t pid : {812, 813, 814, 815, 816}) sim->addProcessObject(pid, std::nullopt, true);

  json listed = discovery::inputProcesses();
  ASSERT_EQ(listed.size(), 5u);
  EXPECT_EQ(listed[0]["windowTitles"], json({"Weekly sync", "Chat"}));
  EXPECT_EQ(listed[1]["windowTitles"], json({"Meeting"}));
  EXPECT_EQ(listed[2]["windowTitles"], json({"Launcher"}));
  EXPECT_EQ(listed[3]["windowTitles"], json::array());
  EXPECT_EQ(listed[4]["windowTitles"], json::array());
}

// However long or many the titles, an entry carries at most 16 of at most
// 1 KiB each, cut between characters: a 4 MiB title on the parent of four
// players made a reply of 96 MiB.
TEST_F(InputProcesses, TitlesAreCappedInLengthAndNumber) {
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  json windows = json::array({
      window(700, std::string(4 << 20, 'x')),
      window(700, std::string(1022, 'a') + euro),        // the character would end past 1 KiB
      window(700, std::string(1022, 'a') + euro + "b"),  // the same once cut: listed once
      window(700, std::string(1023, 'b') + "\xFF"),      // an ill-formed byte counts as one
      window(700, std::string(1024, 'c')),
  });
  for (int i = 0; i < 40; ++i) windows.push_back(window(700, "window " + std::to_string(i)));
  sim->setWindowList(windows);
  sim->addProcess(700, 1u);
  for (int32_t pid : {801, 802, 803, 804}) {
    sim->addProcess(pid, 700u);
    sim->addProcessObject(pid, std::nullopt, true);
  }
  Titles expected = {std::string(1024, 'x'), std::string(1022, 'a'), std::string(1023, 'b') + "\xFF",
                     std::string(1024, 'c')};
  for (int i = 0; expected.size() < 16; ++i) expected.push_back("window " + std::to_string(i));

  const json listed = discovery::inputProcesses();
  ASSERT_EQ(listed.size(), 4u);
  for (const auto& entry : listed) EXPECT_EQ(entry["windowTitles"].get<Titles>(), expected) << entry["pid"];
}

TEST_F(InputProcesses, TitleSearchWithoutResponsibleFunctionStopsAtEightGenerations) {
  discovery::WindowTitleMap map{{100, {"Top"}}};
  uint32_t parent = 100;
  for (int32_t pid = 101; pid <= 109; ++pid) {
    sim->addProcess(pid, parent);
    parent = static_cast<uint32_t>(pid);
  }
  // Only 100 has a title. From 108 it is the eighth parent up, the last one looked at; from 109 it
  // would be the ninth.
  EXPECT_EQ(discovery::titles(108, map), Titles{"Top"});
  EXPECT_EQ(discovery::titles(109, map), Titles{});
}

TEST_F(InputProcesses, WindowListThatIsNotAListOfWindowsGivesNoTitles) {
  const std::optional<json> lists[] = {
      std::nullopt,
      json::object({{"ownerPid", 812}, {"name", "Weekly sync"}}),
      json::array({window(812, "Weekly sync"), 7}),
  };
  // The 7 in the last list is not an object and voids the whole list, including the good window
  // before it.
  for (const auto& list : lists) {
    SCOPED_TRACE(list ? list->dump() : "absent");
    sim->setWindowList(list);
    EXPECT_TRUE(discovery::windowTitles().empty());
  }
}
