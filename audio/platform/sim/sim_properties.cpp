// SPDX-License-Identifier: MIT
// Property reads of the sim's hardware layer.

#include <cstring>

#include "audio/platform/sim/sim_state.h"

namespace qelo::platform::sim {

namespace {

// A property's whole value as the sim would hand it out.
struct Value {
  Status status = kNoError;
  std::vector<std::byte> bytes;
  bool isArray = false;  // of 32-bit elements: a short buffer gets whole elements
  bool writesNothing = false;
};

template <typename T>
std::vector<std::byte> bytesOf(const T& v) {
  std::vector<std::byte> b(sizeof(T));
  std::memcpy(b.data(), &v, sizeof(T));
  return b;
}

Value fail(Status s) { return Value{s, {}, false, false}; }

// The value of (object, address) with the state locked; logs 'tfmt' reads when asked to.
Value readLocked(SimState& s, ObjectID object, const PropertyAddress& address, std::span<const std::byte> qualifier,
                 bool logTapFormat) {
  const Selector sel = address.selector;
  const bool isTapFormat = sel == kTapFormat && s.taps.count(object) != 0;
  Value v;
  if (address.scope != kScopeGlobal || address.element != kElementMain) {
    v = fail(kStatusUnknownProperty);
  } else if (!s.objectExists(object)) {
    v = fail(kStatusUnknownObject);
  } else if (auto f = s.propertyFailures.find({object, sel}); f != s.propertyFailures.end()) {
    v = fail(f->second);
  } else if (isTapFormat && s.operationFailure(SimOp::readTapFormat) != kNoError) {
    v = fail(s.operationFailure(SimOp::readTapFormat));
  } else if (object == kSystemObject) {
    if (sel == kProcessObjectList) {
      v.isArray = true;
      for (const auto& o : s.processObjects) {
        auto b = bytesOf(o.id);
        v.bytes.insert(v.bytes.end(), b.begin(), b.end());
      }
    } else if (sel == kTranslatePidToProcess) {
      if (qualifier.size() != sizeof(int32_t)) {
        v = fail(kStatusBadQualifier);
      } else {
        int32_t pid = 0;
        std::memcpy(&pid, qualifier.data(), sizeof pid);
        ObjectID found = kNoObject;
        for (const auto& o : s.processObjects) {
          if (o.pid == pid) {
            found = o.id;
            break;
          }
        }
        v.bytes = bytesOf(found);
      }
    } else {
      v = fail(kStatusUnknownProperty);
    }
  } else if (const SimProcessObject* p = s.processObject(object)) {
    if (sel == kProcessPid)
      v.bytes = bytesOf(p->pid);
    else if (sel == kProcessIsRunningInput)
      v.bytes = bytesOf(uint32_t(p->runningInput ? 1 : 0));
    else
      v = fail(kStatusUnknownProperty);  // 'pbid' is read as a string
  } else if (isTapFormat) {
    v.bytes = bytesOf(s.tapFormat);
  } else if (auto d = s.devices.find(object); d != s.devices.end() && sel == kDeviceIsAlive) {
    v.bytes = bytesOf(d->second.alive);
  } else {
    v = fail(kStatusUnknownProperty);
  }
  if (v.status == kNoError) v.writesNothing = s.writesNothing.count({object, sel}) != 0;
  if (isTapFormat && logTapFormat) s.log(SimOp::readTapFormat, object, v.status);
  return v;
}

}  // namespace

Status SimPlatform::getPropertyDataSize(ObjectID object, const PropertyAddress& address,
                                        std::span<const std::byte> qualifier, uint32_t& outSize) {
  std::lock_guard lock(state_->mutex);
  Value v = readLocked(*state_, object, address, qualifier, false);
  if (v.status != kNoError) return v.status;
  outSize = static_cast<uint32_t>(v.bytes.size());
  return kNoError;
}

Status SimPlatform::getPropertyData(ObjectID object, const PropertyAddress& address,
                                    std::span<const std::byte> qualifier, uint32_t& ioSize, std::span<std::byte> data) {
  std::lock_guard lock(state_->mutex);
  Value v = readLocked(*state_, object, address, qualifier, true);
  ioSize = 0;
  if (v.status != kNoError) return v.status;
  if (v.writesNothing) return kNoError;
  size_t n = v.bytes.size();
  if (data.size() < n) {
    if (!v.isArray) return kStatusBadSize;
    n = data.size() / sizeof(uint32_t) * sizeof(uint32_t);
  }
  if (n > 0) std::memcpy(data.data(), v.bytes.data(), n);  // an empty span may have no address
  ioSize = static_cast<uint32_t>(n);
  return kNoError;
}

Status SimPlatform::getPropertyString(ObjectID object, const PropertyAddress& address,
                                      std::optional<std::string>& value) {
  std::lock_guard lock(state_->mutex);
  auto& s = *state_;
  value.reset();
  if (address.scope != kScopeGlobal || address.element != kElementMain) return kStatusUnknownProperty;
  if (!s.objectExists(object)) return kStatusUnknownObject;
  if (auto f = s.propertyFailures.find({object, address.selector}); f != s.propertyFailures.end()) return f->second;
  const SimProcessObject* p = s.processObject(object);
  if (!p || address.selector != kProcessBundleId) return kStatusUnknownProperty;
  if (s.writesNothing.count({object, address.selector}) == 0) value = p->bundleId;
  return kNoError;
}

}  // namespace qelo::platform::sim
