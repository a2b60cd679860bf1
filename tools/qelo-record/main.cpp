// SPDX-License-Identifier: MIT
// qelo-record: records a call to a WAV file through qelo-audio.

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <functional>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tools/qelo-record/audio_process.h"
#include "tools/qelo-record/level_meter.h"
#include "tools/qelo-record/options.h"
#include "tools/qelo-record/terminal_text.h"
#include "tools/qelo-record/wav_file.h"

namespace qelo::record {
namespace {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

// Messages name paths, processes and windows that other programs chose.
void error(const std::string& message) { std::fprintf(stderr, "qelo-record: %s\n", printable(message).c_str()); }

// Resolves /proc/self/exe rather than argv[0], which need not hold a path when the program was
// found on PATH. A failure here falls through to the bare name.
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
  // The cast matters: tolower is undefined for most negative values, which non-ASCII bytes have
  // where char is signed. It works byte by byte, so in the C locale a program starts in, only
  // ASCII letters change.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return s;
}

// One line of the listing; a name or title cannot add columns or lines to it.
std::string describe(const Json& p) {
  std::string line = std::to_string(p.value("pid", 0)) + "\t" + printable(p.value("name", std::string()));
  std::string titles;
  for (const auto& t : p.value("windowTitles", Json::array())) {
    if (!t.is_string()) continue;
    titles += (titles.empty() ? "" : " | ") + printable(t.get<std::string>());
  }
  if (!titles.empty()) line += "\t" + titles;
  return line;
}

// True when the needle occurs anywhere in the name or in one title, so "call" matches both call
// and call-helper, and run() then asks for --pid.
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
    return "no microphone to record (microphone-failed): qelo-audio's message above says why; is PipeWire running, "
           "and is there an input device? Choose one with wpctl set-default ID or --mic NAME (wpctl status)";
  // On Linux this is also the answer when no audio server is reachable at all.
  if (code == "unsupported-os")
    return "cannot capture another application's audio here (unsupported-os); it needs a running PipeWire "
           "(pw-cli info 0); --mic-only records the microphone alone";
  return "qelo-audio refused to start (" + code + ")";
}

// Blocks the signals that stop a recording and hands them out as readable
// events instead, so a signal is one more input of the main loop.
int signalDescriptor() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, sig);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  return signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
}

bool takeSignal(int fd) {
  signalfd_siginfo info;
  bool any = false;
  while (read(fd, &info, sizeof info) == ssize_t(sizeof info)) any = true;
  return any;
}

// qelo-audio's messages that only say what it is doing; the rest are warnings.
bool informational(const std::string& line) {
  for (const char* prefix : {"qelo-audio: tap family: ", "qelo-audio: microphone: input configuration changed",
                             "qelo-audio: audio callbacks run with realtime priority"}) {
    if (line.rfind(prefix, 0) == 0) return true;
  }
  return false;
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
      // Buffered frames are handled before the deadline and the signal are looked at, so a reply
      // that has already been read wins over both. Objects with another id are not returned.
      while (auto frame = audio_.nextFrame()) {
        if (auto reply = handle(*frame); reply && reply->value("id", Json()) == id) return reply;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0 || interrupted_) return std::nullopt;
      if (!wait(int(left.count()))) return std::nullopt;
    }
  }

  // Waits up to ms for output, a message or a signal; false when the output has ended.
  bool wait(int ms) {
    pollfd fds[3] = {{audio_.outputFd(), POLLIN, 0}, {signals_, POLLIN, 0}, {audio_.logFd(), POLLIN, 0}};
    int n = poll(fds, audio_.logFd() >= 0 ? 3 : 2, ms);
    if (n <= 0) return true;
    if (fds[1].revents & POLLIN) interrupted_ = takeSignal(signals_) || interrupted_;
    if (fds[2].revents & (POLLIN | POLLHUP | POLLERR)) drainLog();
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) return audio_.readAvailable();
    return true;
  }

  void drainLog() {
    for (const auto& line : audio_.readLog()) {
      if (onLog) onLog(line);
    }
  }

  // A JSON frame's object (absent for audio frames and bad JSON).
  std::optional<Json> handle(const Frame& frame) {
    // Kind 1 is the microphone and 2 the call application, as Sink files them. Until run() sets
    // onAudio, their samples are dropped.
    if (frame.kind == 1 || frame.kind == 2) {
      if (onAudio) onAudio(frame.kind, frame.payload);
      return std::nullopt;
    }
    if (frame.kind != 0) return std::nullopt;
    Json object = Json::parse(frame.payload, nullptr, false);
    if (!object.is_object()) return std::nullopt;
    // Events are reported here and returned as well; callers tell replies apart by id.
    if (object.contains("event") && onEvent) onEvent(object);
    return object;
  }

  // Takes a signal that came meanwhile, for code that does not wait().
  void checkSignals() { interrupted_ = takeSignal(signals_) || interrupted_; }

  bool interrupted() const { return interrupted_; }
  void clearInterrupt() { interrupted_ = false; }

  std::function<void(uint8_t, const std::string&)> onAudio;
  std::function<void(const Json&)> onEvent;
  std::function<void(const std::string&)> onLog;

 private:
  AudioProcess& audio_;
  int signals_;
  int lastId_ = 0;
  bool interrupted_ = false;
};

std::string defaultOutName() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char name[64];
  std::strftime(name, sizeof name, "call-%Y%m%d-%H%M%S.wav", &local);
  return name;
}

// Where the samples go: one stereo file (me left, them right), one mono file
// (the microphone alone) or two mono ones; each channel cut at limit frames.
class Sink {
 public:
  explicit Sink(uint64_t limit) : limit_(limit) {}

  // The files a recording to out writes.
  static std::vector<std::string> plannedPaths(const Options& o, const std::string& out) {
    if (!o.split) return {out};
    std::filesystem::path p(out);
    auto named = [&](const char* who) {
      return (p.parent_path() / (p.stem().string() + "-" + who + (p.has_extension() ? p.extension().string() : ".wav")))
          .string();
    };
    return {named("me"), named("them")};
  }

  // Every file is made before any replaces an existing one, so that a
  // second file that cannot be made leaves the first name as it was.
  bool open(const Options& o, const std::string& out, std::string& error) {
    const auto paths = plannedPaths(o, out);
    mono_ = o.micOnly;
    std::vector<WavFile*> files = {o.micOnly ? &me_ : &stereo_};
    if (o.split) files = {&me_, &them_};
    for (size_t i = 0; i < files.size(); ++i) {
      if (!files[i]->open(paths[i], o.split || o.micOnly ? 1 : 2, o.force, error)) return fail(paths[i], error);
    }
    for (size_t i = 0; i < files.size(); ++i) {
      if (!files[i]->commit(error)) return fail(paths[i], error);
    }
    return true;
  }

  // False when a file cannot take more. Audio before open() is dropped.
  bool add(uint8_t kind, const std::string& payload) {
    if (!stereo_.isOpen() && !me_.isOpen()) return true;
    uint64_t& taken = kind == 1 ? takenMe_ : takenThem_;
    const uint64_t n = std::min<uint64_t>(payload.size() / 2, limit_ - taken);
    taken += n;
    std::vector<int16_t> samples(n);
    // An empty vector's data() may be null, which memcpy must not be given.
    if (n > 0) std::memcpy(samples.data(), payload.data(), n * 2);
    if (mono_) return kind != 1 || me_.append(samples);
    if (!stereo_.isOpen()) return (kind == 1 ? me_ : them_).append(samples);
    auto& mine = kind == 1 ? pendingMe_ : pendingThem_;
    mine.insert(mine.end(), samples.begin(), samples.end());
    return writePairs(false);
  }

  void whenStalled(const WavFile::GiveUp& giveUp) {
    for (WavFile* f : {&stereo_, &me_, &them_}) f->whenStalled(giveUp);
  }

  // Every channel that is written has reached the limit.
  bool full() const { return takenMe_ >= limit_ && (mono_ || takenThem_ >= limit_); }

  // Writes what is left, the shorter channel padded with silence, and closes.
  bool finish() {
    // Must come before close(), as isOpen() tells the stereo mode from the split one. Split files
    // have nothing pending here: add() appends their samples at once.
    bool ok = !stereo_.isOpen() || writePairs(true);
    stereo_.close();
    me_.close();
    them_.close();
    return ok;
  }

  // Removes the files this recording created (one that never started).
  void discard() {
    for (WavFile* f : {&stereo_, &me_, &them_}) f->discard();
  }

  std::vector<std::string> paths() const {
    if (stereo_.path().size()) return {stereo_.path()};
    if (mono_) return {me_.path()};
    return {me_.path(), them_.path()};
  }
  double seconds() const {
    const WavFile& f = stereo_.path().size() ? stereo_ : me_;
    return double(f.dataBytes()) / (2.0 * f.channels() * WavFile::kSampleRate);
  }

 private:
  bool fail(const std::string& path, std::string& error) {
    error = "cannot write " + (path == "-" ? std::string("to standard output") : path) + ": " + error;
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

  const uint64_t limit_;
  bool mono_ = false;
  uint64_t takenMe_ = 0, takenThem_ = 0;
  WavFile stereo_, me_, them_;
  std::deque<int16_t> pendingMe_, pendingThem_;
};

constexpr const char* kNoServer =
    "no audio server answers (is PipeWire running? pw-cli info 0; systemctl --user status pipewire)";

// True when the audio server answers: qelo-audio reports system-audio
// capture as "unsupported" exactly when it reaches none.
bool serverAnswers(Session& session) {
  using namespace std::chrono_literals;
  auto reply = session.request({{"cmd", "permissions"}}, 15s);
  return reply && reply->value("systemAudio", std::string()) != "unsupported";
}

int run(const Options& o) {
  const int signals = signalDescriptor();
  signal(SIGPIPE, SIG_IGN);
  const uint64_t limit = o.seconds ? uint64_t(std::llround(*o.seconds * WavFile::kSampleRate)) : UINT64_MAX;
  const std::string out = o.out.empty() ? defaultOutName() : o.out;
  // An output that will be refused is refused before anything starts; with
  // --force a file is replaced only once the recording has started, so a
  // start that fails leaves it as it was.
  for (const auto& path : o.list ? std::vector<std::string>() : Sink::plannedPaths(o, out)) {
    if (auto why = WavFile::refusal(path, o.force)) {
      error("cannot write " + (path == "-" ? std::string("to standard output") : path) + ": " + *why);
      return kExitFailed;
    }
  }
  AudioProcess audio;
  std::string why;
  const std::string audioPath = o.audio.empty() ? defaultAudioPath() : o.audio;
  if (!audio.start(audioPath, why)) {
    error("cannot start " + audioPath + ": " + why + " (use --audio PATH)");
    return kExitFailed;
  }
  LevelMeter meter(LevelMeter::wanted());
  Session session(audio, signals);
  session.onLog = [&](const std::string& line) {
    if (o.verbose || !informational(line)) meter.message(printable(line));
  };
  using namespace std::chrono_literals;

  std::vector<long> pids;
  if (o.list || o.app) {
    Json command = {{"cmd", "processes"}};
    if (o.list && o.all) command["all"] = true;
    auto reply = session.request(command, 15s);
    if (!reply) {
      if (session.interrupted()) return kExitFailed;
      error("qelo-audio gave no list of processes (is " + audioPath + " qelo-audio?)");
      return kExitFailed;
    }
    const Json processes = reply->value("processes", Json::array());
    if (processes.empty() && !serverAnswers(session)) {
      error(kNoServer);
      return kExitFailed;
    }
    if (o.list) {
      if (processes.empty())
        error(o.all ? "no process is connected to the audio server" : "no process is using audio input right now");
      for (const auto& p : processes) std::printf("%s\n", describe(p).c_str());
      if (o.all) {
        // The sources --mic can name. An older qelo-audio has no "sources".
        auto sources = session.request({{"cmd", "sources"}}, 15s);
        if (!sources) return session.interrupted() ? kExitFailed : kExitOk;
        for (const auto& s : sources->value("sources", Json::array()))
          std::printf("source\t%s\t%s%s\n", printable(s.value("name", std::string())).c_str(),
                      printable(s.value("kind", std::string())).c_str(), s.value("default", false) ? ", default" : "");
      }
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

  Sink sink(limit);
  bool stopping = false, done = false, lost = false, userStop = false, noAnswer = false;
  // A reader of standard output that takes nothing must not keep a stop
  // from ending the program: once one is asked, a stream gets 2 s more.
  sink.whenStalled([&](std::chrono::milliseconds stalled) {
    session.checkSignals();
    return (stopping || session.interrupted()) && stalled >= 2s;
  });
  bool writeFailed = false;
  uint64_t frames = 0;  // of the microphone, for the elapsed time
  std::optional<std::string> ended;
  session.onAudio = [&](uint8_t kind, const std::string& payload) {
    meter.add(kind, payload);
    if (kind == 1) frames += payload.size() / 2;
    if (!writeFailed && !sink.add(kind, payload)) writeFailed = true;
  };
  session.onEvent = [&](const Json& event) {
    if (event.value("event", "") == "ended") ended = event.value("reason", std::string("unknown"));
  };

  Json start = o.micOnly ? Json{{"cmd", "start"}, {"micOnly", true}} : Json{{"cmd", "start"}, {"pids", pids}};
  if (o.mic) start["mic"] = *o.mic;
  if (o.echoCancel) start["echoCancel"] = true;
  auto started = session.request(start, 20s);
  if (!started || !started->value("ok", false)) {
    session.drainLog();
    if (started) {
      error(explainStartError(started->value("error", std::string("unknown")), o));
    } else if (!session.interrupted()) {
      error("qelo-audio did not answer the start command");
    }
    return kExitFailed;
  }

  if (!sink.open(o, out, why)) {
    error(why);
    return kExitFailed;  // qelo-audio stops when its input closes
  }

  auto stopDeadline = Clock::time_point::max();
  while (!done && !(ended && !stopping)) {
    while (auto frame = audio.nextFrame()) {
      auto object = session.handle(*frame);
      // qelo-audio answers "stop" after the session's last audio frames.
      if (object && object->value("id", Json()) == "stop") done = true;
    }
    if (done || (ended && !stopping)) break;
    meter.show(double(frames) / WavFile::kSampleRate);
    if (!stopping && (session.interrupted() || writeFailed || sink.full())) {
      stopping = true;
      userStop = session.interrupted();
      session.clearInterrupt();
      stopDeadline = Clock::now() + 10s;
      if (!audio.send({{"id", "stop"}, {"cmd", "stop"}})) lost = true;
    } else if (stopping && session.interrupted()) {
      break;  // a second Ctrl-C: keep what there is
    } else if (stopping && Clock::now() > stopDeadline) {
      noAnswer = true;
      break;
    }
    if (lost || !session.wait(100)) {
      lost = !stopping || !sink.full();
      break;
    }
  }
  meter.end();
  audio.finish(3000);
  for (int i = 0; i < 100 && audio.logFd() >= 0; ++i) session.drainLog();
  const bool complete = sink.finish();
  const bool reachedEnd = o.seconds && sink.full();
  if (writeFailed || !complete)
    error(o.out == "-" ? "could not write all of the recording to standard output"
                       : "could not write all of the recording (disk full, or the file reached 4 GiB)");
  if (ended && !reachedEnd && !userStop)
    error("the recording ended early: qelo-audio ended the session (" + *ended + ": a source went away)");
  if (lost && !reachedEnd) error("qelo-audio ended unexpectedly; the recording so far is kept");
  if (noAnswer && !reachedEnd) error("qelo-audio did not answer the stop command; the recording so far is kept");
  for (const auto& p : sink.paths())
    std::fprintf(stderr, "qelo-record: wrote %s (%.3f s)\n", p == "-" ? "standard output" : printable(p).c_str(),
                 sink.seconds());
  if (writeFailed || !complete) return kExitFailed;
  return reachedEnd || userStop ? kExitOk : kExitFailed;
}

}  // namespace
}  // namespace qelo::record

int main(int argc, char** argv) { return qelo::record::run(qelo::record::parse(argc, argv)); }
