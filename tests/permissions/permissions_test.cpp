// The permission probes against stand-in `osascript` and `open` programs that this test writes into a
// temp folder put first on PATH. Each stand-in records its name and arguments (NUL-separated,
// byte for byte) and answers what the test gave it: standard output, standard error and an
// exit status, chosen by which of the three scripts it was handed.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "permissions/macos.h"
#include "permissions/permissions.h"
#include "support/temp_dir.h"

namespace parlowen::permissions {
namespace {

using macos::kMicrophoneRequestScript;
using macos::kMicrophoneStatusScript;
using macos::kScreenRecordingStatusScript;

// Puts a line feed between lines and none after the last: "a" and "b" give "a\nb", three
// characters. An empty first line would get no separator.
std::string join_lines(std::initializer_list<std::string_view> lines) {
  std::string out;
  for (auto l : lines) {
    if (!out.empty()) out += '\n';
    out += l;
  }
  return out;
}

class Permissions : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(bin());
    if (const char* p = std::getenv("PATH")) old_path_ = p;
    set_path(bin().string() + ":" + old_path_.value_or("/usr/bin:/bin"));
    // The stand-ins on PATH by default.
    stand_in("osascript", true);
    stand_in("open", true);
  }
  // A PATH that was unset is unset again, which is not the same as leaving it empty.
  void TearDown() override {
    if (old_path_) {
      ::setenv("PATH", old_path_->c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
  }

  std::filesystem::path bin() const { return dir / "bin"; }
  static void set_path(const std::string& p) { ::setenv("PATH", p.c_str(), 1); }

  // Writes a stand-in (executable or not) that records its call and gives the canned answer
  // of the script it was handed: mic, screen or request for osascript, open for open.
  void stand_in(const std::string& name, bool executable) {
    const std::string d = dir.path().string();
    std::ofstream f(bin() / name, std::ios::binary | std::ios::trunc);
    // The first run finds no count file, takes 0, and writes count 1 and call-1; the next writes
    // call-2. For osascript, $1 is -e and $2 the script text, so the case picks the answer by the
    // framework call named in it. With one argument to open, $2 is empty and the program's name
    // decides. A missing answer file prints nothing, and a missing status means exit 0. The
    // counter is not locked, so calls must come one after another.
    f << "#!/bin/sh\n"
      << "n=$(cat '" << d << "/count' 2>/dev/null || echo 0); n=$((n+1)); echo $n > '" << d << "/count'\n"
      << "printf '%s\\0' \"$(basename \"$0\")\" \"$@\" > '" << d << "/call-'$n\n"
      << "case \"$(basename \"$0\") $2\" in\n"
      << "  osascript*authorizationStatusForMediaType*) a=mic ;;\n"
      << "  osascript*CGPreflightScreenCaptureAccess*) a=screen ;;\n"
      << "  osascript*requestAccessForMediaType*) a=request ;;\n"
      << "  open*) a=open ;;\n"
      << "  *) a=other ;;\n"
      << "esac\n"
      << "[ -f '" << d << "/'$a.out ] && cat '" << d << "/'$a.out\n"
      << "[ -f '" << d << "/'$a.err ] && cat '" << d << "/'$a.err >&2\n"
      << "exit $(cat '" << d << "/'$a.status 2>/dev/null || echo 0)\n";
    // Closing flushes the text and ends the writing; starting a program whose file is still open
    // for writing can fail as busy.
    f.close();
    ::chmod((bin() / name).c_str(), executable ? 0755 : 0644);
  }

  void answer(const std::string& which, const std::string& out, int status = 0, const std::string& err = "") {
    std::ofstream(dir / (which + ".out"), std::ios::binary | std::ios::trunc) << out;
    std::ofstream(dir / (which + ".err"), std::ios::binary | std::ios::trunc) << err;
    std::ofstream(dir / (which + ".status"), std::ios::trunc) << status;
  }

  // Every recorded call, as the program's name followed by its arguments.
  std::vector<std::vector<std::string>> calls() const {
    std::vector<std::vector<std::string>> out;
    // Records are numbered from 1 without gaps, so the first missing file marks the end.
    for (int i = 1;; ++i) {
      std::ifstream f(dir / ("call-" + std::to_string(i)), std::ios::binary);
      if (!f) break;
      std::ostringstream text;
      text << f.rdbuf();
      const std::string all = text.str();
      std::vector<std::string> fields;
      std::size_t start = 0;
      // A NUL ends a field and does not merely separate two: "open\0x\0" gives open and x, with no
      // empty third field. Empty arguments are kept, and so are the line feeds inside a script.
      for (std::size_t nul; (nul = all.find('\0', start)) != std::string::npos; start = nul + 1) {
        fields.push_back(all.substr(start, nul - start));
      }
      out.push_back(std::move(fields));
    }
    return out;
  }

  test::TempDir dir;
  std::optional<std::string> old_path_;
};

using Call = std::vector<std::string>;

// ---- the scripts ---------------------------------------------------------------------------

TEST(PermissionScripts, AreTheThreeScriptsOfThePartByteForByte) {
  // Statuses 1 and 2 both return denied. There is no plain else, so a number outside 0 to 3
  // returns none of the three words.
  EXPECT_EQ(
      kMicrophoneStatusScript,
      join_lines(
          {R"(use framework "AVFoundation")",
           R"(set authStatus to current application's AVCaptureDevice's authorizationStatusForMediaType:(current application's AVMediaTypeAudio))",
           R"(if authStatus = 0 then)", R"(    return "not_determined")", R"(else if authStatus = 1 then)",
           R"(    return "denied")", R"(else if authStatus = 2 then)", R"(    return "denied")",
           R"(else if authStatus = 3 then)", R"(    return "granted")", R"(end if)"}));
  // The preflight call gives yes or no, so a refusal cannot be told from a question not yet asked;
  // both return not_determined.
  EXPECT_EQ(kScreenRecordingStatusScript,
            join_lines({R"(use framework "CoreGraphics")",
                        R"(set hasAccess to current application's CGPreflightScreenCaptureAccess() as boolean)",
                        R"(if hasAccess then)", R"(    return "granted")", R"(else)", R"(    return "not_determined")",
                        R"(end if)"}));
  // No completion handler is passed, so the script does not report what the user chose.
  EXPECT_EQ(
      kMicrophoneRequestScript,
      join_lines(
          {R"(use framework "AVFoundation")",
           R"(current application's AVCaptureDevice's requestAccessForMediaType:(current application's AVMediaTypeAudio) completionHandler:(missing value))"}));
  // The scripts' exact sizes: lines and characters, no line feed after the last line.
  EXPECT_EQ(kMicrophoneStatusScript.size(), 362u);
  EXPECT_EQ(kScreenRecordingStatusScript.size(), 190u);
  EXPECT_EQ(kMicrophoneRequestScript.size(), 169u);
  // Line feeds stand between lines, so scripts of 11, 7 and 2 lines hold 10, 6 and 1 of them.
  EXPECT_EQ(std::count(kMicrophoneStatusScript.begin(), kMicrophoneStatusScript.end(), '\n'), 10);
  EXPECT_EQ(std::count(kScreenRecordingStatusScript.begin(), kScreenRecordingStatusScript.end(), '\n'), 6);
  EXPECT_EQ(std::count(kMicrophoneRequestScript.begin(), kMicrophoneRequestScript.end(), '\n'), 1);
}

// ---- check_permissions ---------------------------------------------------------------------

TEST_F(Permissions, ProbesRunOsascriptWithEachScriptInTurn) {
  answer("mic", "granted\n");
  answer("screen", "granted\n");
  EXPECT_EQ(macos::check_permissions(), (PermissionStatus{PermissionState::Granted, PermissionState::Granted}));
  // Two separate runs, microphone first. The script must arrive as one argument, line feeds
  // included, directly after -e.
  const auto c = calls();
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0], (Call{"osascript", "-e", std::string(kMicrophoneStatusScript)}));
  EXPECT_EQ(c[1], (Call{"osascript", "-e", std::string(kScreenRecordingStatusScript)}));
}

TEST_F(Permissions, ProbeOutputsAreTrimmedAndComparedExactly) {
  struct Case {
    std::string mic_out;
    std::string screen_out;
    PermissionState mic;
    PermissionState screen;
  };
  using S = PermissionState;
  // Both ends are trimmed, Unicode spaces included, but a line feed inside the text stays and
  // spoils the match. For the screen, anything but granted becomes NotDetermined, even denied.
  // When adding cases, mind that a hex escape swallows following hex digits: "\xA0granted" works
  // because g is not one, while "\xA0denied" would not.
  const std::vector<Case> cases = {
      {"granted\n", "granted\n", S::Granted, S::Granted},
      {"denied\n", "not_determined\n", S::Denied, S::NotDetermined},  // restricted and denied alike
      {"not_determined\n", "not_determined\n", S::NotDetermined, S::NotDetermined},
      {"", "", S::NotDetermined, S::NotDetermined},                    // a status the script does not name
      {"Granted\n", "GRANTED\n", S::NotDetermined, S::NotDetermined},  // letter case matters
      {" \t granted \r\n\n", "\n granted", S::Granted, S::Granted},
      {"\xC2\xA0granted\xE2\x80\x83", "granted\xE3\x80\x80", S::Granted, S::Granted},  // Unicode white space
      {"denied", "denied", S::Denied, S::NotDetermined},  // Screen Recording is never Denied
      {"gran ted", "granted!", S::NotDetermined, S::NotDetermined},
      {"\xFFgranted", "granted\xC3", S::NotDetermined, S::NotDetermined},  // invalid bytes are replaced
      {"granted\ndenied", "granted\ngranted", S::NotDetermined, S::NotDetermined},
  };
  for (const auto& c : cases) {
    answer("mic", c.mic_out);
    answer("screen", c.screen_out);
    EXPECT_EQ(macos::check_permissions(), (PermissionStatus{c.mic, c.screen}))
        << "mic " << testing::PrintToString(c.mic_out) << ", screen " << testing::PrintToString(c.screen_out);
  }
}

TEST_F(Permissions, ExitStatusAndStandardErrorAreNotLookedAt) {
  // The word on standard output decides even when the exit status is 1, so this is Denied and not
  // NotDetermined.
  answer("mic", "denied\n", 1, "execution error: -1743\n");
  answer("screen", "granted\n", 3, "warning\n");
  EXPECT_EQ(macos::check_permissions(), (PermissionStatus{PermissionState::Denied, PermissionState::Granted}));
  // An AppleScript error: nothing on standard output.
  answer("mic", "", 1, "0:28: execution error: Can't find framework (-2700)\n");
  answer("screen", "", 1, "execution error\n");
  EXPECT_EQ(macos::check_permissions(),
            (PermissionStatus{PermissionState::NotDetermined, PermissionState::NotDetermined}));
}

TEST_F(Permissions, OsascriptThatCannotRunGivesNotDeterminedForBoth) {
  answer("mic", "granted\n");
  answer("screen", "granted\n");
  // Not on PATH at all.
  set_path(bin().string());
  std::filesystem::remove(bin() / "osascript");
  EXPECT_EQ(macos::check_permissions(),
            (PermissionStatus{PermissionState::NotDetermined, PermissionState::NotDetermined}));
  // On PATH but not executable.
  stand_in("osascript", false);
  EXPECT_EQ(macos::check_permissions(),
            (PermissionStatus{PermissionState::NotDetermined, PermissionState::NotDetermined}));
  EXPECT_TRUE(calls().empty());
}

// ---- request_permission --------------------------------------------------------------------

TEST_F(Permissions, MicrophoneRequestRunsTheRequestScriptAndAnswersTrue) {
  answer("request", "", 0);
  auto r = macos::request_permission("microphone");
  ASSERT_TRUE(r) << r.error();
  // True says that the command was started, not that the user agreed.
  EXPECT_TRUE(*r);
  EXPECT_EQ(calls(), (std::vector<Call>{{"osascript", "-e", std::string(kMicrophoneRequestScript)}}));

  // Whatever it prints and however it ends.
  answer("request", "false\n", 1, "execution error\n");
  r = macos::request_permission("microphone");
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(*r);
}

TEST_F(Permissions, ScreenRecordingRequestOpensThePrivacySettings) {
  // Opening the settings page counts as success once open has started, so its exit status of 1
  // does not turn the result into an error.
  answer("open", "", 1, "LSOpenURLsWithRole() failed\n");
  auto r = macos::request_permission("screen_recording");
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(*r);
  EXPECT_EQ(
      calls(),
      (std::vector<Call>{{"open", "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture"}}));
}

TEST_F(Permissions, RequestAfterARefusalAnswersTrueAndTheProbeStillSaysDenied) {
  answer("mic", "denied\n");
  answer("screen", "not_determined\n");
  auto r = macos::request_permission("microphone");
  ASSERT_TRUE(r) << r.error();
  // The request does not carry the refusal, so a caller that needs the state has to probe again,
  // as the next line does.
  EXPECT_TRUE(*r);
  EXPECT_EQ(macos::check_permissions().microphone, PermissionState::Denied);
}

TEST_F(Permissions, UnknownPermissionTypesAreRefusedWithoutStartingAnything) {
  // Names are matched exactly: letter case, a hyphen for the underscore and a trailing space each
  // make them unknown.
  for (const std::string type : {"Microphone", "Screen_recording", "screen-recording", "camera", "", "microphone "}) {
    auto r = macos::request_permission(type);
    ASSERT_FALSE(r) << type;
    EXPECT_EQ(r.error().kind(), AppError::Kind::General);
    EXPECT_EQ(r.error().display(), "Unknown permission type: " + type);
  }
  EXPECT_TRUE(calls().empty());
}

TEST_F(Permissions, RequestsThatCannotStartTheirCommandAnswerTheSystemError) {
  set_path(bin().string());
  std::filesystem::remove(bin() / "osascript");
  std::filesystem::remove(bin() / "open");
  auto mic = macos::request_permission("microphone");
  ASSERT_FALSE(mic);
  EXPECT_EQ(mic.error().display(), "Failed to request microphone permission: No such file or directory (os error 2)");
  auto screen = macos::request_permission("screen_recording");
  ASSERT_FALSE(screen);
  EXPECT_EQ(screen.error().display(),
            "Failed to open Screen Recording settings: No such file or directory (os error 2)");

  // The files exist again but lack the execute bit, which changes the system error from 2 to 13.
  stand_in("osascript", false);
  stand_in("open", false);
  mic = macos::request_permission("microphone");
  ASSERT_FALSE(mic);
  EXPECT_EQ(mic.error().display(), "Failed to request microphone permission: Permission denied (os error 13)");
  screen = macos::request_permission("screen_recording");
  ASSERT_FALSE(screen);
  EXPECT_EQ(screen.error().display(), "Failed to open Screen Recording settings: Permission denied (os error 13)");
  EXPECT_TRUE(calls().empty());
}

// ---- what the commands call on this platform ------------------------------------------------

#if !defined(__APPLE__)
TEST_F(Permissions, OnLinuxBothPermissionsAreUnsupportedAndNothingRuns) {
  answer("mic", "granted\n");
  answer("screen", "granted\n");
  EXPECT_EQ(check_permissions(), (PermissionStatus{PermissionState::Unsupported, PermissionState::Unsupported}));
  for (const std::string type : {"microphone", "screen_recording"}) {
    auto r = request_permission(type);
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(*r);
  }
  // The type is still checked here, although a known one answers true without doing anything.
  auto bad = request_permission("Microphone");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "Unknown permission type: Microphone");
  EXPECT_TRUE(calls().empty());
}
#endif

// ---- JSON ----------------------------------------------------------------------------------

TEST(PermissionJson, StatesAreTheirNamesAndTheStatusKeepsItsKeyOrder) {
  using S = PermissionState;
  for (auto [state, text] : {std::pair{S::Granted, "Granted"}, std::pair{S::Denied, "Denied"},
                             std::pair{S::NotDetermined, "NotDetermined"}, std::pair{S::Unsupported, "Unsupported"}}) {
    EXPECT_EQ(name(state), text);
    EXPECT_EQ(to_json(state).dump(), "\"" + std::string(text) + "\"");
  }
  // Key order is part of the comparison, with microphone first. The JSON form takes whatever
  // states it is given, so the second case can hold a Denied screen state that the macOS probe
  // does not produce.
  EXPECT_EQ(to_json(PermissionStatus{S::Granted, S::NotDetermined}).dump(),
            R"({"microphone":"Granted","screen_recording":"NotDetermined"})");
  EXPECT_EQ(to_json(PermissionStatus{S::Unsupported, S::Denied}).dump(),
            R"({"microphone":"Unsupported","screen_recording":"Denied"})");
}

}  // namespace
}  // namespace parlowen::permissions
