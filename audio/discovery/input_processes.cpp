// SPDX-License-Identifier: MIT
#include "audio/discovery/input_processes.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <string_view>

#include "audio/base/line_text.h"
#include "audio/settings/settings.h"
#include "audio/discovery/processes.h"
#include "audio/discovery/properties.h"

namespace qelo::discovery {

namespace {

// No real window title comes near these. They bound a reply whatever the
// windows are called: one process's titles are copied into the entry of
// every process that inherits them.
constexpr size_t kMaxTitleBytes = 1024;
constexpr size_t kMaxTitlesPerProcess = 16;

// title cut to at most kMaxTitleBytes without splitting a character (an
// ill-formed byte counts as one: the writer makes it U+FFFD).
std::string_view capped(std::string_view title) {
  size_t end = 0;
  while (end < title.size()) {
    const size_t length = base::leadingUtf8Sequence(title.substr(end)).length;
    if (end + length > kMaxTitleBytes) break;
    end += length;
  }
  return title.substr(0, end);
}

// The pointer leads into map, so it is valid only while map lives unchanged; a missing pid and an
// empty list both give null.
const std::vector<std::string>* nonEmptyTitles(const WindowTitleMap& map, int32_t pid) {
  auto it = map.find(pid);
  return it != map.end() && !it->second.empty() ? &it->second : nullptr;
}

// The owner's pid as a 32-bit integer value of a JSON number; absent otherwise.
std::optional<int32_t> ownerPid(const nlohmann::json& value) {
  if (!value.is_number()) return std::nullopt;
  if (value.is_number_float()) {
    double d = value.get<double>();
    // Written as a negated range test so that NaN is rejected too; the cast then truncates, so
    // 12.9 becomes 12.
    if (!(d >= std::numeric_limits<int32_t>::min() && d <= std::numeric_limits<int32_t>::max())) return std::nullopt;
    return static_cast<int32_t>(d);
  }
  // Integers wrap to 32 bits as a C conversion would.
  return static_cast<int32_t>(value.is_number_unsigned() ? static_cast<uint32_t>(value.get<uint64_t>())
                                                         : static_cast<uint32_t>(value.get<int64_t>()));
}

}  // namespace

WindowTitleMap windowTitles() {
  WindowTitleMap map;
  auto list = platform::current().windowList();
  // A list with anything but window descriptions in it is not a window list.
  if (!list || !list->is_array() ||
      !std::all_of(list->begin(), list->end(), [](const nlohmann::json& w) { return w.is_object(); })) {
    return map;
  }
  for (const auto& window : *list) {
    auto owner = window.find("ownerPid");
    auto name = window.find("name");
    if (owner == window.end() || name == window.end()) continue;
    auto pid = ownerPid(*owner);
    if (!pid || !name->is_string()) continue;
    const std::string_view title = capped(name->get_ref<const std::string&>());
    if (title.empty()) continue;
    auto& titles = map[*pid];
    if (titles.size() < kMaxTitlesPerProcess && std::find(titles.begin(), titles.end(), title) == titles.end())
      titles.emplace_back(title);
  }
  return map;
}

std::vector<std::string> titles(int32_t pid, const WindowTitleMap& map) {
  if (auto own = nonEmptyTitles(map, pid)) return *own;
  if (settings::responsiblePid) {
    int32_t responsible = settings::responsiblePid(pid);
    if (responsible >= 2 && responsible != pid) {
      if (auto theirs = nonEmptyTitles(map, responsible)) return *theirs;
    }
  }
  if (auto ancestor = findAncestor(pid, [&](int32_t a) { return nonEmptyTitles(map, a) != nullptr; })) {
    return *nonEmptyTitles(map, *ancestor);
  }
  return {};
}

nlohmann::json inputProcesses(bool all) {
  auto entries = nlohmann::json::array();
  const int32_t self = platform::current().ownPid();
  std::optional<WindowTitleMap> map;  // fetched at most once, and only when needed
  for (platform::ObjectID object :
       readArray<platform::ObjectID>(platform::kSystemObject, platform::kProcessObjectList)) {
    auto running = readValue<uint32_t>(object, platform::kProcessIsRunningInput, 0);
    if (!all && (!running || *running == 0)) continue;
    auto pid = readValue<int32_t>(object, platform::kProcessPid, -1);
    if (!pid || *pid <= 0 || *pid == self) continue;
    if (!map) map = windowTitles();

    std::optional<std::string> bundle = readString(object, platform::kProcessBundleId);
    if (bundle && bundle->empty()) bundle.reset();
    std::string name = executableName(*pid).value_or(bundle.value_or(std::to_string(*pid)));

    entries.push_back({{"pid", *pid},
                       {"name", name},
                       {"bundleId", bundle ? nlohmann::json(*bundle) : nlohmann::json(nullptr)},
                       {"windowTitles", titles(*pid, *map)}});
  }
  return entries;
}

}  // namespace qelo::discovery
