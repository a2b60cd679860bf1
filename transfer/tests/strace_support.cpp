// SPDX-License-Identifier: MIT
#include "strace_support.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <map>
#include <regex>
#include <sstream>

namespace qelo::transfer::test {

namespace {

// Runs the transfer program under strace and turns the log into a list of calls that tests can
// search. A test typically traces a dry run, picks a call by its name and subject, and passes that
// call's occurrence number back to strace to fail, delay or kill the same call in a second run.
// This works because paths and random names are normalised and because both runs make their calls
// in the same order.
const char* const strace = "/usr/bin/strace";
// Calls outside this list do not reach the log, so traceRun cannot offer them for injection.
const std::string traced = "openat,openat2,write,fsync,fchmod,renameat2,linkat,unlinkat,mkdirat";

std::vector<Call> parseLog(const fs::path& log, const fs::path& tmp) {
  static const std::regex uuid("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}");
  static const std::regex pipe("pipe:\\[\\d+\\]");
  static const std::regex call("^([a-z0-9_]+)\\((.*)\\) += .*$");
  const std::string prefix = tmp.string() + "/";
  std::vector<Call> calls;
  std::map<std::string, int> seen;
  std::istringstream lines(readFile(log));
  std::string line;
  while (std::getline(lines, line)) {
    std::smatch m;
    if (!std::regex_match(line, m, call)) continue;  // "+++ killed by SIGKILL +++" and the like
    std::string args = m[2].str();
    // Searches from the start again after every cut, because a rename or link carries the prefix
    // more than once. The prefix ends in a slash, so what remains is relative, such as
    // "root/t.txt".
    for (std::size_t at; (at = args.find(prefix)) != std::string::npos;) args.erase(at, prefix.size());
    args = std::regex_replace(args, uuid, "UUID");
    args = std::regex_replace(args, pipe, "pipe");
    Call c{m[1].str(), m[1].str() + "(" + args + ")", 0};
    // Counted per name: the third fsync gets 3 even if writes lie in between, which is how strace
    // counts for "when=".
    c.occurrence = ++seen[c.name];
    calls.push_back(std::move(c));
  }
  return calls;
}

// Ends before the program's path, so callers can still add options; strace takes whatever follows
// the program as its arguments.
std::vector<std::string> tracedCommand(const fs::path& log) {
  // -y prints the path behind every descriptor, which names what each
  // write and fsync acts on.
  return {strace, "-qq", "-y", "-o", log.string(), "-e", "trace=" + traced};
}

}  // namespace

bool changesState(const Call& call) {
  if (call.name == "openat") return call.text.find("O_CREAT") != std::string::npos;
  return call.name != "openat2";
}

// Calls that take directory and name pairs are read pair by pair: renameat2(5<root>, "a", 5<root>,
// "b", ...) gives "root/a -> root/b". The others, such as write and fsync, are named by their
// first descriptor.
std::string subject(const Call& call) {
  static const std::regex descriptor("^[a-z0-9_]+\\((\\d+)<([^>]*)>");
  static const std::regex placed("(?:\\d+<([^>]*)>|AT_FDCWD), \"([^\"]*)\"");
  std::smatch m;
  if (call.name.ends_with("at") || call.name.ends_with("at2")) {
    std::string names;
    for (auto it = std::sregex_iterator(call.text.begin(), call.text.end(), placed); it != std::sregex_iterator();
         ++it) {
      if (!names.empty()) names += " -> ";
      names += (*it)[1].matched ? (*it)[1].str() + "/" + (*it)[2].str() : (*it)[2].str();
    }
    return names;
  }
  if (!std::regex_search(call.text, m, descriptor)) return "?";
  return m[1].str() == "1" ? "stdout" : m[2].str();
}

std::vector<Call> traceRun(const std::string& input, const fs::path& tmp) {
  const fs::path log = tmp / "strace.log";
  auto command = tracedCommand(log);
  command.push_back(QELO_TRANSFER_BIN);
  const auto outcome = runProgram(command, input);
  // runProgram's child exits with 127 when it cannot execute strace.
  EXPECT_NE(outcome.status, 127) << "strace missing";
  auto calls = parseLog(log, tmp);
  fs::remove(log);
  return calls;
}

std::string injectAt(const Call& call, const std::string& action) {
  return call.name + ":" + action + ":when=" + std::to_string(call.occurrence);
}

std::vector<Call> killAt(const Call& call, const std::string& input, const fs::path& tmp, Outcome& outcome) {
  const fs::path log = tmp / "strace.log";
  auto command = tracedCommand(log);
  command.insert(command.end(), {"-e", "inject=" + injectAt(call, "signal=KILL"), QELO_TRANSFER_BIN});
  outcome = runProgram(command, input);
  auto calls = parseLog(log, tmp);
  fs::remove(log);
  return calls;
}

Outcome runInjected(const std::string& input, const std::vector<std::string>& injections) {
  std::vector<std::string> command = {strace, "-qq", "-o", "/dev/null"};
  for (const auto& injection : injections) command.insert(command.end(), {"-e", "inject=" + injection});
  command.push_back(QELO_TRANSFER_BIN);
  return runProgram(command, input);
}

}  // namespace qelo::transfer::test
