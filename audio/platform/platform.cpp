// SPDX-License-Identifier: MIT
#include "audio/platform/platform.h"

#include <cmath>

namespace qelo::platform {

namespace {
// Keeps the process-wide platform in a function-local static and converts sample formats to and
// from the 40-byte stream description. current, install and uninstall share that one pointer
// without a lock; current dereferences it, so install has to run first, and uninstall leaves it
// empty.
std::unique_ptr<Platform>& slot() {
  static std::unique_ptr<Platform> p;
  return p;
}
}  // namespace

Platform& current() { return *slot(); }
void install(std::unique_ptr<Platform> platform) { slot() = std::move(platform); }
std::unique_ptr<Platform> uninstall() { return std::move(slot()); }

StreamDescription AudioFormat::streamDescription() const {
  StreamDescription d;
  d.sampleRate = sampleRate;
  d.formatID = kFormatLinearPCM;
  d.formatFlags =
      (sampleType == SampleType::float32 ? kFlagFloat : kFlagSignedInteger) | (interleaved ? 0 : kFlagNonInterleaved);
  d.bytesPerFrame = bytesPerFrame();
  d.bytesPerPacket = d.bytesPerFrame;
  d.framesPerPacket = 1;
  d.channelsPerFrame = channels;
  d.bitsPerChannel = bytesPerSample() * 8;
  return d;
}

std::optional<AudioFormat> AudioFormat::fromStreamDescription(const StreamDescription& d) {
  if (d.formatID != kFormatLinearPCM) return std::nullopt;
  // Written as !(rate > 0) so that a NaN rate is refused along with zero and negative ones.
  if (!(d.sampleRate > 0) || !std::isfinite(d.sampleRate) || d.channelsPerFrame == 0) return std::nullopt;
  AudioFormat f;
  f.sampleRate = d.sampleRate;
  f.channels = d.channelsPerFrame;
  f.interleaved = (d.formatFlags & kFlagNonInterleaved) == 0;
  if (d.formatFlags & kFlagFloat) {
    if (d.bitsPerChannel != 32) return std::nullopt;
    f.sampleType = SampleType::float32;
  } else if (d.formatFlags & kFlagSignedInteger) {
    if (d.bitsPerChannel == 16)
      f.sampleType = SampleType::int16;
    else if (d.bitsPerChannel == 32)
      f.sampleType = SampleType::int32;
    else
      return std::nullopt;
  } else {
    return std::nullopt;
  }
  // Stereo float32 must state 8 bytes a frame when interleaved but 4 when not, as each plane then
  // carries one channel; padded frames are refused.
  if (d.bytesPerFrame != f.bytesPerFrame()) return std::nullopt;
  return f;
}

}  // namespace qelo::platform
