// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <filesystem>

#include "audio/base/frames.h"
#include "audio/settings/settings.h"
#include "audio/control/commands.h"
#include "audio/control/dispatcher.h"
#include "audio/platform/sim/sim_platform.h"
#include "audio/session/session.h"
#include "audio/tests/support/capture.h"
#include "audio/tests/support/frames.h"
#include "audio/tests/sim_fixture.h"

namespace qelo {
namespace {

using platform::AudioFormat;
using platform::SampleType;
using platform::sim::SimOp;

// Commands end to end through the dispatcher, in-process on the sim.
class CommandsTest : public testing::SimTest {
 protected:
  // The base fixture goes first because the later steps use the sim. The tap is stereo and the
  // input mono, both 48000 Hz float32, so a start has two usable sources unless a test changes
  // them.
  void SetUp() override {
    SimTest::SetUp();
    makeControlQueue();
    // This count is a global that outlives a test; a request left unanswered by an earlier one
    // would make a start here fail with "permission".
    control::pendingRequests = 0;
    // mkdtemp overwrites the six X's in place, so the template has to be a writable array and not
    // a string literal.
    char dir[] = "/tmp/qelo-commands-XXXXXX";
    stateDir = ::mkdtemp(dir);
    settings::grantMarker = stateDir + "/system-audio-granted";
    sim->setAudioServer(true);
    sim->setTapFormat(AudioFormat{48000, 2, SampleType::float32, true}.streamDescription());
    sim->setInputFormat(AudioFormat{48000, 1, SampleType::float32, true});
    // Each of these pids gets both a process and an audio object. Pids used in the tests but not
    // added here, such as 999, can't be found.
    for (int32_t pid : {12, 77, 500}) {
      sim->addProcess(pid, 1, "/usr/bin/app" + std::to_string(pid));
      sim->addProcessObject(pid);
    }
  }
  // A test may end with its session still running. It is stopped and destroyed on the control
  // queue, where commands ran, and before the base fixture is torn down. The capture keeps
  // whatever stopping writes out of the test's own output.
  void TearDown() override {
    testing::captureOutput([] {
      settings::control->sync([] {
        if (session::current) session::current->stop();
        session::current.reset();
      });
    });
    SimTest::TearDown();
    std::filesystem::remove_all(stateDir);
  }

  // Runs lines as the reader thread does, then lets control finish what they
  // queued; returns the JSON frames written meanwhile.
  std::vector<nlohmann::json> run(const std::vector<std::string>& lines) {
    auto out = testing::captureOutput([&] {
      // One sync per line means a command has been handled before the next one is submitted, so a
      // "start" after a "stop" finds the session already ended.
      for (const auto& line : lines) settings::control->sync([&] { control::handle(line); });
      sim->settleCompletions();
      // An empty block returns only after the blocks queued ahead of it have run, so replies they
      // write still land inside the capture.
      settings::control->sync([] {});
    });
    std::vector<nlohmann::json> replies;
    // Frames of another kind are dropped, which lets the tests count replies exactly even while a
    // session is running.
    for (const auto& f : testing::parseFrames(out.out)) {
      if (f.kind == 0) replies.push_back(f.json());
    }
    return replies;
  }

  std::string stateDir;
};

using J = nlohmann::json;

// "mic" names the source to record; a source that is not there fails the
// start, and a later start without "mic" takes the default input again.
TEST_F(CommandsTest, MicNamesTheSourceToRecord) {
  // The stop with id 2 is needed so that id 3 gets as far as the missing source instead of
  // "already-started". Ids 4 and 5 show that a number and an empty string are malformed requests,
  // not missing sources. Id 6 can only succeed if none of the three refusals left a session.
  auto replies = run({R"({"id":1,"cmd":"start","micOnly":true,"mic":"sim-microphone"})", R"({"id":2,"cmd":"stop"})",
                      R"({"id":3,"cmd":"start","micOnly":true,"mic":"usb-headset"})",
                      R"({"id":4,"cmd":"start","micOnly":true,"mic":5})", R"({"id":5,"cmd":"start","mic":""})",
                      R"({"id":6,"cmd":"start","micOnly":true})", R"({"id":7,"cmd":"stop"})"});
  ASSERT_EQ(replies.size(), 7u);
  // These comparisons are between JSON values, so the order of the members doesn't matter.
  EXPECT_EQ(replies[0], (J{{"id", 1}, {"ok", true}}));
  EXPECT_EQ(replies[2], (J{{"error", "microphone-failed"}, {"id", 3}, {"ok", false}}));
  EXPECT_EQ(replies[3], (J{{"error", "bad-request"}, {"id", 4}, {"ok", false}}));
  EXPECT_EQ(replies[4], (J{{"error", "bad-request"}, {"id", 5}, {"ok", false}}));
  EXPECT_EQ(replies[5], (J{{"id", 6}, {"ok", true}}));
}

// "echoCancel" takes a boolean and nothing else; a refused start leaves no
// session behind, so the next one is not "already-started".
TEST_F(CommandsTest, EchoCancelIsABooleanOrABadRequest) {
  // The args are spliced in after "pids":[12], hence their leading comma. Numbers are refused
  // here, even 0 and 1, whereas "micOnly" accepts 1.
  const struct {
    std::string args;
    bool ok;
  } cases[] = {
      {R"(,"echoCancel":true)", true},
      {R"(,"echoCancel":false)", true},
      {R"(,"echoCancel":true,"micOnly":true)", true},
      {R"(,"echoCancel":1)", false},
      {R"(,"echoCancel":0)", false},
      {R"(,"echoCancel":"true")", false},
      {R"(,"echoCancel":null)", false},
      {R"(,"echoCancel":[true])", false},
      {R"(,"echoCancel":{})", false},
      {R"(,"echoCancel":1,"micOnly":true)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    // The sim's call log runs on from case to case; without clearing it the tap count below would
    // include taps of earlier cases.
    sim->clearCalls();
    // The second start is the probe: it is refused if the first one left a session and succeeds if
    // it didn't. The stop then clears the way for the next case.
    auto replies = run({R"({"id":1,"cmd":"start","pids":[12])" + c.args + "}", R"({"id":2,"cmd":"start","pids":[12]})",
                        R"({"id":3,"cmd":"stop"})"});
    ASSERT_EQ(replies.size(), 3u);
    if (c.ok) {
      EXPECT_EQ(replies[0], (J{{"id", 1}, {"ok", true}}));
      EXPECT_EQ(replies[1], (J{{"error", "already-started"}, {"id", 2}, {"ok", false}}));
    } else {
      EXPECT_EQ(replies[0], (J{{"error", "bad-request"}, {"id", 1}, {"ok", false}}));
      EXPECT_EQ(replies[1], (J{{"id", 2}, {"ok", true}}));
      // Refused before anything was opened: the one tap is the second start's.
      size_t taps = 0;
      for (auto op : sim->callOps()) taps += op == SimOp::createProcessTap;
      EXPECT_EQ(taps, 1u);
    }
  }
}

TEST_F(CommandsTest, AStartedSessionRefusesASecondStartAndStopAlwaysSucceeds) {
  // The second start differs in kind from the running one and is refused all the same. The second
  // stop has neither a session to end nor an id, and is answered with ok and a null id.
  auto replies = run({R"({"id":1,"cmd":"start","pids":[12]})", R"({"id":2,"cmd":"start","micOnly":true})",
                      R"({"id":3,"cmd":"stop"})", R"({"cmd":"stop"})", R"({"id":4,"cmd":"start","pids":[500]})"});
  ASSERT_EQ(replies.size(), 5u);
  EXPECT_EQ(replies[0], (J{{"id", 1}, {"ok", true}}));
  EXPECT_EQ(replies[1], (J{{"error", "already-started"}, {"id", 2}, {"ok", false}}));
  EXPECT_EQ(replies[2], (J{{"id", 3}, {"ok", true}}));
  EXPECT_EQ(replies[3], (J{{"id", nullptr}, {"ok", true}}));
  EXPECT_EQ(replies[4], (J{{"id", 4}, {"ok", true}}));
}

// Only an absent "pids" or [] records everything the system plays; a list
// that names no usable process never does.
TEST_F(CommandsTest, PidsChooseWhatTheTapRecords) {
  const std::vector<int32_t> everything = {-1};  // stands for the global tap
  // A case without an error expects a successful start. The mixed list must come out as exactly
  // {12, 77}: 0 and -3 drop out, and 12 appears once.
  const struct {
    std::string args;
    std::optional<std::string> error;
    std::optional<std::vector<int32_t>> tapped;  // pids of the tap's objects; absent: no tap made
  } cases[] = {
      {"", std::nullopt, everything},
      {R"(,"pids":[])", std::nullopt, everything},
      {R"(,"pids":[0,-3,"12",12.9,77])", std::nullopt, std::vector<int32_t>{12, 77}},
      {R"(,"pids":[500])", std::nullopt, std::vector<int32_t>{500}},
      {R"(,"pids":["812"])", "process-not-found", std::nullopt},
      {R"(,"pids":[0])", "process-not-found", std::nullopt},
      {R"(,"pids":[-5])", "process-not-found", std::nullopt},
      {R"(,"pids":[null,{},[]])", "process-not-found", std::nullopt},
      {R"(,"pids":"812")", "process-not-found", std::nullopt},
      {R"(,"pids":812)", "process-not-found", std::nullopt},
      {R"(,"pids":null)", "process-not-found", std::nullopt},
      {R"(,"pids":{"a":12})", "process-not-found", std::nullopt},
      {R"(,"pids":[999])", "process-not-found", std::nullopt},            // no such process
      {R"(,"pids":[1e300])", "process-not-found", std::nullopt},          // no process id that large
      {R"(,"pids":["812"],"micOnly":true)", std::nullopt, std::nullopt},  // pids unread
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    sim->clearCalls();
    auto replies = run({R"({"id":1,"cmd":"start")" + c.args + "}", R"({"id":2,"cmd":"stop"})"});
    ASSERT_EQ(replies.size(), 2u);
    if (c.error) {
      EXPECT_EQ(replies[0], (J{{"error", *c.error}, {"id", 1}, {"ok", false}}));
    } else {
      EXPECT_EQ(replies[0], (J{{"id", 1}, {"ok", true}}));
    }
    // Stays empty unless a tap is created, which keeps "no tap" apart from a tap that lists no
    // processes.
    std::optional<std::vector<int32_t>> tapped;
    for (const auto& call : sim->calls()) {
      if (call.op != SimOp::createProcessTap || !call.tap) continue;
      if (call.tap->kind == platform::TapDescription::Kind::globalExcludingProcesses) {
        tapped = everything;
        continue;
      }
      // The tap names audio objects, not pids, so each object is asked for its pid, read as 4 raw
      // bytes into an int32_t. A result of 0 means success.
      tapped.emplace();
      for (auto object : call.tap->processes) {
        uint32_t size = 4;
        int32_t pid = 0;
        ASSERT_EQ(
            sim->getPropertyData(object, {platform::kProcessPid}, {}, size, std::as_writable_bytes(std::span(&pid, 1))),
            0);
        tapped->push_back(pid);
      }
    }
    // Two empty optionals compare equal, which covers the failing and the microphone-only cases.
    // For lists the order counts too.
    EXPECT_EQ(tapped, c.tapped);
  }
}

TEST_F(CommandsTest, AFailedStartLeavesNoSessionBehind) {
  sim->setInputFormat(AudioFormat{});  // no input device
  auto replies = run({R"({"id":"a","cmd":"start","pids":[12]})"});
  // The input has to be back before the second start, which would otherwise fail for the same
  // reason as the first.
  sim->setInputFormat(AudioFormat{48000, 1, SampleType::float32, true});
  auto again = run({R"({"id":"b","cmd":"start","pids":[12]})"});
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0], (J{{"error", "microphone-failed"}, {"id", "a"}, {"ok", false}}));
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0], (J{{"id", "b"}, {"ok", true}}));
  // The second session is still running and accounts for the one device.
  EXPECT_EQ(sim->devices().size(), 1u);  // the failed start's tap went with it
}

TEST_F(CommandsTest, ProcessesAndPermissionsAnswerWithSortedKeys) {
  // The processes added in SetUp lack the bundle id and the true flag given here, and they don't
  // appear in the expected list.
  sim->addProcessObject(4242, std::string("org.example.Rec"), true);
  sim->addProcess(4242, 1, "/opt/rec/bin/recorder");
  sim->setMicrophoneAuthorization(platform::kAuthorizationNotDetermined);
  // The frames are read directly instead of through run(), because parsed JSON would hide the
  // order of the keys that is checked here byte for byte.
  auto out = testing::captureOutput([&] {
    settings::control->sync([] { control::handle(R"({"id":3,"cmd":"permissions"})"); });
    settings::control->sync([] { control::handle(R"({"id":4,"cmd":"processes"})"); });
    settings::control->sync([] { control::handle(R"({"id":5,"cmd":"sources"})"); });
  });
  auto frames = testing::parseFrames(out.out);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].payload, R"({"id":3,"microphone":"prompt","ok":true,"systemAudio":"prompt"})");
  // The name is the last component of the executable's path: "/opt/rec/bin/recorder" gives
  // "recorder".
  EXPECT_EQ(
      frames[1].payload,
      R"({"id":4,"ok":true,"processes":[{"bundleId":"org.example.Rec","name":"recorder","pid":4242,"windowTitles":[]}]})");
  EXPECT_EQ(frames[2].payload,
            R"({"id":5,"ok":true,"sources":[{"default":true,"kind":"microphone","name":"sim-microphone"}]})");
}

TEST_F(CommandsTest, RequestsAnswerLaterAndHoldBackStartOnlyWhileOutstanding) {
  sim->setMicrophoneAuthorization(platform::kAuthorizationNotDetermined);
  sim->setMicrophoneRequestAnswer(std::nullopt);  // the user has not answered yet
  // The value of "what" is case-sensitive, so id 1 is refused at once. Id 2 is accepted but gets
  // no reply yet, and while it waits the start with id 3 is turned away.
  auto first = run({R"({"id":1,"cmd":"request","what":"Microphone"})",
                    R"({"id":2,"cmd":"request","what":"microphone"})", R"({"id":3,"cmd":"start","micOnly":true})"});
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0], (J{{"error", "bad-request"}, {"id", 1}, {"ok", false}}));
  EXPECT_EQ(first[1], (J{{"error", "permission"}, {"id", 3}, {"ok", false}}));
  // Only id 2 counts as outstanding; the refused id 1 must not, or starts would stay blocked with
  // no answer to come.
  EXPECT_EQ(control::pendingRequests, 1);

  auto answered = testing::captureOutput([&] {
    EXPECT_EQ(sim->answerMicrophoneRequests(true), 1u);
    // The answer is passed on through the control queue, so the capture has to stay open until
    // that block has run.
    settings::control->sync([] {});
  });
  auto frames = testing::parseFrames(answered.out);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].payload, R"({"id":2,"microphone":"granted","ok":true,"systemAudio":"prompt"})");
  EXPECT_EQ(control::pendingRequests, 0);

  // A decided consent is answered at once, after the command, in a reply of its own.
  auto decided = run({R"({"id":5,"cmd":"request","what":"microphone"})", R"({"id":6,"cmd":"start","micOnly":true})"});
  ASSERT_EQ(decided.size(), 2u);
  EXPECT_EQ(decided[0]["id"], 5);
  EXPECT_EQ(decided[0]["microphone"], "granted");
  EXPECT_EQ(decided[1], (J{{"id", 6}, {"ok", true}}));
}

TEST_F(CommandsTest, AnUndecidedMicrophoneStopsStartOnlyWhileARequestIsOutstanding) {
  sim->setMicrophoneAuthorization(platform::kAuthorizationNotDetermined);
  // Same undecided consent as in the test above but with no request made, so the start goes
  // through.
  auto replies = run({R"({"id":1,"cmd":"start","micOnly":1})"});
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0], (J{{"id", 1}, {"ok", true}}));
  // With "pids" absent, a start that didn't take 1 as true would have recorded everything and
  // created a tap.
  for (auto op : sim->callOps()) EXPECT_NE(op, SimOp::createProcessTap);  // micOnly given as 1
}

}  // namespace
}  // namespace qelo
