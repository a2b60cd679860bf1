// SPDX-License-Identifier: MIT
#pragma once

// What the end-to-end tests on PipeWire share: the real qelo-audio binary in
// the private session of scripts/pipewire-session.sh, fed by pw-play players
// and read frame by frame (audio/tests/support/recording.h), and the
// session's default source chosen as a user chooses it.

#include <memory>
#include <string>
#include <vector>

#include "audio/tests/support/child.h"
#include "audio/tests/support/recording.h"
#include "audio/tests/support/sound_server_test.h"

namespace qelo::e2e {

using namespace qelo::testing;

inline bool defaultSourceIs(const std::string& name, const std::string& envPrefix = "") {
  return shell(envPrefix + "pw-metadata 0 default.audio.source 2>/dev/null | grep -q '\"name\":\"" + name + "\"'");
}

// Makes the session manager take a source as the default, and waits for it.
// Chooses the default source as a user does. Typed, or WirePlumber 0.4 takes
// no notice of the choice; set again until both the choice and the default
// show it, as a session manager that is still starting may drop the choice
// while restoring its own (it did, with no saved state, then made the only
// source the default anyway).
inline bool setDefaultSource(const std::string& name, const std::string& envPrefix = "") {
  const std::string value = "'{ \"name\": \"" + name + "\" }'";
  return waitFor(
      [&] {
        return shell(envPrefix + "pw-metadata 0 default.configured.audio.source " + value +
                     " Spa:String:JSON >/dev/null") &&
               shell(envPrefix + "pw-metadata 0 default.configured.audio.source 2>/dev/null | grep -Eq '\"name\": ?\"" +
                     name + "\"'") &&
               defaultSourceIs(name, envPrefix);
      },
      5s);
}

// Links a player's left output into the session's virtual source, which is
// the default source unless a test chose another: what the player plays, the
// microphone hears. Waits until the player's port exists.
inline bool feedTestSource(const std::string& playerNode) {
  return waitFor([&] { return shell("pw-link " + playerNode + ":output_FL qelo-test-source:input_MONO 2>/dev/null"); },
                 5s);
}

// A test in the session (tones of 20 s), which puts the default source back
// when it chose another.
class E2eTest : public SoundServerTest {
 protected:
  E2eTest() : SoundServerTest(SoundServer::pipewire, "qelo-e2e", 20) {}
  void TearDown() override {
    if (micChanged_) setDefaultSource("qelo-test-source");
    SoundServerTest::TearDown();
  }

  std::unique_ptr<Child> play(const std::string& file) {
    return std::make_unique<Child>(std::vector<std::string>{"pw-play", file});
  }

  // A pw-play source playing the file, made the default source once its node
  // exists, as a user picks a microphone among those there are: what the
  // microphone hears. (Named before its node was there, it was now and then
  // taken as the default without the change being announced to any client.)
  std::unique_ptr<Child> microphone(const std::string& file) {
    auto mic = std::make_unique<Child>(std::vector<std::string>{
        "pw-play", "-P", "{ media.class=Audio/Source node.name=qelo-e2e-mic }", "--channels", "1", file});
    micChanged_ = true;
    EXPECT_TRUE(waitFor([] { return shell("pw-cli ls Node | grep -q 'node.name = \"qelo-e2e-mic\"'"); }, 5s));
    EXPECT_TRUE(setDefaultSource("qelo-e2e-mic"));
    return mic;
  }

  bool micChanged_ = false;
};

}  // namespace qelo::e2e
