// SPDX-License-Identifier: MIT
// Property reads of the sim's hardware layer.

#include "audio/platform/property_value.h"
#include "audio/platform/sim/sim_state.h"

namespace qelo::platform::sim {

namespace {

// A property's value as the sim would hand it out, or why it would not.
struct Value {
  Status status = kNoError;
  PropertyValue value;
  // Set only on a successful read: the status stays kNoError, yet the data read hands out no
  // bytes.
  bool writesNothing = false;
};

Value fail(Status s) { return Value{s, {}, false}; }

// The value of (object, address) with the state locked; logs 'tfmt' reads when asked to.
Value readLocked(SimState& s, ObjectID object, const PropertyAddress& address, std::span<const std::byte> qualifier,
                 bool logTapFormat) {
  const Selector sel = address.selector;
  // False for a 'tfmt' read on anything but a live tap, so such a read is neither failed by
  // SimOp::readTapFormat nor logged.
  const bool isTapFormat = sel == kTapFormat && s.taps.count(object) != 0;
  Value v;
  // The first matching check decides the status. A failure set with failProperty therefore shows
  // only on a main address of an existing object, and on a tap's format it wins over one set for
  // SimOp::readTapFormat.
  if (!isMainAddress(address)) {
    v = fail(kStatusUnknownProperty);
  } else if (!s.objectExists(object)) {
    v = fail(kStatusUnknownObject);
  } else if (auto f = s.propertyFailures.find({object, sel}); f != s.propertyFailures.end()) {
    v = fail(f->second);
  } else if (isTapFormat && s.operationFailure(SimOp::readTapFormat) != kNoError) {
    v = fail(s.operationFailure(SimOp::readTapFormat));
  } else if (object == kSystemObject) {
    if (sel == kProcessObjectList) {
      std::vector<ObjectID> ids;
      for (const auto& o : s.processObjects) ids.push_back(o.id);
      v.value = objectList(ids);
    } else if (sel == kTranslatePidToProcess) {
      if (auto pid = pidQualifier(qualifier)) {
        // A pid without a process object is no error: the read succeeds with kNoObject. When
        // several objects share a pid, the first in list order is found.
        ObjectID found = kNoObject;
        for (const auto& o : s.processObjects) {
          if (o.pid == *pid) {
            found = o.id;
            break;
          }
        }
        v.value = scalarValue(found);
      } else {
        v = fail(kStatusBadQualifier);
      }
    } else {
      v = fail(kStatusUnknownProperty);
    }
  } else if (const SimProcessObject* p = s.processObject(object)) {
    if (sel == kProcessPid)
      v.value = scalarValue(p->pid);
    else if (sel == kProcessIsRunningInput)
      v.value = scalarValue(uint32_t(p->runningInput ? 1 : 0));
    else
      v = fail(kStatusUnknownProperty);  // 'pbid' is read as a string
  } else if (isTapFormat) {
    v.value = scalarValue(s.tapFormat);
  } else if (auto d = s.devices.find(object); d != s.devices.end() && sel == kDeviceIsAlive) {
    v.value = scalarValue(d->second.alive);
  } else {
    v = fail(kStatusUnknownProperty);
  }
  // An injected failure wins over writesNothing, since a failed read never gets the flag.
  if (v.status == kNoError) v.writesNothing = s.writesNothing.count({object, sel}) != 0;
  // Logged after the value is settled, so the entry carries the status the caller gets, failures
  // included.
  if (isTapFormat && logTapFormat) s.log(SimOp::readTapFormat, object, v.status);
  return v;
}

}  // namespace

// Passes false for logging, so asking for a tap format's size leaves no entry in the call log. It
// ignores writesNothing and reports the full size even where the data read then writes nothing. On
// failure outSize keeps its old value.
Status SimPlatform::getPropertyDataSize(ObjectID object, const PropertyAddress& address,
                                        std::span<const std::byte> qualifier, uint32_t& outSize) {
  std::lock_guard lock(state_->mutex);
  Value v = readLocked(*state_, object, address, qualifier, false);
  if (v.status != kNoError) return v.status;
  outSize = static_cast<uint32_t>(v.value.bytes.size());
  return kNoError;
}

Status SimPlatform::getPropertyData(ObjectID object, const PropertyAddress& address,
                                    std::span<const std::byte> qualifier, uint32_t& ioSize, std::span<std::byte> data) {
  std::lock_guard lock(state_->mutex);
  Value v = readLocked(*state_, object, address, qualifier, true);
  // Cleared before the status is looked at, so a failed read and one that writes nothing both
  // report 0 bytes.
  ioSize = 0;
  if (v.status != kNoError) return v.status;
  if (v.writesNothing) return kNoError;
  return copyValue(v.value, ioSize, data);
}

// Repeats the checks of readLocked in the same order instead of calling it, as strings are not
// held in a Value.
Status SimPlatform::getPropertyString(ObjectID object, const PropertyAddress& address,
                                      std::optional<std::string>& value) {
  std::lock_guard lock(state_->mutex);
  auto& s = *state_;
  // Reset first, so no string from an earlier read survives a failure.
  value.reset();
  if (!isMainAddress(address)) return kStatusUnknownProperty;
  if (!s.objectExists(object)) return kStatusUnknownObject;
  if (auto f = s.propertyFailures.find({object, address.selector}); f != s.propertyFailures.end()) return f->second;
  const SimProcessObject* p = s.processObject(object);
  if (!p || address.selector != kProcessBundleId) return kStatusUnknownProperty;
  // An object without a bundle id and one set to write nothing look the same to the caller:
  // kNoError and no string.
  if (s.writesNothing.count({object, address.selector}) == 0) value = p->bundleId;
  return kNoError;
}

}  // namespace qelo::platform::sim
