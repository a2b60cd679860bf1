#include "strace_support.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <map>
#include <regex>
#include <sstream>

namespace qelo::transfer::test {

namespace {

const char* const strace = "/usr/bin/strace";
const std::string traced = "openat,write,fsync,fchmod,renameat2,linkat,unlinkat,mkdirat";

std::vector<Call> parseLog(const fs::path& log, const fs::path& tmp) {
    static const std::regex uuid("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}");
    static const std::regex call("^([a-z0-9_]+)\\((.*)\\) += .*$");
    std::vector<Call> calls;
    std::map<std::string, int> seen;
    std::istringstream lines(readFile(log));
    std::string line;
    while (std::getline(lines, line)) {
        std::smatch m;
        if (!std::regex_match(line, m, call)) continue;  // "+++ killed by SIGKILL +++" and the like
        std::string args = m[2].str();
        for (std::size_t at; (at = args.find(tmp.string())) != std::string::npos;) {
            args.replace(at, tmp.string().size(), "<tmp>");
        }
        args = std::regex_replace(args, uuid, "<uuid>");
        Call c{m[1].str(), m[1].str() + "(" + args + ")", 0};
        c.occurrence = ++seen[c.name];
        calls.push_back(std::move(c));
    }
    return calls;
}

}  // namespace

bool changesState(const Call& call) {
    // Every traced call but a plain open changes something.
    if (call.name == "openat") return call.text.find("O_CREAT") != std::string::npos;
    return true;
}

std::vector<Call> traceRun(const std::string& input, const fs::path& tmp) {
    const fs::path log = tmp / "strace.log";
    const auto outcome = runProgram({strace, "-qq", "-o", log.string(), "-e", "trace=" + traced, QELO_TRANSFER_BIN},
                                    input);
    EXPECT_NE(outcome.status, 127) << "strace missing";
    auto calls = parseLog(log, tmp);
    fs::remove(log);
    return calls;
}

std::vector<Call> killAt(const Call& call, const std::string& input, const fs::path& tmp, Outcome& outcome) {
    const fs::path log = tmp / "strace.log";
    outcome = runProgram({strace, "-qq", "-o", log.string(), "-e", "trace=" + traced, "-e",
                          "inject=" + call.name + ":signal=KILL:when=" + std::to_string(call.occurrence),
                          QELO_TRANSFER_BIN},
                         input);
    auto calls = parseLog(log, tmp);
    fs::remove(log);
    return calls;
}

Outcome failAt(const Call& call, const char* error, const std::string& input) {
    return runProgram({strace, "-qq", "-o", "/dev/null", "-e", "trace=" + call.name, "-e",
                       "inject=" + call.name + ":error=" + error + ":when=" + std::to_string(call.occurrence),
                       QELO_TRANSFER_BIN},
                      input);
}

}  // namespace qelo::transfer::test
