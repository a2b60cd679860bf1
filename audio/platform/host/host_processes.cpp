// SPDX-License-Identifier: MIT
#include "audio/platform/host/host_processes.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

namespace qelo::platform::host {

namespace {

constexpr std::string_view kDeletedMark = " (deleted)";
// The kernel cuts a process's short name to this many characters.
constexpr size_t kShortNameLength = 15;

std::optional<int32_t> parsePid(std::string_view text) {
  int32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value <= 0) return std::nullopt;
  return value;
}

std::string procPath(int32_t pid, const char* entry) { return "/proc/" + std::to_string(pid) + "/" + entry; }

std::string baseName(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

uint64_t inodeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? uint64_t(st.st_ino) : 0;
}

std::optional<HostProcess> readProcess(int32_t pid) {
  if (pid <= 0) return std::nullopt;
  std::ifstream status(procPath(pid, "status"));
  if (!status) return std::nullopt;
  HostProcess p;
  p.pid = pid;
  std::string line, name;
  while (std::getline(status, line)) {
    if (line.rfind("Name:", 0) == 0) {
      name = line.substr(5);
      name.erase(0, name.find_first_not_of(" \t"));
    } else if (line.rfind("NSpid:", 0) == 0) {
      std::istringstream fields(line.substr(6));
      std::string field;
      while (fields >> field)
        if (auto v = parsePid(field)) p.nsPids.push_back(*v);
    }
  }
  // Kernels without pid namespaces have no NSpid line: one level.
  if (p.nsPids.empty()) p.nsPids.push_back(pid);
  p.pidNamespace = inodeOf(procPath(pid, "ns/pid"));
  char buffer[4096];
  ssize_t n = ::readlink(procPath(pid, "exe").c_str(), buffer, sizeof buffer);
  if (n > 0 && size_t(n) < sizeof buffer) p.binary = baseName(withoutDeletedMark(std::string(buffer, size_t(n))));
  if (p.binary.empty()) p.binary = name;
  return p;
}

std::vector<HostProcess> readAllProcesses() {
  std::vector<HostProcess> out;
  DIR* dir = ::opendir("/proc");
  if (!dir) return out;
  while (dirent* e = ::readdir(dir))
    if (auto pid = parsePid(e->d_name))
      if (auto p = readProcess(*pid)) out.push_back(std::move(*p));
  ::closedir(dir);
  return out;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The "name" of the [Application] group of an instance's info key file.
std::string applicationName(const std::string& keyFile) {
  std::istringstream in(keyFile);
  std::string line;
  bool inApplication = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line[0] == '[')
      inApplication = line == "[Application]";
    else if (inApplication && line.rfind("name=", 0) == 0)
      return line.substr(5);
  }
  return {};
}

std::vector<SandboxInstance> readSandboxes() {
  std::vector<SandboxInstance> out;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || !*runtime) return out;
  const std::string root = std::string(runtime) + "/.flatpak";
  DIR* dir = ::opendir(root.c_str());
  if (!dir) return out;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const std::string folder = root + "/" + e->d_name;
    auto info = nlohmann::json::parse(readFile(folder + "/bwrapinfo.json"), nullptr, false);
    if (!info.is_object() || !info.contains("child-pid") || !info["child-pid"].is_number_integer()) continue;
    SandboxInstance s;
    s.firstPid = info["child-pid"].get<int32_t>();
    if (s.firstPid <= 0) continue;
    s.pidNamespace = inodeOf(procPath(s.firstPid, "ns/pid"));
    if (s.pidNamespace == 0) continue;  // the instance has ended
    s.appId = applicationName(readFile(folder + "/info"));
    out.push_back(std::move(s));
  }
  ::closedir(dir);
  return out;
}

bool binaryMatches(const std::string& actual, const std::string& reported) {
  if (actual == reported) return true;
  // Only the short name could be read: it is the reported name, cut.
  return actual.size() == kShortNameLength && reported.size() > kShortNameLength &&
         reported.compare(0, kShortNameLength, actual) == 0;
}

std::optional<SandboxInstance> sandboxOf(int32_t pid, const ProcessSource& source) {
  auto p = source.one(pid);
  if (!p || p->pidNamespace == 0) return std::nullopt;
  for (auto& s : source.sandboxes())
    if (s.pidNamespace == p->pidNamespace) return s;
  return std::nullopt;
}

}  // namespace

std::string withoutDeletedMark(std::string path) {
  if (path.size() > kDeletedMark.size() &&
      path.compare(path.size() - kDeletedMark.size(), std::string::npos, kDeletedMark.data(), kDeletedMark.size()) == 0)
    path.resize(path.size() - kDeletedMark.size());
  return path;
}

std::optional<int32_t> hostPidOf(const ClientFacts& client, const ProcessSource& source) {
  const auto secPid = client.securityPid && *client.securityPid > 0 ? client.securityPid : std::nullopt;
  const auto appPid = client.processId && *client.processId > 0 ? client.processId : std::nullopt;
  if (!appPid || appPid == secPid) return secPid;
  if (secPid) {
    // A native client in a pid namespace of its own: the socket peer is the
    // process itself, which knows itself by its inner pid.
    auto peer = source.one(*secPid);
    if (peer && peer->nsPids.size() > 1 && peer->nsPids.back() == *appPid) return secPid;
  }
  // Relayed: the pid is the application's own, in whatever namespace it runs.
  std::vector<SandboxInstance> sandboxes;
  if (client.sandboxed) {
    for (auto& s : source.sandboxes())
      if (!client.sandboxAppId || s.appId.empty() || s.appId == *client.sandboxAppId) sandboxes.push_back(s);
    if (sandboxes.empty()) return std::nullopt;
  }
  std::optional<int32_t> found;
  for (const auto& p : source.all()) {
    if (p.nsPids.empty() || p.nsPids.back() != *appPid || p.pid == secPid) continue;
    if (client.binary && !client.binary->empty() && !binaryMatches(p.binary, *client.binary)) continue;
    if (client.sandboxed && std::none_of(sandboxes.begin(), sandboxes.end(),
                                         [&](const SandboxInstance& s) { return s.pidNamespace == p.pidNamespace; }))
      continue;
    if (found) return std::nullopt;  // two candidates: nobody's
    found = p.pid;
  }
  return found;
}

bool sameSandbox(int32_t a, int32_t b, const ProcessSource& source) {
  auto sa = sandboxOf(a, source);
  if (!sa) return false;
  auto pb = source.one(b);
  return pb && pb->pidNamespace == sa->pidNamespace;
}

std::optional<std::string> sandboxAppIdOf(int32_t pid, const ProcessSource& source) {
  auto s = sandboxOf(pid, source);
  if (!s || s->appId.empty()) return std::nullopt;
  return s->appId;
}

ProcessSource procSource() { return ProcessSource{readProcess, readAllProcesses, readSandboxes}; }

}  // namespace qelo::platform::host
