// SPDX-License-Identifier: MIT
#pragma once

// The fixture of every test that needs a sound server: the private session
// of scripts/pipewire-session.sh or scripts/pulse-session.sh, which the
// stages of scripts/test.sh start around a test pass.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "audio/tests/support/tones.h"

namespace qelo::testing {

enum class SoundServer { pipewire, pulse };

// Skipped when the session is not there. Each test gets a temporary folder
// of its own, removed afterwards, and in it tones of 1 kHz and 2.5 kHz for
// its players (none when toneSeconds is 0).
class SoundServerTest : public ::testing::Test {
 protected:
  SoundServerTest(SoundServer server, std::string folder, double toneSeconds)
      : server_(server), folder_(std::move(folder)), toneSeconds_(toneSeconds) {}

  void SetUp() override {
    const bool pipewire = server_ == SoundServer::pipewire;
    if (!std::getenv(pipewire ? "QELO_PIPEWIRE_SESSION" : "QELO_PULSE_SESSION"))
      GTEST_SKIP() << "needs scripts/" << (pipewire ? "pipewire" : "pulse") << "-session.sh (scripts/test.sh)";
    dir_ = std::filesystem::temp_directory_path() / (folder_ + "-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    if (toneSeconds_ > 0) {
      tone1k_ = writeTone(dir_ / "1k.wav", 1000, toneSeconds_);
      tone2k5_ = writeTone(dir_ / "2k5.wav", 2500, toneSeconds_);
    }
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  std::filesystem::path dir_;
  std::string tone1k_, tone2k5_;

 private:
  SoundServer server_;
  std::string folder_;
  double toneSeconds_;
};

}  // namespace qelo::testing
