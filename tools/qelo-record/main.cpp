// SPDX-License-Identifier: MIT
// qelo-record: records a call to a WAV file through qelo-audio.

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tools/qelo-record/audio_process.h"
#include "tools/qelo-record/wav_file.h"

namespace qelo::record {
namespace {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

constexpr int kExitOk = 0, kExitFailed = 1, kExitUsage = 2;

const char* kHelp = R"(usage: qelo-record --list
       qelo-record (--pid N | --app NAME | --mic-only) [--out FILE] [--split] [--seconds N]

Records a call: your microphone on the left channel ("me") and the audio the
call application plays on the right channel ("them"), as a 16 kHz 16-bit WAV.

  --list          list the processes that use audio input now (pid, name,
                  window titles) and exit; the call application is among them
  --pid N         record the call application with process id N (and the
                  processes it started)
  --app NAME      record the one listed process whose name or window title
                  contains NAME (case does not matter); several matches are
                  an error that lists them: pick one with --pid
  --mic-only      record the microphone only (the right channel stays silent)
  --out FILE      the WAV file to write (default: call.wav)
  --split         write two mono files instead, FILE's name with -me and -them
                  before the extension (call-me.wav, call-them.wav)
  --seconds N     stop after N seconds (default: until Ctrl-C)
  --audio PATH    the qelo-audio program (default: the one beside qelo-record,
                  else qelo-audio on PATH)
  -h, --help      this text

Recording stops on Ctrl-C (or SIGTERM), after --seconds, or when qelo-audio
ends the session because a source went away. The file is a valid WAV at
every moment, also when the recording is interrupted. While recording, the
elapsed time and a level meter for both channels are shown on the terminal.

Exit status: 0 when the recording was written (also after Ctrl-C or the end
of the session), 1 on an error, 2 on a usage error.
)";

struct Options {
  bool list = false;
  std::optional<long> pid;
  std::optional<std::string> app;
  bool micOnly = false;
  std::string out = "call.wav";
  bool split = false;
  std::optional<double> seconds;
  std::string audio;
};

[[noreturn]] void usageError(const std::string& message) {
  std::fprintf(stderr, "qelo-record: %s\n(run qelo-record --help for the options)\n", message.c_str());
  std::exit(kExitUsage);
}

void error(const std::string& message) { std::fprintf(stderr, "qelo-record: %s\n", message.c_str()); }

Options parse(int argc, char** argv) {
  Options o;
  auto value = [&](int& i) -> std::string {
    if (i + 1 >= argc) usageError(std::string(argv[i]) + " needs a value");
    return argv[++i];
  };
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-h" || a == "--help") {
      std::fputs(kHelp, stdout);
      std::exit(kExitOk);
    } else if (a == "--list") {
      o.list = true;
    } else if (a == "--pid") {
      std::string v = value(i);
      char* end = nullptr;
      long pid = std::strtol(v.c_str(), &end, 10);
      if (v.empty() || *end != '\0' || pid <= 0 || pid > 0x7FFFFFFF)
        usageError("--pid needs a process id, not \"" + v + "\"");
      o.pid = pid;
    } else if (a == "--app") {
      o.app = value(i);
      if (o.app->empty()) usageError("--app needs a name");
    } else if (a == "--mic-only") {
      o.micOnly = true;
    } else if (a == "--out") {
      o.out = value(i);
    } else if (a == "--split") {
      o.split = true;
    } else if (a == "--seconds") {
      std::string v = value(i);
      char* end = nullptr;
      double s = std::strtod(v.c_str(), &end);
      if (v.empty() || *end != '\0' || !(s > 0) || !std::isfinite(s))
        usageError("--seconds needs a positive number, not \"" + v + "\"");
      o.seconds = s;
    } else if (a == "--audio") {
      o.audio = value(i);
    } else {
      usageError("unknown argument \"" + a + "\"");
    }
  }
  int sources = int(o.pid.has_value()) + int(o.app.has_value()) + int(o.micOnly);
  if (!o.list && sources != 1) usageError("say what to record: one of --pid N, --app NAME or --mic-only (or --list)");
  if (o.list && sources != 0) usageError("--list does not record; leave out --pid, --app and --mic-only");
  return o;
}

std::string defaultAudioPath() {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    auto beside = self.parent_path() / "qelo-audio";
    if (access(beside.c_str(), X_OK) == 0) return beside;
  }
  return "qelo-audio";  // a bare name: looked up on PATH
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return s;
}

std::string describe(const Json& p) {
  std::string line = std::to_string(p.value("pid", 0)) + "\t" + p.value("name", std::string());
  std::string titles;
  for (const auto& t : p.value("windowTitles", Json::array())) {
    if (!t.is_string()) continue;
    titles += (titles.empty() ? "" : " | ") + t.get<std::string>();
  }
  if (!titles.empty()) line += "\t" + titles;
  return line;
}

bool matches(const Json& p, const std::string& needle) {
  const std::string n = lower(needle);
  if (lower(p.value("name", std::string())).find(n) != std::string::npos) return true;
  for (const auto& t : p.value("windowTitles", Json::array())) {
    if (t.is_string() && lower(t.get<std::string>()).find(n) != std::string::npos) return true;
  }
  return false;
}

std::string explainStartError(const std::string& code, const Options& o) {
  if (code == "process-not-found")
    return "process " + std::to_string(o.pid.value_or(0)) +
           " plays and records no audio (process-not-found); run qelo-record --list to see the candidates";
  if (code == "permission") return "no permission to record the microphone or the system audio (permission)";
  if (code == "tap-failed")
    return "could not capture the call application's audio (tap-failed); is PipeWire running? (pw-cli info 0)";
  if (code == "microphone-failed")
    return "could not open the microphone (microphone-failed); is PipeWire running and is there an input device? "
           "(pw-cli info 0, wpctl status)";
  // On Linux this is also the answer when no audio server is reachable at all.
  if (code == "unsupported-os")
    return "cannot capture another application's audio here (unsupported-os); it needs a running PipeWire "
           "(pw-cli info 0); --mic-only records the microphone alone";
  return "qelo-audio refused to start (" + code + ")";
}

// Blocks SIGINT and SIGTERM and hands them out as readable events instead,
// so a signal is one more input of the main loop.
int signalDescriptor() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  return signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
}

bool takeSignal(int fd) {
  signalfd_siginfo info;
  bool any = false;
  while (read(fd, &info, sizeof info) == ssize_t(sizeof info)) any = true;
  return any;
}

class Session {
 public:
  Session(AudioProcess& audio, int signals) : audio_(audio), signals_(signals) {}

  // Pumps the output until the reply with this id arrives; audio frames and
  // events that come first are handed to the recording. Absent when the
  // program ends or gives no answer in time, or on a signal (interrupted()).
  std::optional<Json> request(Json command, std::chrono::milliseconds timeout) {
    const int id = ++lastId_;
    command["id"] = id;
    if (!audio_.send(command)) return std::nullopt;
    auto deadline = Clock::now() + timeout;
    for (;;) {
      while (auto frame = audio_.nextFrame()) {
        if (auto reply = handle(*frame); reply && reply->value("id", Json()) == id) return reply;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0 || interrupted_) return std::nullopt;
      if (!wait(int(left.count()))) return std::nullopt;
    }
  }

  // Waits up to ms for output or a signal; false when the output has ended.
  bool wait(int ms) {
    pollfd fds[2] = {{audio_.outputFd(), POLLIN, 0}, {signals_, POLLIN, 0}};
    int n = poll(fds, 2, ms);
    if (n <= 0) return true;
    if (fds[1].revents & POLLIN) interrupted_ = takeSignal(signals_) || interrupted_;
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) return audio_.readAvailable();
    return true;
  }

  // A JSON frame's object (absent for audio frames and bad JSON).
  std::optional<Json> handle(const Frame& frame) {
    if (frame.kind == 1 || frame.kind == 2) {
      if (onAudio) onAudio(frame.kind, frame.payload);
      return std::nullopt;
    }
    if (frame.kind != 0) return std::nullopt;
    Json object = Json::parse(frame.payload, nullptr, false);
    if (!object.is_object()) return std::nullopt;
    if (object.contains("event") && onEvent) onEvent(object);
    return object;
  }

  bool interrupted() const { return interrupted_; }
  void clearInterrupt() { interrupted_ = false; }

  std::function<void(uint8_t, const std::string&)> onAudio;
  std::function<void(const Json&)> onEvent;

 private:
  AudioProcess& audio_;
  int signals_;
  int lastId_ = 0;
  bool interrupted_ = false;
};

// Where the samples go: one stereo file (me left, them right) or two mono ones.
class Sink {
 public:
  bool open(const Options& o, std::string& error) {
    if (!o.split) {
      if (!stereo_.open(o.out, 2, error)) return fail(o.out, error);
      return true;
    }
    std::filesystem::path p(o.out);
    auto named = [&](const char* who) {
      return (p.parent_path() / (p.stem().string() + "-" + who + (p.has_extension() ? p.extension().string() : ".wav")))
          .string();
    };
    if (!me_.open(named("me"), 1, error)) return fail(named("me"), error);
    if (!them_.open(named("them"), 1, error)) return fail(named("them"), error);
    return true;
  }

  // False when a file cannot take more.
  bool add(uint8_t kind, const std::string& payload) {
    std::vector<int16_t> samples(payload.size() / 2);
    std::memcpy(samples.data(), payload.data(), samples.size() * 2);
    if (!stereo_.isOpen()) return (kind == 1 ? me_ : them_).append(samples);
    auto& mine = kind == 1 ? pendingMe_ : pendingThem_;
    mine.insert(mine.end(), samples.begin(), samples.end());
    return writePairs(false);
  }

  // Writes what is left, the shorter channel padded with silence, and closes.
  bool finish() {
    bool ok = !stereo_.isOpen() || writePairs(true);
    stereo_.close();
    me_.close();
    them_.close();
    return ok;
  }

  // Removes the files (a recording that never started).
  void discard() {
    for (WavFile* f : {&stereo_, &me_, &them_}) {
      std::string path = f->path();
      f->close();
      if (!path.empty()) std::filesystem::remove(path);
    }
  }

  std::vector<std::string> paths() const {
    if (stereo_.path().size()) return {stereo_.path()};
    return {me_.path(), them_.path()};
  }
  double seconds() const {
    const WavFile& f = stereo_.isOpen() || stereo_.path().size() ? stereo_ : me_;
    return double(f.dataBytes()) / (2.0 * f.channels() * WavFile::kSampleRate);
  }

 private:
  bool fail(const std::string& path, std::string& error) {
    error = "cannot write " + path + ": " + error;
    discard();
    return false;
  }
  bool writePairs(bool all) {
    size_t n =
        all ? std::max(pendingMe_.size(), pendingThem_.size()) : std::min(pendingMe_.size(), pendingThem_.size());
    if (n == 0) return true;
    pendingMe_.resize(std::max(pendingMe_.size(), n), 0);
    pendingThem_.resize(std::max(pendingThem_.size(), n), 0);
    std::vector<int16_t> frames(2 * n);
    for (size_t i = 0; i < n; ++i) {
      frames[2 * i] = pendingMe_[i];
      frames[2 * i + 1] = pendingThem_[i];
    }
    pendingMe_.erase(pendingMe_.begin(), pendingMe_.begin() + long(n));
    pendingThem_.erase(pendingThem_.begin(), pendingThem_.begin() + long(n));
    return stereo_.append(frames);
  }

  WavFile stereo_, me_, them_;
  std::deque<int16_t> pendingMe_, pendingThem_;
};

// Elapsed time and the two channels' levels on one terminal line.
class Meter {
 public:
  explicit Meter(bool enabled) : enabled_(enabled) {}
  void add(uint8_t kind, const std::string& payload) {
    auto& level = kind == 1 ? me_ : them_;
    for (size_t i = 0; i + 1 < payload.size(); i += 2) {
      int16_t s;
      std::memcpy(&s, payload.data() + i, 2);
      level.sum += double(s) * s;
      ++level.count;
    }
  }
  void show(double elapsed) {
    if (!enabled_) return;
    int total = int(elapsed);
    std::fprintf(stderr, "\r\033[K%02d:%02d  me %s  them %s", total / 60, total % 60, bar(me_).c_str(),
                 bar(them_).c_str());
    std::fflush(stderr);
  }
  void end() {
    if (enabled_) std::fputs("\n", stderr);
  }

 private:
  struct Level {
    double sum = 0;
    size_t count = 0;
    double db = -90;
  };
  // The level of what came since the last call; the previous one when nothing did.
  static std::string bar(Level& level) {
    if (level.count) {
      double rms = std::sqrt(level.sum / double(level.count)) / 32768.0;
      level.db = rms > 0 ? std::max(-90.0, 20 * std::log10(rms)) : -90.0;
      level.sum = 0;
      level.count = 0;
    }
    const double db = level.db;
    const int width = 20;
    int filled = std::clamp(int((db + 60) / 60 * width + 0.5), 0, width);
    char text[64];
    std::snprintf(text, sizeof text, "[%s%s] %4.0f dB", std::string(size_t(filled), '#').c_str(),
                  std::string(size_t(width - filled), ' ').c_str(), db);
    return text;
  }
  bool enabled_;
  Level me_, them_;
};

int run(const Options& o) {
  const int signals = signalDescriptor();
  signal(SIGPIPE, SIG_IGN);
  AudioProcess audio;
  std::string why;
  const std::string audioPath = o.audio.empty() ? defaultAudioPath() : o.audio;
  if (!audio.start(audioPath, why)) {
    error("cannot start " + audioPath + ": " + why + " (use --audio PATH)");
    return kExitFailed;
  }
  Session session(audio, signals);
  using namespace std::chrono_literals;

  std::vector<long> pids;
  if (o.list || o.app) {
    auto reply = session.request({{"cmd", "processes"}}, 15s);
    if (!reply) {
      if (session.interrupted()) return kExitFailed;
      error("qelo-audio gave no list of processes (is " + audioPath + " qelo-audio?)");
      return kExitFailed;
    }
    const Json processes = reply->value("processes", Json::array());
    if (o.list) {
      if (processes.empty()) error("no process is using audio input right now");
      for (const auto& p : processes) std::printf("%s\n", describe(p).c_str());
      return kExitOk;
    }
    std::vector<Json> found;
    for (const auto& p : processes) {
      if (matches(p, *o.app)) found.push_back(p);
    }
    if (found.empty()) {
      error("no process using audio input matches \"" + *o.app + "\"" +
            (processes.empty() ? " (none is using audio input right now)" : "; these are:"));
      for (const auto& p : processes) std::fprintf(stderr, "  %s\n", describe(p).c_str());
      return kExitFailed;
    }
    if (found.size() > 1) {
      error("\"" + *o.app + "\" matches several processes; pick one with --pid:");
      for (const auto& p : found) std::fprintf(stderr, "  %s\n", describe(p).c_str());
      return kExitFailed;
    }
    pids.push_back(found.front().value("pid", 0L));
  } else if (o.pid) {
    pids.push_back(*o.pid);
  }

  Sink sink;
  if (!sink.open(o, why)) {
    error(why);
    return kExitFailed;
  }
  Meter meter(isatty(STDERR_FILENO));
  bool writeFailed = false;
  std::optional<std::string> ended;
  session.onAudio = [&](uint8_t kind, const std::string& payload) {
    meter.add(kind, payload);
    if (!writeFailed && !sink.add(kind, payload)) writeFailed = true;
  };
  session.onEvent = [&](const Json& event) {
    if (event.value("event", "") == "ended") ended = event.value("reason", std::string("unknown"));
  };

  Json start = o.micOnly ? Json{{"cmd", "start"}, {"micOnly", true}} : Json{{"cmd", "start"}, {"pids", pids}};
  auto started = session.request(start, 20s);
  if (!started || !started->value("ok", false)) {
    sink.discard();
    if (started) {
      error(explainStartError(started->value("error", std::string("unknown")), o));
    } else if (!session.interrupted()) {
      error("qelo-audio did not answer the start command");
    }
    return kExitFailed;
  }

  const auto begin = Clock::now();
  bool stopping = false, done = false, lost = false;
  auto stopDeadline = Clock::time_point::max();
  while (!done && !ended) {
    while (auto frame = audio.nextFrame()) {
      auto object = session.handle(*frame);
      // qelo-audio answers "stop" after the session's last audio frames.
      if (object && object->value("id", Json()) == "stop") done = true;
    }
    if (done || ended) break;
    const double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
    meter.show(elapsed);
    if (!stopping && (session.interrupted() || writeFailed || (o.seconds && elapsed >= *o.seconds))) {
      stopping = true;
      session.clearInterrupt();
      stopDeadline = Clock::now() + 10s;
      if (!audio.send({{"id", "stop"}, {"cmd", "stop"}})) lost = true;
    } else if (stopping && (session.interrupted() || Clock::now() > stopDeadline)) {
      break;  // a second Ctrl-C, or no answer: keep what there is
    }
    int wait = 100;
    if (o.seconds && !stopping) wait = std::clamp(int((*o.seconds - elapsed) * 1000) + 1, 1, 100);
    if (lost || !session.wait(wait)) {
      lost = true;
      break;
    }
  }
  meter.end();
  audio.finish(3000);
  bool complete = sink.finish();
  if (writeFailed || !complete) error("could not write all of the recording (disk full, or the file reached 4 GiB)");
  if (ended) error("qelo-audio ended the recording: " + *ended + " (a source went away)");
  if (lost) error("qelo-audio ended unexpectedly; the recording so far is kept");
  for (const auto& p : sink.paths())
    std::fprintf(stderr, "qelo-record: wrote %s (%.1f s)\n", p.c_str(), sink.seconds());
  return writeFailed || !complete || lost ? kExitFailed : kExitOk;
}

}  // namespace
}  // namespace qelo::record

int main(int argc, char** argv) { return qelo::record::run(qelo::record::parse(argc, argv)); }
