// SPDX-License-Identifier: MIT
#include "tools/qelo-record/options.h"

#include <getopt.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "tools/qelo-record/terminal_text.h"

namespace qelo::record {

namespace {

// Turns the command line into an Options value or ends the process. parse lets getopt_long walk
// argv and checks each value as its option comes by, but checks combinations only after the loop,
// so the order of the options does not matter to them. A failed check goes through usageError,
// which does not return, so an Options that reaches the caller has passed them all. --help and
// --version exit inside the loop: a mistake further along the line is then not reported, while one
// getopt_long meets earlier ends the run first.
const char* kHelp = R"(usage: qelo-record -l|--list [--all]
       qelo-record (-p N | -a NAME | --mic-only) [-o FILE] [--force] [--split]
                   [-s SECONDS] [--mic NAME] [--echo-cancel] [--audio PATH]
                   [--verbose]

Records a call: your microphone on the left channel ("me") and the audio the
call application plays on the right channel ("them"), as a 16 kHz 16-bit WAV.

  -l, --list         list the processes that use audio input now (pid, name,
                     window titles) and exit; the call application is among
                     them
      --all          with --list: every process connected to the audio
                     server, also those that only play, then the sources
                     --mic can name ("source", name, kind)
  -p, --pid=N        record the call application with process id N (and the
                     processes it started)
  -a, --app=NAME     record the one listed process whose name or window title
                     contains NAME (case does not matter); several matches are
                     an error that lists them: pick one with --pid
      --mic-only     record the microphone only, into a mono file
      --mic=NAME     record this source (its node name, as --list --all
                     shows it) instead of the default one
      --echo-cancel  remove the call's audio from the microphone channel, as
                     it reaches the microphone from loudspeakers, so that the
                     left channel carries only you (changes nothing on a
                     headset; with --mic-only there is nothing to remove)
  -o, --out=FILE     the WAV file to write; - writes it to standard output
                     (default: call-YYYYmmdd-HHMMSS.wav, the time of the start)
      --force        replace FILE when it exists (else that is an error)
      --split        write two mono files instead, FILE's name with -me and
                     -them before the extension (call-...-me.wav, ...-them.wav)
  -s, --seconds=N    record exactly N seconds of audio, then stop (default:
                     until Ctrl-C)
      --audio=PATH   the qelo-audio program (default: the one beside
                     qelo-record, else qelo-audio on PATH)
      --verbose      also show qelo-audio's informational messages
  -h, --help         this text
  -V, --version      the version

Recording stops on Ctrl-C, SIGTERM or SIGHUP, after --seconds, or when
qelo-audio ends the session because a source went away. The file is a valid
WAV at every moment, also when the recording is interrupted. While recording
on a terminal, the elapsed time and a level meter for both channels are shown.

Exit status: 0 when the recording ran to its end (--seconds) or until you
stopped it, 1 on an error or when the session ended early (a source went
away), 2 on a usage error.
)";

// Messages quote arguments, which may be file names another program chose.
[[noreturn]] void usageError(const std::string& message) {
  if (!message.empty()) std::fprintf(stderr, "qelo-record: %s\n", printable(message).c_str());
  std::fprintf(stderr, "Run qelo-record --help for the options.\n");
  std::exit(kExitUsage);
}

// Codes for options without a short form. They start at 256, above any character, so they cannot
// collide with the letters getopt_long returns for the others.
enum LongOnly { kAll = 256, kMicOnly, kMic, kEchoCancel, kForce, kSplit, kAudio, kVerbose };

}  // namespace

// Meant for one call per process: getopt_long keeps its position in the global optind, so a second
// call would go on from where the first stopped. The argv passed in is changed, too.
Options parse(int argc, char** argv) {
  // With a null flag field, getopt_long returns the last field, so --pid and -p arrive at the same
  // case. The all-zero entry ends the table.
  static const option longOptions[] = {
      {"list", no_argument, nullptr, 'l'},
      {"all", no_argument, nullptr, kAll},
      {"pid", required_argument, nullptr, 'p'},
      {"app", required_argument, nullptr, 'a'},
      {"mic-only", no_argument, nullptr, kMicOnly},
      {"mic", required_argument, nullptr, kMic},
      {"echo-cancel", no_argument, nullptr, kEchoCancel},
      {"out", required_argument, nullptr, 'o'},
      {"force", no_argument, nullptr, kForce},
      {"split", no_argument, nullptr, kSplit},
      {"seconds", required_argument, nullptr, 's'},
      {"audio", required_argument, nullptr, kAudio},
      {"verbose", no_argument, nullptr, kVerbose},
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, 'V'},
      {nullptr, 0, nullptr, 0},
  };
  // getopt_long's own messages name the program as it was called.
  argv[0] = const_cast<char*>("qelo-record");
  Options o;
  // A colon marks a short option that takes a value; keep this string in step with the table. Long
  // names may be shortened while unambiguous (--sec=3), so a new name can make a prefix that
  // worked ambiguous.
  for (int c; (c = getopt_long(argc, argv, "lp:a:o:s:hV", longOptions, nullptr)) != -1;) {
    // optarg is null for an option without a value, and a std::string must not be built from null.
    const std::string v = optarg ? optarg : "";
    switch (c) {
      case 'l':
        o.list = true;
        break;
      case kAll:
        o.all = true;
        break;
      case 'p': {
        char* end = nullptr;
        // strtol stops at the first character it cannot use: "12x" gives 12 with end at the x,
        // which the check on *end refuses.
        long pid = std::strtol(v.c_str(), &end, 10);
        if (v.empty() || *end != '\0' || pid <= 0 || pid > 0x7FFFFFFF)
          usageError("--pid needs a process id, not \"" + v + "\"");
        o.pid = pid;
        break;
      }
      case 'a':
        if (v.empty()) usageError("--app needs a name");
        o.app = v;
        break;
      case kMicOnly:
        o.micOnly = true;
        break;
      case kMic:
        if (v.empty()) usageError("--mic needs a source's name (pw-cli ls Node)");
        o.mic = v;
        break;
      case kEchoCancel:
        o.echoCancel = true;
        break;
      case 'o':
        if (v.empty()) usageError("--out needs a file name (or - for standard output)");
        o.out = v;
        break;
      case kForce:
        o.force = true;
        break;
      case kSplit:
        o.split = true;
        break;
      case 's': {
        char* end = nullptr;
        // strtod also accepts "nan" and "inf". NaN fails every comparison, so !(s > 0) catches it
        // where s <= 0 would not. At the upper bound, 1e7 s at 16 kHz is 1.6e11 samples, well
        // within the integers a double holds exactly.
        double s = std::strtod(v.c_str(), &end);
        // The bound keeps the sample count exact; a WAV file ends long before it.
        if (v.empty() || *end != '\0' || !(s > 0) || !std::isfinite(s) || s > 1e7)
          usageError("--seconds needs a positive number, not \"" + v + "\"");
        o.seconds = s;
        break;
      }
      case kAudio:
        o.audio = v;
        break;
      case kVerbose:
        o.verbose = true;
        break;
      case 'h':
        std::fputs(kHelp, stdout);
        std::exit(kExitOk);
      case 'V':
        std::printf("qelo-record %s\n", QELO_VERSION);
        std::exit(kExitOk);
      // getopt_long returns '?' for an unknown option, a missing value or an ambiguous prefix.
      default:
        usageError("");  // getopt_long has said what was wrong
    }
  }
  // GNU getopt_long moves plain words behind the options, so in "--mic-only stray -s 3" the -s is
  // still read and stray is left at optind.
  if (optind < argc) usageError("unexpected argument \"" + std::string(argv[optind]) + "\"");
  // Repeating --pid just overwrites the value, but "-p 3 -a call" fills two fields and counts 2.
  const int sources = int(o.pid.has_value()) + int(o.app.has_value()) + int(o.micOnly);
  // --out, --force, --split, --seconds, --audio and --verbose are accepted with --list; the test
  // of failures passes --out with it and expects status 1, not a usage error.
  if (o.list) {
    if (sources != 0 || o.mic || o.echoCancel)
      usageError("--list does not record; leave out --pid, --app, --mic-only, --mic and --echo-cancel");
  } else {
    if (o.all) usageError("--all goes with --list");
    // Past this check, exactly one of pid, app and micOnly is set whenever list is false.
    if (sources != 1) usageError("say what to record: one of --pid N, --app NAME or --mic-only (or --list)");
    if (o.split && o.micOnly) usageError("--mic-only writes one mono file already; leave out --split");
    if (o.split && o.out == "-") usageError("--split writes two files; it cannot go to standard output");
  }
  return o;
}

}  // namespace qelo::record
