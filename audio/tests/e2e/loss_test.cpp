// SPDX-License-Identifier: MIT
// Losing the audio server during a recording. A daemon and session manager of
// the test's own stand in for the shared ones, so killing the daemon leaves
// the other tests' session alone.

#include <signal.h>
#include <stdlib.h>

#include <filesystem>

#include "audio/tests/e2e/e2e_support.h"

namespace qelo::e2e {
namespace {

class DaemonLossTest : public E2eTest {
 protected:
  void SetUp() override {
    E2eTest::SetUp();
    if (IsSkipped()) return;
    remote_ = "qelo-e2e-daemon-" + std::to_string(getpid());
    env_ = "PIPEWIRE_REMOTE=" + remote_ + " ";
    const std::string socket = std::string(std::getenv("XDG_RUNTIME_DIR")) + "/" + remote_;

    setenv("PIPEWIRE_CORE", remote_.c_str(), 1);
    daemon_ = std::make_unique<Child>(std::vector<std::string>{"pipewire"});
    unsetenv("PIPEWIRE_CORE");
    ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(socket); }, 5s));

    // The session manager keeps its state in the test's directory, not the user's.
    setenv("PIPEWIRE_REMOTE", remote_.c_str(), 1);
    const std::string config = (dir_ / "config").string(), state = (dir_ / "state").string();
    const char* oldConfig = std::getenv("XDG_CONFIG_HOME");
    const char* oldState = std::getenv("XDG_STATE_HOME");
    const std::string savedConfig = oldConfig ? oldConfig : "", savedState = oldState ? oldState : "";
    setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    setenv("XDG_STATE_HOME", state.c_str(), 1);
    manager_ = std::make_unique<Child>(std::vector<std::string>{"wireplumber"});
    oldConfig ? setenv("XDG_CONFIG_HOME", savedConfig.c_str(), 1) : unsetenv("XDG_CONFIG_HOME");
    oldState ? setenv("XDG_STATE_HOME", savedState.c_str(), 1) : unsetenv("XDG_STATE_HOME");
    unsetenv("PIPEWIRE_REMOTE");

    ASSERT_TRUE(waitFor([&] { return shell(env_ + "pw-metadata 0 >/dev/null 2>&1"); }, 10s));
    ASSERT_TRUE(shell(env_ + "pw-cli create-node adapter '{ factory.name=support.null-audio-sink "
                             "node.name=qelo-e2e-sink media.class=Audio/Sink object.linger=true "
                             "audio.position=[FL FR] }' >/dev/null"));
    ASSERT_TRUE(shell(env_ + "pw-cli create-node adapter '{ factory.name=support.null-audio-sink "
                             "node.name=qelo-e2e-source media.class=Audio/Source/Virtual object.linger=true "
                             "audio.position=[MONO] }' >/dev/null"));
    ASSERT_TRUE(setDefaultSource("qelo-e2e-source", env_));
  }

  void TearDown() override {
    manager_.reset();
    daemon_.reset();
    // A killed daemon leaves its socket and lock behind.
    if (!remote_.empty()) {
      const std::string socket = std::string(std::getenv("XDG_RUNTIME_DIR")) + "/" + remote_;
      std::error_code ignored;
      std::filesystem::remove(socket, ignored);
      std::filesystem::remove(socket + ".lock", ignored);
    }
    E2eTest::TearDown();
  }

  std::string remote_, env_;
  std::unique_ptr<Child> daemon_, manager_;
};

TEST_F(DaemonLossTest, EndsTheSessionAfterItsLastAudioAndKeepsAnswering) {
  ProcessOptions options;
  options.env["PIPEWIRE_REMOTE"] = remote_;
  AudioProcess p(options);
  Stream s;
  ASSERT_EQ(command(p, s, {{"id", 1}, {"cmd", "start"}}), (json{{"id", 1}, {"ok", true}})) << p.stderrSoFar();
  collectFor(p, s, 1000ms);
  const size_t beforeLoss = s.me.size();
  EXPECT_GT(beforeLoss, 0u);

  daemon_->kill(SIGKILL);
  auto ended = readUntil(
      p, s, [](const json& j) { return j.contains("event"); }, 5s);
  ASSERT_EQ(ended, (json{{"event", "ended"}, {"reason", "device-lost"}})) << p.stderrSoFar();
  const size_t atEnd = s.me.size();
  // Nothing of the session comes after the event, and the program answers.
  EXPECT_EQ(command(p, s, {{"id", 2}, {"cmd", "stop"}}), (json{{"id", 2}, {"ok", true}}));
  auto permissions = command(p, s, {{"id", 3}, {"cmd", "permissions"}});
  ASSERT_TRUE(permissions);
  EXPECT_EQ((*permissions)["ok"], true);
  auto processes = command(p, s, {{"id", 4}, {"cmd", "processes"}});
  EXPECT_EQ(processes, (json{{"id", 4}, {"ok", true}, {"processes", json::array()}}));
  EXPECT_EQ(s.me.size(), atEnd);
  EXPECT_TRUE(s.faults.empty()) << s.faults.front();
  EXPECT_EQ(s.me.size(), s.them.size());
}

// The other way round: qelo-audio dies mid-session without stopping. Its
// streams and the links it asked for go with its connection.
TEST_F(E2eTest, AKilledRecorderLeavesNothingInTheGraph) {
  auto call = play(tone1k_);
  AudioProcess p;
  Stream s;
  ASSERT_EQ(startOn(p, s, {call->pid()}, 1), (json{{"id", 1}, {"ok", true}})) << p.stderrSoFar();
  collectFor(p, s, 500ms);
  auto ours = [] {
    return shell("pw-link -l | grep -q qelo-audio-tap") || shell("pw-cli ls Node | grep -q qelo-audio-");
  };
  ASSERT_TRUE(shell("pw-link -l | grep -q qelo-audio-tap"));  // the tap's links, while it runs
  p.signal(SIGKILL);
  ASSERT_TRUE(p.waitExit());
  EXPECT_TRUE(waitFor([&] { return !ours(); }, 5s));
}

}  // namespace
}  // namespace qelo::e2e
