// SPDX-License-Identifier: MIT
#include "transfer.h"

#include "operations.h"
#include "request.h"
#include "target_dir.h"
#include "transfer_conflict.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace qelo::transfer {

namespace {

void writeLine(int fd, std::string_view line) {
  while (!line.empty()) {
    const ssize_t n = ::write(fd, line.data(), line.size());
    if (n <= 0) return;  // nobody to tell; the exit status still says it
    line.remove_prefix(static_cast<std::size_t>(n));
  }
}

// A parent that quits, a closed terminal or Ctrl-C must not stop the
// program between two changes on disk: from the first change on, these
// signals wait until the result line is out, then take their usual effect.
class DeferredSignals {
 public:
  DeferredSignals() {
    sigset_t set;
    ::sigemptyset(&set);
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) ::sigaddset(&set, signal);
    ::sigprocmask(SIG_BLOCK, &set, &saved_);
  }
  ~DeferredSignals() { ::sigprocmask(SIG_SETMASK, &saved_, nullptr); }
  DeferredSignals(const DeferredSignals&) = delete;
  DeferredSignals& operator=(const DeferredSignals&) = delete;

 private:
  sigset_t saved_;
};

void run(const Request& request) {
  const TargetDir target = openTargetDir(request);
  const std::string operation = stringField(request.doc, "operation");
  if (operation == "apply") {
    apply(request.doc, target.dir.get(), target.name);
  } else if (operation == "recover") {
    recover(request.doc, target.dir.get(), target.name);
  } else {
    refuse();
  }
}

// The line a developer gets on standard error with QELO_TRANSFER_DEBUG=1:
// which check refused, by its place in the source.
void debugLine(const std::exception_ptr& failure) {
  const char* debug = std::getenv("QELO_TRANSFER_DEBUG");
  if (!debug || std::strcmp(debug, "1") != 0) return;
  std::string line = "qelo-transfer: ";
  try {
    std::rethrow_exception(failure);
  } catch (const TransferConflict& refusal) {
    const auto& where = refusal.where();
    std::string_view file = where.file_name();
    if (auto slash = file.rfind('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);
    line += "refused by the check at " + std::string(file) + ":" + std::to_string(where.line()) + " in " +
            where.function_name();
  } catch (const std::exception& e) {
    line += std::string("failed: ") + e.what();
  } catch (...) {
    line += "failed";
  }
  writeLine(2, line + "\n");
}

}  // namespace

int transferMain(int in, int out) {
  std::optional<DeferredSignals> deferred;
  bool ok = false;
  std::exception_ptr failure;
  try {
    const Request request = parseRequest(readRequest(in));
    deferred.emplace();  // the walk may create directories
    run(request);
    ok = true;
  } catch (...) {
    // Any failure, refusal or not, is reported the same way.
    failure = std::current_exception();
  }
  if (failure) debugLine(failure);
  writeLine(out, ok ? "{\"ok\":true}\n" : "{\"ok\":false}\n");
  deferred.reset();
  return ok ? 0 : 1;
}

}  // namespace qelo::transfer
