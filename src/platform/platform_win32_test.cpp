// The platform layer on Windows: what platform_test.cpp cannot say for both
// systems. Runs under Wine on the build machine.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// windows.h first: these depend on it.
#include <dpapi.h>
#include <shellapi.h>
#include <wincrypt.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/platform_test_system.h"
#include "test_support.h"

namespace platform {

std::string test_system::missing_text(Missing what) {
  DWORD code = what == Missing::file ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
  wchar_t buffer[512] = {};
  DWORD length = ::FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
                                  0, buffer, 512, nullptr);
  std::wstring text(buffer, length);
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' '))
    text.pop_back();
  return path_to_utf8(text);
}

namespace {

using testing_support::built_program;
using testing_support::process_running;
using testing_support::read_file;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::wait_until;
using testing_support::write_file;

const std::filesystem::path PROBE = built_program("platform_probe_child");
const std::string KEY_DESCRIPTION = "Qalvo Tally Agent API key";

std::string utf8(const std::filesystem::path& path) {
  return path_to_utf8(path);
}

class Handle {
 public:
  explicit Handle(HANDLE handle) : handle_(handle) {}
  ~Handle() { close(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  bool valid() const { return handle_ && handle_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return handle_; }
  void close() {
    if (valid()) ::CloseHandle(handle_);
    handle_ = nullptr;
  }

 private:
  HANDLE handle_;
};

HANDLE open_file(const std::filesystem::path& path, DWORD access, DWORD sharing) {
  return ::CreateFileW(path.c_str(), access, sharing, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

const DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

TEST(PlatformWin32, AppdataFallsBackToTheProfile) {
  struct Case {
    std::optional<std::string> appdata, profile;
    std::string expected;  // "" for the profile folder of the account
  };
  const std::vector<Case> cases = {
      {"C:\\Users\\Zoë\\AppData\\Roaming", "C:\\Users\\Zoë", "C:\\Users\\Zoë\\AppData\\Roaming"},
      {"", "C:\\Users\\Ñandú", "C:\\Users\\Ñandú"},
      {std::nullopt, "C:\\Users\\Ñandú", "C:\\Users\\Ñandú"},
      {std::nullopt, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    ScopedEnv env;
    env.set("APPDATA", c.appdata);
    env.set("USERPROFILE", c.profile);
    std::filesystem::path base = appdata_base();
    if (c.expected.empty()) {
      EXPECT_TRUE(base.is_absolute()) << utf8(base);
      EXPECT_TRUE(std::filesystem::is_directory(base)) << utf8(base);
    } else {
      EXPECT_EQ(utf8(base), c.expected);
    }
  }
}

TEST(PlatformWin32, CommandLineIsSplitBackByWindows) {
  const std::vector<std::string> args = {
      "--ui",        "", "two words", "\"", "end\\", "end space\\", "\\\\server\\share\\", "x\\\\\"y",
      "ünï \"名前\""};
  const std::string program = "C:\\Program Files\\Qalvo\\QalvoTallyAgent.exe";
  std::wstring line = path_from_utf8(detail::windows_command_line(program, args)).native();
  int count = 0;
  wchar_t** split = ::CommandLineToArgvW(line.c_str(), &count);
  ASSERT_NE(split, nullptr);
  std::vector<std::string> seen;
  for (int i = 0; i < count; ++i) seen.push_back(path_to_utf8(split[i]));
  ::LocalFree(split);
  std::vector<std::string> expected = {program};
  expected.insert(expected.end(), args.begin(), args.end());
  EXPECT_EQ(seen, expected);
}

TEST(PlatformWin32, DataProtectionRoundTrip) {
  const DataProtection* facility = data_protection();
  ASSERT_NE(facility, nullptr);
  for (const std::string& key : {std::string("qk_live_0123456789abcdef"),
                                 std::string("Zoë-ключ-鍵-🔑 with blanks"), std::string("nul\0inside", 10)}) {
    std::string error;
    std::optional<std::string> blob = facility->protect(key, KEY_DESCRIPTION, &error);
    ASSERT_TRUE(blob) << error;
    EXPECT_EQ(blob->find(key), std::string::npos) << "the key shows in its blob";
    std::optional<std::string> opened = facility->unprotect(*blob, &error);
    ASSERT_TRUE(opened) << error;
    EXPECT_EQ(*opened, key);

    // The description travels in the blob.
    DATA_BLOB in{static_cast<DWORD>(blob->size()), reinterpret_cast<BYTE*>(blob->data())};
    DATA_BLOB out{0, nullptr};
    wchar_t* description = nullptr;
    ASSERT_TRUE(::CryptUnprotectData(&in, &description, nullptr, nullptr, nullptr, 0, &out));
    EXPECT_EQ(path_to_utf8(description), KEY_DESCRIPTION);
    ::LocalFree(description);
    ::LocalFree(out.pbData);
  }
}

// A blob made elsewhere (another user, another machine: here, one sealed
// with a secret we do not give) or damaged on the way must not open, and the
// reason must be there for the note the clerk reads.
TEST(PlatformWin32, ForeignOrDamagedBlobDoesNotOpen) {
  const DataProtection* facility = data_protection();
  ASSERT_NE(facility, nullptr);
  std::string error;
  const std::string blob = facility->protect("qk_live_secret", KEY_DESCRIPTION, &error).value();

  std::string entropy_secret = "another user's secret";
  std::string key = "qk_live_secret";
  DATA_BLOB in{static_cast<DWORD>(key.size()), reinterpret_cast<BYTE*>(key.data())};
  DATA_BLOB entropy{static_cast<DWORD>(entropy_secret.size()),
                    reinterpret_cast<BYTE*>(entropy_secret.data())};
  DATA_BLOB sealed{0, nullptr};
  ASSERT_TRUE(::CryptProtectData(&in, L"other", &entropy, nullptr, nullptr, 0, &sealed));
  const std::string foreign(reinterpret_cast<const char*>(sealed.pbData), sealed.cbData);
  ::LocalFree(sealed.pbData);

  // The end of a blob is its signature; a change there always shows.
  std::string flipped_end = blob;
  flipped_end.back() ^= 0x01;
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"foreign", foreign},
      {"last byte changed", flipped_end},
      {"cut short", blob.substr(0, blob.size() - 16)},
      {"not a blob", "qk_live_secret"},
      {"empty", ""},
  };
  for (const auto& [name, damaged] : cases) {
    error.clear();
    EXPECT_EQ(facility->unprotect(damaged, &error), std::nullopt) << name;
    EXPECT_FALSE(error.empty()) << name;
  }
}

TEST(PlatformWin32, LockFileIsSharedForReadingWritingAndDeleting) {
  TempDir dir;
  auto path = dir / ".agent.lock";
  auto lock = FileLock::try_lock(path);
  ASSERT_TRUE(lock);
  // Others (a backup, a virus scanner, the clerk's editor) may open it...
  Handle reader(::CreateFileW(path.c_str(), GENERIC_READ, SHARE_ALL, nullptr, OPEN_EXISTING, 0, nullptr));
  EXPECT_TRUE(reader.valid()) << ::GetLastError();
  Handle deleter(::CreateFileW(path.c_str(), DELETE, SHARE_ALL, nullptr, OPEN_EXISTING, 0, nullptr));
  EXPECT_TRUE(deleter.valid()) << ::GetLastError();
  // ...but the locked byte stays ours.
  EXPECT_FALSE(FileLock::try_lock(path));
}

// A program that keeps the lock file open without sharing it makes opening
// fail with a sharing violation: the file is in use, by whom the caller
// must find out; it is neither our lock nor a file that cannot be opened.
TEST(PlatformWin32, SharingViolationIsAFileInUse) {
  for (DWORD sharing : {DWORD{0}, DWORD{FILE_SHARE_READ}, DWORD{FILE_SHARE_READ | FILE_SHARE_DELETE}}) {
    TempDir dir;
    auto path = dir / ".agent.lock";
    Handle other(open_file(path, GENERIC_READ, sharing));
    ASSERT_TRUE(other.valid());
    FileLock::Outcome outcome{};
    std::string error = "untouched";
    EXPECT_FALSE(FileLock::try_lock(path, &outcome, &error)) << sharing;
    EXPECT_EQ(outcome, FileLock::Outcome::in_use) << sharing;
    EXPECT_EQ(error, "") << sharing;
    EXPECT_EQ(testing_support::run_process({utf8(PROBE), "lock", utf8(path)}).exit_code, 3) << sharing;
    other.close();
    EXPECT_TRUE(FileLock::try_lock(path, &outcome)) << sharing;
  }
}

TEST(PlatformWin32, DetachedProgramInheritsNoHandles) {
  TempDir dir;
  auto report = dir / "report", release = dir / "release";
  // An inheritable pipe: if the child got its write end, the pipe would not
  // be broken once ours is closed.
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE read_end = nullptr, write_end = nullptr;
  ASSERT_TRUE(::CreatePipe(&read_end, &write_end, &inheritable, 0));
  Handle reader(read_end), writer(write_end);
  std::string error;
  ASSERT_TRUE(start_detached_program(PROBE, {"hold", utf8(report), utf8(release)}, &error)) << error;
  writer.close();
  ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(report); }, 30));
  const unsigned long child = std::stoul(read_file(report));
  EXPECT_TRUE(process_running(child));
  DWORD available = 0;
  EXPECT_FALSE(::PeekNamedPipe(reader.get(), nullptr, 0, nullptr, &available, nullptr));
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
  write_file(release, "");
}

// The agent started from the Startup folder or by the window has no console:
// its output must end up in agent.log, with Windows line ends.
TEST(PlatformWin32, DetachedProgramLogsToItsFile) {
  TempDir dir;
  auto log = dir / "agent.log";
  std::string error;
  ASSERT_TRUE(start_detached_program(PROBE, {"redirect", utf8(log), "before"}, &error)) << error;
  const std::string expected = "one\r\ntwo\r\nthree\r\nfour 4\r\nfive\r\n";
  EXPECT_TRUE(wait_until(
      [&] {
        std::error_code ec;
        return std::filesystem::exists(log, ec) && std::filesystem::file_size(log, ec) >= expected.size();
      },
      30));
  EXPECT_EQ(read_file(log), expected);
}

}  // namespace
}  // namespace platform
