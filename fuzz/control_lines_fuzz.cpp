// SPDX-License-Identifier: MIT
// Feeds arbitrary bytes to qelo-audio's standard-input path as the process
// runs it: the line reader, then every line through the dispatcher and the
// commands on the control queue, against the sim platform (processes, a tap
// format, an input device and consent answers, so "start", "request" and the
// rest run their real paths). After the input ends, the running session is
// stopped as at end of input, and the invariants that must hold then are
// checked: no session left, no permission request still counted.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "audio/settings/settings.h"
#include "audio/control/commands.h"
#include "audio/control/dispatcher.h"
#include "audio/control/line_reader.h"
#include "audio/platform/sim/sim_platform.h"
#include "audio/session/session.h"

using namespace qelo;
using platform::AudioFormat;
using platform::SampleType;

namespace {

platform::sim::SimPlatform* installScriptedSim() {
  auto owned = std::make_unique<platform::sim::SimPlatform>();
  auto* sim = owned.get();
  sim->setAudioServer(true);
  sim->setProcessTapsSupported(true);
  sim->setTapFormat(AudioFormat{48000, 2, SampleType::float32, true}.streamDescription());
  sim->setInputFormat(AudioFormat{48000, 1, SampleType::float32, true});
  sim->addProcess(812, 1, "/usr/bin/call", "call");
  sim->addProcess(813, 812, "/usr/bin/call-helper", "call-helper");
  sim->addProcessObject(812, "org.example.call", true);
  sim->addProcessObject(813);
  sim->setMicrophoneRequestAnswer(true);
  sim->setConsentService(true, true);
  sim->setConsentRequestAnswer(true);
  platform::install(std::move(owned));
  return sim;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Frames are not what is under test; they must not flood the terminal. A
  // closed stdout would end the process on the first reply, so it goes to
  // /dev/null instead.
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null < 0 || ::dup2(null, STDOUT_FILENO) < 0) std::abort();
  ::close(null);
  char dir[] = "/tmp/qelo-control-fuzz-XXXXXX";
  if (!::mkdtemp(dir)) std::abort();
  ::setenv("QELO_AUDIO_STATE_DIR", dir, 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int fd = ::memfd_create("control-lines", MFD_CLOEXEC);
  if (fd < 0 || ::write(fd, data, size) != static_cast<ssize_t>(size) || ::lseek(fd, 0, SEEK_SET) != 0) std::abort();

  auto* sim = installScriptedSim();
  settings::initSettings();
  control::readLines(fd, [](const std::string& line) { settings::control->sync([&] { control::handle(line); }); });
  ::close(fd);
  settings::control->sync([] {
    if (session::current) session::current->stop();
    session::current.reset();
  });
  // Permission replies come back through the sim's threads onto control.
  sim->settleCompletions();
  settings::control->sync([] {});
  if (session::current || control::pendingRequests != 0) __builtin_trap();

  settings::control.reset();
  platform::uninstall();
  return 0;
}
