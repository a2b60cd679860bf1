// SPDX-License-Identifier: MIT
// Processes whose names are made to mislead a reader of /proc: a line feed,
// a ')' followed by a forged parent, escape bytes, a name of exactly the 15
// bytes the kernel keeps, bytes that are not UTF-8. Each is listed and
// recorded under its own pid, and never as another process's child.

#include <cmath>
#include <filesystem>
#include <iostream>

#include "audio/tests/e2e/e2e_support.h"

namespace qelo::e2e {
namespace {

namespace fs = std::filesystem;

double decibels(double power) { return 10 * std::log10(std::max(power, 1e-30)); }

// The executable of a program on PATH, links resolved.
std::optional<fs::path> onPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "";
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const fs::path candidate = fs::path(rest.substr(0, colon)) / program;
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec)) return fs::canonical(candidate, ec);
    rest.remove_prefix(colon == std::string_view::npos ? rest.size() : colon + 1);
  }
  return std::nullopt;
}

// A name as it comes back in a reply: bytes that are not UTF-8 as U+FFFD.
std::string asSent(const std::string& name) {
  return json::parse(json(name).dump(-1, ' ', false, json::error_handler_t::replace)).get<std::string>();
}

class HostileNamesTest : public E2eTest {
 protected:
  // Records the pids until the tone at hz comes, and returns the last 0.5 s
  // of `them`.
  std::vector<float> record(const json& pids, double hz) {
    AudioProcess p;
    Stream s;
    EXPECT_EQ(startOn(p, s, pids, 1), (json{{"id", 1}, {"ok", true}})) << p.stderrSoFar();
    collectFor(p, s, 1500ms);
    auto them = Stream::tail(s.them, 0.5);
    for (int i = 0; i < 20 && power(them, hz) < 1e-3; ++i) {
      collectFor(p, s, 250ms);
      them = Stream::tail(s.them, 0.5);
    }
    EXPECT_EQ(command(p, s, {{"id", 2}, {"cmd", "stop"}}), (json{{"id", 2}, {"ok", true}}));
    return them;
  }
};

// A player started from a file with such a name (the kernel takes its short
// name from the file name) plays 1 kHz beside a stranger at 2.5 kHz whose
// pid some of the names forge as their parent.
TEST_F(HostileNamesTest, APlayerIsListedAndRecordedUnderItsOwnPid) {
  const auto player = onPath("pw-cat");
  ASSERT_TRUE(player) << "pw-cat is not on PATH";
  auto stranger = play(tone2k5_);
  const std::string forged = std::to_string(stranger->pid());
  struct Case {
    const char* what;
    std::string name;
    bool forgesTheStranger;
  };
  const Case cases[] = {
      {"a line feed", "line\nfeed", false},
      {"a forged parent after a line feed", "x) S " + forged + "\n", true},
      {"a forged parent", "x) S " + forged + " 1", true},
      {"escape bytes", "\x1b[31m\x1b]0;x\x07", false},
      {"fifteen bytes", "fifteen-bytes-x", false},
      {"invalid UTF-8", "bad\xFF\xFE utf8\xC3", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path copy = dir_ / c.name;
    fs::copy_file(*player, copy, fs::copy_options::overwrite_existing);
    Child named({copy.string(), "--playback", tone1k_});
    {
      AudioProcess p;
      Stream s;
      int id = 0;
      json listed;
      waitFor(
          [&] {
            auto reply = command(p, s, {{"id", ++id}, {"cmd", "processes"}, {"all", true}});
            if (!reply || (*reply)["ok"] != true) return false;
            listed = (*reply)["processes"];
            return std::any_of(listed.begin(), listed.end(),
                               [&](const json& e) { return e.value("pid", 0) == named.pid(); });
          },
          5s);
      json entry;
      for (const auto& e : listed)
        if (e.value("pid", 0) == named.pid()) entry = e;
      ASSERT_FALSE(entry.is_null()) << "pid " << named.pid() << " not in " << listed.dump();
      EXPECT_EQ(entry["name"], asSent(c.name));
    }
    auto them = record({named.pid()}, 1000);
    std::cout << "[ level    ] " << c.what << ": own pid: player " << decibels(power(them, 1000)) << " dB, stranger "
              << decibels(power(them, 2500)) << " dB\n";
    EXPECT_TRUE(carries(them, 1000, 2500));
    if (c.forgesTheStranger) {
      them = record({stranger->pid()}, 2500);
      std::cout << "[ level    ] " << c.what << ": the forged parent: player " << decibels(power(them, 1000))
                << " dB, stranger " << decibels(power(them, 2500)) << " dB\n";
      EXPECT_TRUE(carries(them, 2500, 1000));
      EXPECT_LT(power(them, 1000), 1e-7);
    }
  }
}

// A process that renames itself (prctl) to forge the call as its parent,
// and whose child plays: the child is the renamed process's, not the call's.
TEST_F(HostileNamesTest, ANameThatForgesTheCallAsParentMakesNoChildOfIt) {
  auto call = play(tone1k_);
  const std::string forged = std::to_string(call->pid());
  for (const std::string& name : {"x) S " + forged + "\n", "x) S " + forged + " 1"}) {
    SCOPED_TRACE(name);
    Child renamed({QELO_NAMED_PROCESS, name, "pw-play", tone2k5_});
    std::optional<pid_t> child;
    ASSERT_TRUE(waitFor([&] { return (child = descendantNamed(renamed.pid(), "pw-cat", 1)).has_value(); }, 5s));
    auto them = record({call->pid()}, 1000);
    std::cout << "[ level    ] renamed parent: call " << decibels(power(them, 1000)) << " dB, its forged child "
              << decibels(power(them, 2500)) << " dB\n";
    EXPECT_GT(power(them, 1000), 1e-3);
    EXPECT_LT(power(them, 2500), 1e-7);
  }
}

}  // namespace
}  // namespace qelo::e2e
