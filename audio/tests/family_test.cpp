// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "audio/discovery/family.h"
#include "audio/discovery/processes.h"
#include "audio/tests/support/capture.h"
#include "audio/tests/sim_fixture.h"

using namespace qelo;
using platform::ObjectID;
using Ids = std::vector<ObjectID>;

namespace {

constexpr int32_t kSelf = 500;

class Family : public qelo::testing::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    sim->setOwnPid(kSelf);
  }

  // familyObjects with what it wrote to stderr.
  Ids family(const std::vector<int32_t>& pids, std::string* err = nullptr) {
    Ids result;
    auto out = qelo::testing::captureOutput([&] { result = discovery::familyObjects(pids); });
    EXPECT_EQ(out.out, "");
    if (err)
      *err = out.err;
    else
      EXPECT_EQ(out.err, "");
    return result;
  }

  // pid's parent is parent; with an audio object when audible.
  ObjectID process(int32_t pid, uint32_t parent, std::optional<std::string> bundle = std::nullopt,
                   bool audible = true) {
    sim->addProcess(pid, parent);
    return audible ? sim->addProcessObject(pid, std::move(bundle)) : platform::kNoObject;
  }
};

}  // namespace

// The requested process 812 has no audio object of its own; its descendants
// are found through the parent chain, 8 generations down but not 9.
TEST_F(Family, AncestorWalkReachesEightGenerationsNotNine) {
  process(812, 1, "com.example.Call", /*audible=*/false);
  int32_t parent = 812;
  std::vector<ObjectID> objects;
  for (int32_t generation = 1; generation <= 9; ++generation) {
    int32_t pid = 1000 + generation;
    objects.push_back(process(pid, static_cast<uint32_t>(parent)));
    parent = pid;
  }
  // A helper with the requested process's bundle prefix: it would be included
  // if the bundle of a process without audio object counted.
  process(2000, 1, "com.example.Call.Helper");

  std::string err;
  Ids found = family({812}, &err);
  Ids expected(objects.begin(), objects.begin() + 8);
  EXPECT_EQ(found, expected);
  EXPECT_EQ(err, "qelo-audio: tap family: 8 audio processes for pids [812]\n");
}

TEST_F(Family, ResponsibleProcessCountsOnlyWhileTheFunctionExists) {
  ObjectID call = process(812, 1);
  ObjectID worker = process(900, 1);
  process(901, 1);  // responsible for itself
  for (bool present : {true, false}) {
    SCOPED_TRACE(present);
    settings::responsiblePid =
        present ? std::function<int32_t(int32_t)>([](int32_t pid) { return pid == 900 ? 812 : pid; }) : nullptr;
    std::string err;
    EXPECT_EQ(family({812}, &err), present ? (Ids{call, worker}) : (Ids{call}));
    EXPECT_EQ(err, present ? "qelo-audio: tap family: 2 audio processes for pids [812]\n" : "");
  }
}

TEST_F(Family, BundleRuleNeedsTheFullStop) {
  ObjectID call = process(812, 1, "com.example.Call");
  struct Case {
    std::optional<std::string> bundle;
    bool included;
  };
  const Case cases[] = {
      {"com.example.Call.Helper", true},
      {"com.example.Call.Helper.GPU", true},
      {"com.example.CallHelper", false},
      {"com.example.call.helper", false},
      {"com.example.Call", false},
      {"xcom.example.Call.Helper", false},
      {"", false},
      {std::nullopt, false},
  };
  Ids expected{call};
  int32_t pid = 2000;
  for (const Case& c : cases) {
    ObjectID id = process(pid++, 1, c.bundle);
    if (c.included) expected.push_back(id);
  }
  std::string err;
  EXPECT_EQ(family({812}, &err), expected);
  EXPECT_EQ(err, "qelo-audio: tap family: 3 audio processes for pids [812]\n");
}

// A requested process with an empty bundle identifier must not turn every
// identifier that starts with a full stop into family.
TEST_F(Family, EmptyRequestedBundleContributesNothing) {
  ObjectID call = process(812, 1, "");
  process(2000, 1, ".Helper");
  EXPECT_EQ(family({812}), (Ids{call}));
}

TEST_F(Family, OwnProcessIsNeverPartOfAFamily) {
  process(kSelf, 812, "app.qelo.ostrel");  // child of the call, and it would match every rule
  ObjectID child = process(501, kSelf);
  ObjectID helper = process(502, 1, "app.qelo.ostrel.helper");
  std::string err;
  // Requested itself: its family is found, the own object is not part of it.
  EXPECT_EQ(family({kSelf}, &err), (Ids{child, helper}));
  EXPECT_EQ(err, "qelo-audio: tap family: 2 audio processes for pids [500]\n");

  // Reached through the requested set, the responsible process and the walk.
  ObjectID call = process(812, 1, "app.qelo");
  settings::responsiblePid = [](int32_t) { return 812; };
  EXPECT_EQ(family({812, kSelf}, &err), (Ids{child, helper, call}));
}

// Objects whose process id cannot be had are skipped before any rule, even
// when that id is the one requested.
TEST_F(Family, UnusablePidReadsSkipTheObject) {
  settings::responsiblePid = [](int32_t pid) { return pid; };
  struct Case {
    const char* what;
    int32_t pid;
    std::function<void(ObjectID)> script;
  };
  const Case cases[] = {
      {"read writes nothing", 812, [&](ObjectID id) { sim->setWritesNothing(id, platform::kProcessPid); }},
      {"read fails", 813, [&](ObjectID id) { sim->failProperty(id, platform::kProcessPid, -17); }},
      {"pid 0", 0, [](ObjectID) {}},
      {"negative pid", -4, [](ObjectID) {}},
  };
  for (const Case& c : cases) c.script(sim->addProcessObject(c.pid, "com.example.Call"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(family({c.pid}), Ids{});
  }
}

TEST_F(Family, DiagnosticCountsAndPrintsEveryRequestedId) {
  ObjectID a = process(812, 1);
  ObjectID helper = process(813, 812);
  ObjectID b = process(815, 1);
  std::string err;

  // Input order in the message, the audio system's order in the result.
  EXPECT_EQ(family({815, 812}, &err), (Ids{a, helper, b}));
  EXPECT_EQ(err, "qelo-audio: tap family: 3 audio processes for pids [815, 812]\n");

  EXPECT_EQ(family({812, 815}, &err), (Ids{a, helper, b}));
  EXPECT_EQ(err, "qelo-audio: tap family: 3 audio processes for pids [812, 815]\n");

  // A duplicate counts for the threshold: 2 objects for [812, 812] say nothing.
  EXPECT_EQ(family({812, 812}, &err), (Ids{a, helper}));
  EXPECT_EQ(err, "");
  process(814, 813);
  EXPECT_EQ(family({812, 812}, &err).size(), 3u);
  EXPECT_EQ(err, "qelo-audio: tap family: 3 audio processes for pids [812, 812]\n");
}

TEST_F(Family, EmptyRequestAndUnreadableListGiveNothing) {
  process(812, 1);
  process(813, 812);
  EXPECT_EQ(family({}), Ids{});
  sim->failProperty(platform::kSystemObject, platform::kProcessObjectList, -1);
  EXPECT_EQ(family({812}), Ids{});
}

TEST(ProcessQueries, ParentAndNameRules) {
  auto owned = std::make_unique<platform::sim::SimPlatform>();
  auto* sim = owned.get();
  platform::install(std::move(owned));
  sim->addProcess(10, 0u);
  sim->addProcess(11, 1u);
  sim->addProcess(12, 2u);
  sim->addProcess(13, 0x80000000u);
  sim->addProcess(14, std::nullopt);
  EXPECT_EQ(discovery::parentPid(10), std::nullopt);
  EXPECT_EQ(discovery::parentPid(11), std::nullopt);
  EXPECT_EQ(discovery::parentPid(12), 2);
  EXPECT_EQ(discovery::parentPid(13), std::nullopt);
  EXPECT_EQ(discovery::parentPid(14), std::nullopt);
  EXPECT_EQ(discovery::parentPid(99), std::nullopt);

  sim->addProcess(20, 1u, "/Applications/Call.app/Contents/MacOS/Call Helper", "short");
  sim->addProcess(21, 1u, std::nullopt, "short");
  sim->addProcess(22, 1u);
  EXPECT_EQ(discovery::executableName(20), "Call Helper");
  EXPECT_EQ(discovery::executableName(21), "short");
  EXPECT_EQ(discovery::executableName(22), std::nullopt);
  EXPECT_EQ(discovery::executableName(99), std::nullopt);
  platform::uninstall();
}
