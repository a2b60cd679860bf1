// SPDX-License-Identifier: MIT
// One sound heard by both channels lands at the same place on `me` and `them`.

#include <cmath>
#include <cstdio>
#include <optional>
#include <string>

#include "audio/tests/e2e/e2e_support.h"

namespace qelo::e2e {
namespace {

// A sink of the test's own that outranks the session's sink as the graph's
// driver once something plays into it; gone with the object. Its session
// priority is below the session's sink: WirePlumber 0.5 takes the driver
// priority when none is set and would make it the default sink and source.
class RivalDriver {
 public:
  RivalDriver() {
    shell(
        "pw-cli create-node adapter '{ factory.name=support.null-audio-sink node.name=qelo-e2e-driver "
        "media.class=Audio/Sink object.linger=true audio.position=[FL FR] audio.rate=48000 "
        "priority.driver=99999 priority.session=-1 }' >/dev/null");
  }
  ~RivalDriver() { shell("pw-cli destroy qelo-e2e-driver >/dev/null 2>&1"); }
  RivalDriver(const RivalDriver&) = delete;
  RivalDriver& operator=(const RivalDriver&) = delete;
  bool feedFrom(const std::string& playerNode) {
    return waitFor(
        [&] { return shell("pw-link " + playerNode + ":output_FR qelo-e2e-driver:playback_FR 2>/dev/null"); }, 5s);
  }
};

// One player's noise goes to the default sink and, by a second link, into the
// session's virtual source, which is the microphone: the call and the
// microphone hear the same samples at the same moment. The graph runs at the
// player's quantum; small quanta make the converter hold back more of the
// tap's per-cycle buffers than of the microphone's 0.1 s ones. A sink's
// monitor hands over each cycle one cycle late while the sink drives the
// graph, and in the same cycle while another node does.
TEST_F(E2eTest, OneSoundOnTheCallAndTheMicrophoneLinesUp) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // Slowed down several times, our realtime callbacks now and then run after
  // the graph has moved on to the next 5 ms cycle, and a whole recording then
  // reads one channel a cycle late (seen: 1 run in 10 under ASan). That
  // measures the sanitizer, not the alignment.
  GTEST_SKIP() << "timing measurement; meaningless under a sanitizer";
#endif
  const std::string noise = writeNoise(dir_ / "noise.wav", 30);
  struct Case {
    const char* name;
    bool global;
    int quantum;
    bool sinkFollows = false;
    bool pulse = false;  // played by a PulseAudio client through the pulse server
  };
  for (const Case& c : {Case{"pid tap, quantum 256", false, 256}, Case{"pid tap, quantum 1024", false, 1024},
                        Case{"global tap, quantum 256", true, 256}, Case{"global tap, quantum 1024", true, 1024},
                        Case{"global tap, the sink following another driver", true, 1024, true},
                        Case{"pid tap, a PulseAudio client", false, 1024, false, true}}) {
    SCOPED_TRACE(c.name);
    const std::string node = "qelo-e2e-call-" + std::to_string(c.quantum) + (c.pulse ? "-pulse" : "");
    Child player(c.pulse ? std::vector<std::string>{"paplay", "--property=node.name=" + node, noise}
                         : std::vector<std::string>{"pw-play", "--latency=" + std::to_string(c.quantum), "-P",
                                                    "{ node.name=" + node + " }", noise});
    ASSERT_TRUE(feedTestSource(node));
    std::optional<RivalDriver> rival;
    if (c.sinkFollows) {
      rival.emplace();
      ASSERT_TRUE(rival->feedFrom(node));
    }

    AudioProcess p;
    Stream s;
    const json pids = c.global ? json::array() : json{player.pid()};
    ASSERT_EQ(startOn(p, s, pids, 1), (json{{"id", 1}, {"ok", true}})) << p.stderrSoFar();
    collectFor(p, s, 2000ms);
    ASSERT_EQ(command(p, s, {{"id", 2}, {"cmd", "stop"}}), (json{{"id", 2}, {"ok", true}}));
    ASSERT_TRUE(s.faults.empty()) << s.faults.front();

    const Lag lag = bestLag(s.me, s.them, 800);  // ±50 ms
    std::printf("%s: them lags me by %d samples (%.3f ms), correlation %.3f\n", c.name, lag.samples, lag.samples / 16.0,
                lag.correlation);
    EXPECT_GT(lag.correlation, 0.5) << p.stderrSoFar();  // the noise is on both channels at all
    // A sink that follows another driver hands its cycles over as they are
    // played: nothing for the tap to make up, so one sample at most.
    EXPECT_LE(std::abs(lag.samples), c.sinkFollows ? 1 : 80) << p.stderrSoFar();  // else 5 ms
  }
}

}  // namespace
}  // namespace qelo::e2e
