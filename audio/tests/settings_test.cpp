// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "audio/settings/settings.h"

using namespace qelo::settings;

namespace {

// Sets or removes one environment variable for the life of the object.
class ScopedEnv {
 public:
  // The name pointer is kept, not copied, so it must outlive the object; the tests pass literals.
  // A missing value unsets the variable while an empty string sets it to empty, and the tests
  // depend on that difference.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) saved_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    // A variable that was absent before goes back to absent, not to empty. Objects in one scope
    // are undone in reverse order, so nested changes to one name unwind to the first value.
    if (saved_)
      ::setenv(name_, saved_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

// Starts with a slash, so it is appended to a home directory that has no trailing one.
const std::string kUnderHome = "/.local/state/qelo-audio/system-audio-granted";

}  // namespace

TEST(GrantMarker, StateDirectoryWinsWheneverTheVariableIsPresent) {
  ScopedEnv home("HOME", "/home/someone");
  {
    ScopedEnv dir("QELO_AUDIO_STATE_DIR", "/var/tmp/qa");
    EXPECT_EQ(computeGrantMarker(), "/var/tmp/qa/system-audio-granted");
  }
  {
    ScopedEnv dir("QELO_AUDIO_STATE_DIR", "/var/tmp/qa/");
    EXPECT_EQ(computeGrantMarker(), "/var/tmp/qa/system-audio-granted");
  }
  {
    ScopedEnv dir("QELO_AUDIO_STATE_DIR", "rel/dir");
    EXPECT_EQ(computeGrantMarker(), "rel/dir/system-audio-granted");
  }
  {
    // Present but empty: the working directory, never the file-system root.
    ScopedEnv dir("QELO_AUDIO_STATE_DIR", "");
    EXPECT_EQ(computeGrantMarker(), "system-audio-granted");
  }
}

TEST(GrantMarker, StateDirectoryWinsOverXdgStateHome) {
  ScopedEnv xdg("XDG_STATE_HOME", "/home/someone/state");
  ScopedEnv dir("QELO_AUDIO_STATE_DIR", "/var/tmp/qa");
  EXPECT_EQ(computeGrantMarker(), "/var/tmp/qa/system-audio-granted");
}

TEST(GrantMarker, ThenUnderAnAbsoluteXdgStateHome) {
  ScopedEnv dir("QELO_AUDIO_STATE_DIR", std::nullopt);
  ScopedEnv home("HOME", "/home/someone");
  const struct {
    std::optional<std::string> xdg;
    std::string marker;
  } cases[] = {
      {"/home/someone/st", "/home/someone/st/qelo-audio/system-audio-granted"},
      {"/home/someone/st/", "/home/someone/st/qelo-audio/system-audio-granted"},
      // Relative or empty is ignored, as if unset.
      {"st", "/home/someone" + kUnderHome},
      {"", "/home/someone" + kUnderHome},
  };
  for (const auto& c : cases) {
    ScopedEnv xdg("XDG_STATE_HOME", c.xdg);
    // Every row holds a string, which is what makes this dereference valid.
    EXPECT_EQ(computeGrantMarker(), c.marker) << *c.xdg;
  }
}

TEST(GrantMarker, OtherwiseUnderTheHomeDirectory) {
  ScopedEnv dir("QELO_AUDIO_STATE_DIR", std::nullopt);
  ScopedEnv xdg("XDG_STATE_HOME", std::nullopt);
  {
    ScopedEnv home("HOME", "/home/someone");
    EXPECT_EQ(computeGrantMarker(), "/home/someone" + kUnderHome);
  }
  {
    ScopedEnv home("HOME", std::nullopt);
    // With HOME unset, the expectation comes from the password entry of the real user id, so the
    // test does not depend on which account runs it.
    const passwd* entry = ::getpwuid(::getuid());
    ASSERT_NE(entry, nullptr);
    std::string expected = entry->pw_dir;
    // A home of "/" becomes empty here, so the expected marker starts with a single slash:
    // "/.local/state/qelo-audio/system-audio-granted".
    if (expected.back() == '/') expected.pop_back();
    EXPECT_EQ(computeGrantMarker(), expected + kUnderHome);
  }
}
