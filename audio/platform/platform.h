// SPDX-License-Identifier: MIT
#pragma once

// The one interface between qelo-audio's logic and the operating system's
// audio, process and window services. The logic is written once against it;
// backends implement it: `pipewire` and `pulse` (the two Linux sound
// servers, on the model in server/), and `sim` for tests.
//
// It keeps the model of an audio hardware layer: objects named by 32-bit ids
// (0 = none, the system object is 1), properties addressed by four-char
// selectors, signed 32-bit status codes (0 = success), create/destroy pairs,
// callbacks run on a serial queue the caller hands over, and listeners that are
// removed by the very registration that added them.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio/dispatch/clock.h"
#include "audio/dispatch/serial_queue.h"

namespace qelo::platform {

using ObjectID = uint32_t;
using Status = int32_t;
using Selector = uint32_t;

constexpr ObjectID kNoObject = 0;
constexpr ObjectID kSystemObject = 1;
constexpr Status kNoError = 0;

// What a backend answers when a call cannot succeed on its own terms; logs
// and tests show the values, which stay as they are. Tests of the sim choose
// their own codes for injected failures.
constexpr Status kStatusUnknownObject = -1;
constexpr Status kStatusUnknownProperty = -2;
constexpr Status kStatusBadSize = -3;
constexpr Status kStatusBadQualifier = -4;
constexpr Status kStatusNoAudioServer = -5;
constexpr Status kStatusUnknownProcID = -6;
constexpr Status kStatusUnknownListener = -7;
constexpr Status kStatusBadArgument = -8;
constexpr Status kStatusDeviceDead = -10;
constexpr Status kStatusStreamRefused = -11;

constexpr uint32_t fourCC(const char (&c)[5]) {
  return uint32_t(uint8_t(c[0])) << 24 | uint32_t(uint8_t(c[1])) << 16 | uint32_t(uint8_t(c[2])) << 8 |
         uint32_t(uint8_t(c[3]));
}

// Property selectors.
constexpr Selector kProcessObjectList = fourCC("prs#");      // system object: array of process object ids
constexpr Selector kTranslatePidToProcess = fourCC("id2p");  // system object, qualifier = 4-byte pid: object id
constexpr Selector kProcessPid = fourCC("ppid");             // process object: int32 pid
constexpr Selector kProcessBundleId = fourCC("pbid");        // process object: string
constexpr Selector kProcessIsRunningInput = fourCC("piri");  // process object: uint32, non-zero = true
constexpr Selector kTapFormat = fourCC("tfmt");              // tap: StreamDescription (40 bytes)
constexpr Selector kDeviceIsAlive = fourCC("livn");          // device: uint32, 0 = dead

constexpr uint32_t kScopeGlobal = fourCC("glob");
constexpr uint32_t kElementMain = 0;

struct PropertyAddress {
  Selector selector = 0;
  uint32_t scope = kScopeGlobal;
  uint32_t element = kElementMain;
  bool operator==(const PropertyAddress&) const = default;
};

// ---------------------------------------------------------------------------
// Formats and buffers

enum class SampleType : uint8_t { int16, int32, float32 };

// A linear PCM stream description as the hardware layer hands it out: 40 bytes,
// a 64-bit sample rate and eight 32-bit fields.
struct StreamDescription {
  double sampleRate = 0;
  uint32_t formatID = 0;
  uint32_t formatFlags = 0;
  uint32_t bytesPerPacket = 0;
  uint32_t framesPerPacket = 0;
  uint32_t bytesPerFrame = 0;
  uint32_t channelsPerFrame = 0;
  uint32_t bitsPerChannel = 0;
  uint32_t reserved = 0;
};
static_assert(sizeof(StreamDescription) == 40);

constexpr uint32_t kFormatLinearPCM = fourCC("qpcm");
// formatFlags bits of our own.
constexpr uint32_t kFlagFloat = 1u << 0;
constexpr uint32_t kFlagSignedInteger = 1u << 1;
constexpr uint32_t kFlagNonInterleaved = 1u << 2;

struct AudioFormat {
  double sampleRate = 0;
  uint32_t channels = 0;
  SampleType sampleType = SampleType::float32;
  bool interleaved = true;

  bool operator==(const AudioFormat&) const = default;

  uint32_t bytesPerSample() const { return sampleType == SampleType::int16 ? 2 : 4; }
  // Bytes of one frame in one buffer: all channels when interleaved, one otherwise.
  uint32_t bytesPerFrame() const { return interleaved ? bytesPerSample() * channels : bytesPerSample(); }
  // The number of buffers (planes) that carry this format.
  uint32_t planeCount() const { return interleaved ? 1 : channels; }

  StreamDescription streamDescription() const;
  // Absent when the description is not linear PCM of a supported sample type,
  // or its rate, channel count or frame size are unusable.
  static std::optional<AudioFormat> fromStreamDescription(const StreamDescription& d);
};

// One buffer of a buffer list: the platform's memory, valid during a callback.
// Read-only: one captured buffer may go to several procs, and nothing here
// plays audio, so no proc is handed memory to fill.
struct AudioBuffer {
  uint32_t numberChannels = 0;
  uint32_t dataByteSize = 0;
  const std::byte* data = nullptr;
};

constexpr uint32_t kTimeStampHostTimeValid = 2;
// The source's timeline moved between the previous buffer and this one (it
// went to another clock, its graph's quantum or rate changed, or cycles were
// lost): the buffer belongs where its own stamp puts it, not right after its
// predecessor, however close to it that is.
constexpr uint32_t kTimeStampTimelineMoved = 1u << 16;

struct AudioTimeStamp {
  uint64_t hostTime = 0;
  uint32_t flags = 0;
};

// A PCM buffer: a view on samples in a given format. planes holds one span
// when the format is interleaved and one per channel otherwise; each covers at
// least frameLength frames. Valid only as long as the memory it views.
struct PcmBuffer {
  AudioFormat format;
  uint32_t frameLength = 0;
  std::vector<std::span<const std::byte>> planes;
};

// ---------------------------------------------------------------------------
// Process taps and aggregate devices

struct TapDescription {
  enum class Kind {
    mixdownOfProcesses,        // the audio of exactly `processes`, mixed to stereo
    globalExcludingProcesses,  // all output but that of `processes`, in stereo
  };
  Kind kind = Kind::mixdownOfProcesses;
  std::vector<ObjectID> processes;
  std::string uuid;  // canonical upper-case text
  std::string name;
  bool isPrivate = false;
  uint32_t muteBehavior = 0;  // 0: the tapped processes stay audible
  // The pids the family of `processes` was found for. Where processes come
  // and go while a tap runs, the platform judges each newcomer against these,
  // their descendants and their sandbox instance.
  std::vector<int32_t> requestedPids;
};

struct AggregateDeviceDescription {
  struct SubTap {
    std::string uid;
    bool driftCompensation = false;
  };
  std::string name;
  std::string uid;
  bool isPrivate = false;
  bool isStacked = false;
  bool tapAutoStart = false;
  std::vector<SubTap> taps;
};

using IOProcID = uint64_t;  // 0 = none

// Runs once per IO cycle of a device on the queue given at registration.
using IOBlock =
    std::function<void(const AudioTimeStamp& now, std::span<const AudioBuffer> input, const AudioTimeStamp& inputTime,
                       std::span<AudioBuffer> output, const AudioTimeStamp& outputTime)>;

// A property listener. Its identity is the registration: removing takes the
// same pointer that adding took.
using ListenerBlock = std::function<void()>;
using Listener = std::shared_ptr<const ListenerBlock>;

// ---------------------------------------------------------------------------
// Input engine (the default audio input)

struct AudioTime {
  uint64_t hostTime = 0;
  bool hostTimeValid = false;
  bool timelineMoved = false;  // as kTimeStampTimelineMoved
};

class InputEngine {
 public:
  using TapBlock = std::function<void(const PcmBuffer& buffer, const AudioTime& time)>;

  virtual ~InputEngine() = default;
  // The input's format on bus 0; a sample rate of 0 or no channel means there
  // is no usable input device.
  virtual AudioFormat inputFormat() = 0;
  // The block runs on a platform thread for every buffer of about bufferSize frames.
  virtual void installTap(uint32_t bufferSize, const AudioFormat& format, TapBlock block) = 0;
  virtual void removeTap() = 0;
  // Absent on success, else a description of the error.
  virtual std::optional<std::string> start() = 0;
  virtual void stop() = 0;
};

using ObserverToken = uint64_t;  // 0 = none

// ---------------------------------------------------------------------------
// Consent service: absent on platforms without one (both functions empty).

struct ConsentService {
  // Result 0: granted, 1: denied, anything else: no answer.
  std::function<int32_t(const std::string& service)> preflight;
  // May show a prompt; completion is called once, on any thread.
  std::function<void(const std::string& service, std::function<void(bool)> completion)> request;
};

// Microphone authorisation values.
constexpr int32_t kAuthorizationNotDetermined = 0;
constexpr int32_t kAuthorizationRestricted = 1;
constexpr int32_t kAuthorizationDenied = 2;
constexpr int32_t kAuthorizationAuthorized = 3;

// ---------------------------------------------------------------------------

// A source that can be recorded as the microphone.
struct InputSource {
  std::string name;
  // "microphone", "monitor" (what a sink plays) or "dummy": only the first is
  // taken as the default input unless the user chose it.
  std::string kind;
  bool isDefault = false;
};

class Platform {
 public:
  virtual ~Platform() = default;

  // Hardware layer: properties. The qualifier is empty unless the selector
  // takes one. getPropertyData fills at most data.size() bytes and sets
  // ioSize to the bytes written.
  virtual Status getPropertyDataSize(ObjectID object, const PropertyAddress& address,
                                     std::span<const std::byte> qualifier, uint32_t& outSize) = 0;
  virtual Status getPropertyData(ObjectID object, const PropertyAddress& address, std::span<const std::byte> qualifier,
                                 uint32_t& ioSize, std::span<std::byte> data) = 0;
  // String-valued properties; value is left absent when the property holds no string.
  virtual Status getPropertyString(ObjectID object, const PropertyAddress& address,
                                   std::optional<std::string>& value) = 0;

  // Hardware layer: taps, aggregate devices, IO procs, listeners.
  virtual Status createProcessTap(const TapDescription& description, ObjectID& outTap) = 0;
  virtual Status destroyProcessTap(ObjectID tap) = 0;
  virtual Status createAggregateDevice(const AggregateDeviceDescription& description, ObjectID& outDevice) = 0;
  virtual Status destroyAggregateDevice(ObjectID device) = 0;
  virtual Status createIOProcID(ObjectID device, dispatch::SerialQueue& queue, IOBlock block, IOProcID& outProcID) = 0;
  virtual Status deviceStart(ObjectID device, IOProcID procID) = 0;
  virtual Status deviceStop(ObjectID device, IOProcID procID) = 0;
  virtual Status destroyIOProcID(ObjectID device, IOProcID procID) = 0;
  virtual Status addPropertyListener(ObjectID object, const PropertyAddress& address, dispatch::SerialQueue& queue,
                                     const Listener& listener) = 0;
  virtual Status removePropertyListener(ObjectID object, const PropertyAddress& address, dispatch::SerialQueue& queue,
                                        const Listener& listener) = 0;

  // Input engine and its configuration-change notice. The handler runs on the
  // thread that posts the notice, for notices about that engine only.
  virtual std::shared_ptr<InputEngine> makeInputEngine() = 0;
  // The input the engines made from now on capture: a source the user named,
  // or none for the system's default input.
  virtual void setInputSource(std::optional<std::string> name) = 0;
  // The sources that setInputSource can name, as the audio server has them
  // now; empty when no server answers, or on a backend that cannot list them.
  virtual std::vector<InputSource> inputSources() { return {}; }
  virtual ObserverToken addConfigurationChangeObserver(const std::shared_ptr<InputEngine>& engine,
                                                       std::function<void()> handler) = 0;
  virtual void removeConfigurationChangeObserver(ObserverToken token) = 0;

  // Capture authorisation (kAuthorization* values; others count as undecided).
  virtual int32_t microphoneAuthorization() = 0;
  virtual void requestMicrophoneAccess(std::function<void(bool granted)> completion) = 0;

  // Looked up once at start; empty functions when there is no such service.
  virtual ConsentService loadConsentService() = 0;

  // Whether process taps exist on this system (the operating-system gate).
  virtual bool processTapsSupported() = 0;

  // Process information.
  // The raw parent id of a process; absent when its record cannot be read.
  virtual std::optional<uint32_t> parentPid(int32_t pid) = 0;
  virtual std::optional<std::string> executablePath(int32_t pid) = 0;
  virtual std::optional<std::string> processName(int32_t pid) = 0;
  virtual int32_t ownPid() = 0;
  // Maps a process to the process responsible for it; empty when absent.
  virtual std::function<int32_t(int32_t)> responsiblePidFunction() = 0;

  // On-screen windows, front to back: an array of objects with "ownerPid"
  // (number) and "name" (string); absent when no window list can be had.
  virtual std::optional<nlohmann::json> windowList() = 0;

  // The host clock: the clock of every buffer's time stamp.
  virtual dispatch::Clock& clock() = 0;
};

// The process-wide platform, installed once at start (or by a test) before
// any other thread uses it.
Platform& current();
void install(std::unique_ptr<Platform> platform);
// Removes the installed platform (tests only; no other thread may use it).
std::unique_ptr<Platform> uninstall();

// The platform the executable was built with.
std::unique_ptr<Platform> makeDefault();

}  // namespace qelo::platform
