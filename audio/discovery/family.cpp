// SPDX-License-Identifier: MIT
#include "audio/discovery/family.h"

#include <algorithm>
#include <set>
#include <string>

#include "audio/base/log.h"
#include "audio/settings/settings.h"
#include "audio/discovery/processes.h"
#include "audio/discovery/properties.h"

namespace qelo::discovery {

namespace {

std::vector<std::string> familyBundleIds(const std::vector<int32_t>& pids) {
  std::vector<std::string> ids;
  for (int32_t pid : pids) {
    auto object = processObject(pid);
    // A pid without an audio object adds no bundle id, yet its relatives can still match through
    // the pid tests in belongs.
    if (!object) continue;
    if (auto bundle = readString(*object, platform::kProcessBundleId); bundle && !bundle->empty()) {
      ids.push_back(std::move(*bundle));
    }
  }
  return ids;
}

// The dot keeps the match on a component boundary: "com.a.app" accepts "com.a.app.helper" but
// neither "com.a.application" nor "com.a.app" itself.
bool extendsFamilyBundle(const std::string& bundle, const std::vector<std::string>& family) {
  return std::any_of(family.begin(), family.end(), [&](const std::string& f) {
    return bundle.size() > f.size() && bundle.compare(0, f.size(), f) == 0 && bundle[f.size()] == '.';
  });
}

bool belongs(platform::ObjectID object, int32_t pid, const std::set<int32_t>& requested,
             const std::vector<std::string>& familyBundles) {
  if (requested.count(pid)) return true;
  if (settings::responsiblePid && requested.count(settings::responsiblePid(pid))) return true;
  if (findAncestor(pid, [&](int32_t ancestor) { return requested.count(ancestor) > 0; })) return true;
  if (familyBundles.empty()) return false;
  auto bundle = readString(object, platform::kProcessBundleId);
  return bundle && !bundle->empty() && extendsFamilyBundle(*bundle, familyBundles);
}

std::string listNotation(const std::vector<int32_t>& pids) {
  std::string s = "[";
  for (size_t i = 0; i < pids.size(); ++i) {
    if (i) s += ", ";
    s += std::to_string(pids[i]);
  }
  return s + "]";
}

}  // namespace

std::vector<platform::ObjectID> familyObjects(const std::vector<int32_t>& pids) {
  const std::set<int32_t> requested(pids.begin(), pids.end());
  const auto familyBundles = familyBundleIds(pids);
  const int32_t self = platform::current().ownPid();

  std::vector<platform::ObjectID> result;
  for (platform::ObjectID object :
       readArray<platform::ObjectID>(platform::kSystemObject, platform::kProcessObjectList)) {
    auto pid = readValue<int32_t>(object, platform::kProcessPid, -1);
    if (!pid || *pid <= 0 || *pid == self) continue;
    if (!belongs(object, *pid, requested, familyBundles)) continue;
    if (std::find(result.begin(), result.end(), object) == result.end()) result.push_back(object);
  }
  // Logs only when relatives widened the result beyond the request, as when pid 812 yields two
  // objects.
  if (result.size() > pids.size()) {
    base::log("tap family: " + std::to_string(result.size()) + " audio processes for pids " + listNotation(pids));
  }
  return result;
}

}  // namespace qelo::discovery
