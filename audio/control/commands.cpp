// SPDX-License-Identifier: MIT
#include "audio/control/commands.h"

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "audio/settings/settings.h"
#include "audio/discovery/input_processes.h"
#include "audio/dispatch/timer.h"
#include "audio/permissions/permissions.h"
#include "audio/session/session.h"

namespace qelo::control {

int64_t pendingRequests = 0;
double testRequestDelay = 0.0;

namespace {

// The processes a start command names: none (everything the system plays)
// when "pids" is absent or []; otherwise its numbers (fractions cut toward
// zero, booleans as 1 or 0) greater than 0, in order, duplicates kept,
// anything else skipped. A parent that names processes never gets everyone's
// audio: "pids" that yield no usable id (["812"], [0], "812", null) give an
// empty list, which no process matches.
std::optional<std::vector<int64_t>> requestedPids(const Json& command) {
  auto it = command.find("pids");
  if (it == command.end() || (it->is_array() && it->empty())) return std::nullopt;
  std::vector<int64_t> pids;
  if (!it->is_array()) return pids;
  for (const auto& e : *it) {
    int64_t value;
    if (e.is_boolean()) {
      value = e.get<bool>() ? 1 : 0;
    } else if (e.is_number_unsigned()) {
      uint64_t u = e.get<uint64_t>();
      value = u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                             : static_cast<int64_t>(u);
    } else if (e.is_number_integer()) {
      value = e.get<int64_t>();
    } else if (e.is_number_float()) {
      double d = std::trunc(e.get<double>());
      // Beyond 64 bits no process can be meant; saturate instead of overflowing.
      if (!(d > -9.2e18)) d = -9.2e18;
      if (!(d < 9.2e18)) d = 9.2e18;
      value = static_cast<int64_t>(d);
    } else {
      continue;
    }
    if (value > 0) pids.push_back(value);
  }
  return pids;
}

bool micOnlyFlag(const Json& command) {
  auto it = command.find("micOnly");
  if (it == command.end()) return false;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_number()) return it->get<double>() == 1.0;
  return false;
}

void replyWithPermissions(const std::optional<Json>& id) {
  --pendingRequests;
  base::reply(id, permissions::permissions());
}

}  // namespace

void processesCommand(const std::optional<Json>& id, const Json& command) {
  // "all": true (an extension) lists the processes that only play, too.
  const bool all = command.value("all", Json()) == true;
  base::reply(id, Json{{"ok", true}, {"processes", discovery::inputProcesses(all)}});
}

void permissionsCommand(const std::optional<Json>& id, const Json&) { base::reply(id, permissions::permissions()); }

void requestCommand(const std::optional<Json>& id, const Json& command) {
  void (*request)(std::function<void()>) = nullptr;
  if (auto what = command.find("what"); what != command.end() && what->is_string()) {
    if (*what == "microphone") request = permissions::requestMicrophone;
    if (*what == "systemAudio") request = permissions::requestSystemAudio;
  }
  if (!request) {
    base::fail(id, "bad-request");
    return;
  }
  ++pendingRequests;
  // done may run on any thread, even before request returns; the reply is
  // always produced on control, after the current command.
  request([id] {
    if (testRequestDelay > 0) {
      dispatch::after(platform::current().clock(), *settings::control, testRequestDelay,
                      [id] { replyWithPermissions(id); });
    } else {
      settings::control->async([id] { replyWithPermissions(id); });
    }
  });
}

void startCommand(const std::optional<Json>& id, const Json& command) {
  if (session::current) {
    base::fail(id, "already-started");
    return;
  }
  if (pendingRequests > 0 && permissions::microphoneStatus() != "granted") {
    base::fail(id, "permission");
    return;
  }
  // "mic" (an extension) names the source to record instead of the default one.
  std::optional<std::string> mic;
  if (auto it = command.find("mic"); it != command.end()) {
    if (!it->is_string() || it->get_ref<const std::string&>().empty()) {
      base::fail(id, "bad-request");
      return;
    }
    mic = it->get<std::string>();
  }
  // "echoCancel" (an extension): `me` without the echo of `them`. Unlike
  // "micOnly" it takes a boolean only: a parent that asks for it in another
  // form learns so instead of recording with the echo left in.
  bool echoCancel = false;
  if (auto it = command.find("echoCancel"); it != command.end()) {
    if (!it->is_boolean()) {
      base::fail(id, "bad-request");
      return;
    }
    echoCancel = it->get<bool>();
  }
  platform::current().setInputSource(mic);
  auto pids = requestedPids(command);
  auto started = std::make_shared<session::Session>();
  if (auto error = started->start(pids, micOnlyFlag(command), echoCancel)) {
    base::fail(id, *error);
    return;
  }
  session::current = std::move(started);
  base::reply(id, Json{{"ok", true}});
}

void sourcesCommand(const std::optional<Json>& id, const Json&) {
  Json sources = Json::array();
  for (const auto& s : platform::current().inputSources())
    sources.push_back(Json{{"default", s.isDefault}, {"kind", s.kind}, {"name", s.name}});
  base::reply(id, Json{{"ok", true}, {"sources", std::move(sources)}});
}

void stopCommand(const std::optional<Json>& id, const Json&) {
  if (session::current) session::current->stop();
  session::current.reset();
  base::reply(id, Json{{"ok", true}});
}

}  // namespace qelo::control
