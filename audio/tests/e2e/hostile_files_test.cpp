// SPDX-License-Identifier: MIT
// Files another program of the user can put where qelo-audio looks: a FIFO
// that nobody writes, a link to an endless device, a file far larger than
// any it expects, as a sandbox instance's bwrapinfo.json (read for
// "processes" and whenever a new stream is judged, on the server loop) and as
// the grant marker (made once `them` carries sound). Each time the listing is
// answered, the recording goes on through a stranger's new stream, "stop" is
// answered, memory stays bounded, and nothing is created through a link.

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "audio/tests/e2e/e2e_support.h"

namespace qelo::e2e {
namespace {

namespace fs = std::filesystem;

// Peak resident memory of a process, in KiB; 0 when unreadable.
long peakKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

TEST_F(E2eTest, HostileFilesNeitherStallNorSwellARecording) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  ASSERT_TRUE(runtime);
  const fs::path instance = fs::path(runtime) / ".flatpak" / ("qelo-hostile-" + std::to_string(getpid()));
  const fs::path state = dir_ / "state";
  const fs::path marker = state / "system-audio-granted";
  const fs::path target = dir_ / "target";
  auto fifo = [](const fs::path& path) { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0) << std::strerror(errno); };
  struct Case {
    const char* what;
    std::function<void()> plant;
  };
  const Case cases[] = {
      {"bwrapinfo.json a FIFO", [&] { fifo(instance / "bwrapinfo.json"); }},
      {"bwrapinfo.json a link to /dev/zero", [&] { fs::create_symlink("/dev/zero", instance / "bwrapinfo.json"); }},
      {"bwrapinfo.json of 100 MB",
       [&] {
         std::ofstream(instance / "bwrapinfo.json") << "{\"child-pid\": 1}";
         fs::resize_file(instance / "bwrapinfo.json", 100'000'000);
       }},
      {"the marker a FIFO", [&] { fifo(marker); }},
      {"the marker a dangling link", [&] { fs::create_symlink(target, marker); }},
      {"the marker a link to /dev/zero", [&] { fs::create_symlink("/dev/zero", marker); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ignored;
    fs::remove_all(instance, ignored);
    fs::remove_all(state, ignored);
    fs::remove(target, ignored);
    fs::create_directories(instance);
    fs::create_directories(state);
    c.plant();

    auto call = play(tone1k_);
    AudioProcess p(ProcessOptions{.env = {{"QELO_AUDIO_STATE_DIR", state.string()}}});
    Stream s;
    int id = 0;
    auto listedAll = [&] {
      json entries;
      waitFor(
          [&] {
            auto reply = command(p, s, {{"id", ++id}, {"cmd", "processes"}, {"all", true}});
            if (!reply || (*reply)["ok"] != true) return false;
            entries = (*reply)["processes"];
            return std::any_of(entries.begin(), entries.end(),
                               [&](const json& e) { return e.value("pid", 0) == call->pid(); });
          },
          5s);
      return entries;
    };
    // Every process listed is looked for among the sandbox instances.
    const json before = listedAll();
    ASSERT_TRUE(std::any_of(before.begin(), before.end(), [&](const json& e) { return e["pid"] == call->pid(); }))
        << "the call is not listed: " << before.dump();
    ++id;
    ASSERT_EQ(startOn(p, s, {call->pid()}, id), (json{{"id", id}, {"ok", true}})) << p.stderrSoFar();
    collectFor(p, s, 1000ms);
    // A stream of a stranger appears: judged on the server's loop.
    auto stranger = play(tone2k5_);
    collectFor(p, s, 1500ms);
    const json during = listedAll();
    EXPECT_TRUE(std::any_of(during.begin(), during.end(), [&](const json& e) { return e["pid"] == stranger->pid(); }))
        << during.dump();
    const long peak = peakKiB(p.pid());
    ++id;
    EXPECT_EQ(command(p, s, {{"id", id}, {"cmd", "stop"}}), (json{{"id", id}, {"ok", true}}));
    const auto them = Stream::tail(s.them, 0.5);
    std::cout << "[ hostile  ] " << c.what << ": peak " << peak / 1024 << " MiB, call "
              << 10 * std::log10(std::max(power(them, 1000), 1e-30)) << " dB\n";
    EXPECT_TRUE(carries(them, 1000, 2500));  // the audio still came, the stranger's not
    EXPECT_GT(peak, 0);
    EXPECT_LT(peak, 256 * 1024);
    // A marker in place of whatever held its name; a link's target untouched.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(marker)));
    EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
    EXPECT_EQ(problemsIn(p.stderrSoFar()), "");
  }
  std::error_code ignored;
  fs::remove_all(instance, ignored);
}

}  // namespace
}  // namespace qelo::e2e
