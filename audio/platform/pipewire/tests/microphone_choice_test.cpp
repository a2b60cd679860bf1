// SPDX-License-Identifier: MIT
#include "audio/platform/pipewire/microphone_choice.h"

#include <gtest/gtest.h>

namespace qelo::platform::pipewire {
namespace {

// Only these three fields are filled and the others keep their defaults, so each verdict below
// rests on name, media class and factory alone.
NodeInfo node(std::string name, std::string mediaClass, std::string factory) {
  NodeInfo n;
  n.name = std::move(name);
  n.mediaClass = std::move(mediaClass);
  n.factoryName = std::move(factory);
  return n;
}

TEST(MicrophoneChoice, OnlyCaptureDevicesCountUnlessChosen) {
  // auto_null has the same factory as the dummy sources, yet its sink class decides: it must be
  // reported as a monitor.
  const struct {
    NodeInfo node;
    const char* unchosen;  // what the reason says when not chosen; nullptr: a microphone
  } cases[] = {
      {node("alsa_input.usb-mic", "Audio/Source", "api.alsa.pcm.source"), nullptr},
      {node("alsa_card.duplex", "Audio/Duplex", "api.alsa.pcm.source"), nullptr},
      // Processed microphones (echo cancelling, filter chains) are sources of a client.
      {node("echo-cancel-source", "Audio/Source", ""), nullptr},
      {node("alsa_output.speakers", "Audio/Sink", "api.alsa.pcm.sink"), "is the monitor of a sink"},
      {node("auto_null", "Audio/Sink", "support.null-audio-sink"), "is the monitor of a sink"},
      {node("null-source", "Audio/Source", "support.null-audio-sink"), "is a dummy source"},
      {node("virtual-source", "Audio/Source/Virtual", "support.null-audio-sink"), "is a dummy source"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.node.name);
    auto why = notAMicrophone(c.node, false);
    // An assertion that ends the test, because a reason for a row whose unchosen is nullptr would
    // append a null pointer to a string below.
    ASSERT_EQ(why.has_value(), c.unchosen != nullptr);
    if (why) {
      // Looks for the quoted name followed by the verdict, such as "null-source" is a dummy
      // source; the wording around it is free.
      EXPECT_NE(why->find("\"" + c.node.name + "\" " + c.unchosen), std::string::npos) << *why;
      EXPECT_NE(why->find("not chosen"), std::string::npos) << *why;
    }
    // An explicit choice lifts every objection, so even monitors and dummies give no reason.
    EXPECT_EQ(notAMicrophone(c.node, true), std::nullopt);
  }
}

}  // namespace
}  // namespace qelo::platform::pipewire
