// The platform layer's behaviour that is the same on every system. This file
// is built twice: natively against platform_posix.cpp, and with mingw-w64
// against platform_win32.cpp to run under Wine. What only one system has is
// in platform_posix_test.cpp and platform_win32_test.cpp.
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform_test_system.h"
#include "test_support.h"

namespace platform {
namespace {

using test_system::Missing;
using test_system::missing_text;
using testing_support::built_program;
using testing_support::kill_process;
using testing_support::process_running;
using testing_support::ProcessOptions;
using testing_support::read_file;
using testing_support::run_process;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::wait_until;
using testing_support::write_file;

// Several behaviours here, such as switching streams, refusing a lock across processes and
// outliving a starter, show only in another process, so the tests run this child program. Its
// first argument selects what it does; the outcome comes back as its exit code, its captured
// output or a report file that the test waits for.
const std::filesystem::path PROBE = built_program("platform_probe_child");
// Has to stay below PROBE: constants at namespace scope in one file are initialised in the order
// of their definitions.
const std::string PROBE_TEXT = path_to_utf8(PROBE);

std::string utf8(const std::filesystem::path& path) {
  return path_to_utf8(path);
}

// Text as the C runtime's text mode writes it: CR LF line ends on Windows.
std::string text_mode(std::string text) {
  const std::string ending = line_ending();
  if (ending == "\n") return text;
  std::string out;
  // Expects bare "\n" ends. With CR LF, "a\nb\n" becomes "a\r\nb\r\n"; text that already had a
  // carriage return would get a second one.
  for (char c : text) out += c == '\n' ? ending : std::string(1, c);
  return out;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // Empty lines are kept, which the empty argument in the detached start test depends on, while a
  // final newline adds no extra element: "7\n\nx\n" gives "7", "" and "x".
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Waits (up to a generous deadline, as a guard against hanging) for a file
// that another process writes.
bool wait_for_file(const std::filesystem::path& path) {
  return wait_until([&] { return std::filesystem::exists(path); }, 30);
}

// Tries the lock from a fresh process. The tests expect 1 while somebody else holds it and 0 when
// the probe could take it. A lock the probe did get ends with the probe, so asking does not
// disturb later steps.
int probe_lock(const std::filesystem::path& lock) {
  return run_process({PROBE_TEXT, "lock", utf8(lock)}).exit_code;
}

TEST(Platform, AppdataIsTakenAsItIs) {
  for (const char* appdata : {"Roaming", "Zoë Ünïcode ñame", "Ωμέγα 名前"}) {
    ScopedEnv env("APPDATA", appdata);
    // The names are relative and no such folders are made: the value has to come back unaltered,
    // neither resolved nor checked for existence. The second check covers the way back to UTF-8.
    EXPECT_EQ(appdata_base(), path_from_utf8(appdata));
    EXPECT_EQ(path_to_utf8(appdata_base()), appdata);
  }
}

TEST(Platform, ExecutablePathIsThisProgram) {
  std::filesystem::path self = executable_path();
  EXPECT_TRUE(self.is_absolute());
  // The stem leaves out the extension, so the same name fits a program with or without ".exe".
  EXPECT_EQ(self.stem(), "platform_test");
  EXPECT_TRUE(std::filesystem::is_regular_file(self));
}

TEST(Platform, ConsoleStreamsAreThoseAProgramWasGiven) {
  // The output captured by run_process counts as console streams, so the question is whether the
  // streams are usable, not whether a terminal is behind them. The probe answers 0 for yes and 3
  // for no.
  EXPECT_EQ(run_process({PROBE_TEXT, "console"}).exit_code, 0);
  ProcessOptions without_console;
  without_console.close_output = true;
  EXPECT_EQ(run_process({PROBE_TEXT, "console"}, without_console).exit_code, 3);
}

// What the probe writes after the switch, in the order it writes it. Comparing the whole text also
// catches a stream that holds its lines back in a buffer, since they would then land out of order.
const std::string REDIRECTED_LINES = "one\ntwo\nthree\nfour 4\nfive\n";

TEST(Platform, RedirectAppendsBothStreamsInOrder) {
  TempDir dir;
  auto log = dir / "agent.log";
  // Earlier content shows that the log is appended to and not truncated. It is expected back byte
  // for byte, so only the probe's own lines go through text_mode below.
  write_file(log, "earlier run\n");
  auto result = run_process({PROBE_TEXT, "redirect", utf8(log), "before"});
  EXPECT_EQ(result.exit_code, 0);
  // Written before the switch: still on the console (whose lines the test
  // gets without their carriage returns).
  EXPECT_EQ(result.out, "before\n");
  EXPECT_EQ(result.err, "before err\n");
  EXPECT_EQ(read_file(log), "earlier run\n" + text_mode(REDIRECTED_LINES));
}

TEST(Platform, RedirectWorksWithoutConsoleStreams) {
  // The case it exists for: a program started without console streams, in
  // which writes made before the switch fail and must not leave the
  // streams in an error state.
  TempDir dir;
  // The log does not exist yet, so this also covers its creation by the redirect.
  auto log = dir / "agent.log";
  ProcessOptions without_console;
  without_console.close_output = true;
  EXPECT_EQ(run_process({PROBE_TEXT, "redirect", utf8(log), "before"}, without_console).exit_code, 0);
  // An exact comparison: the text "before", whose write had nowhere to go, must not turn up in the
  // log after the switch.
  EXPECT_EQ(read_file(log), text_mode(REDIRECTED_LINES));
}

TEST(Platform, FailedRedirectChangesNothing) {
  TempDir dir;
  // Opening a log creates the file but not its folder, so a missing folder makes the redirect
  // fail.
  auto result = run_process({PROBE_TEXT, "redirect", utf8(dir / "missing" / "agent.log")});
  EXPECT_EQ(result.exit_code, 4);
  // The line reaches the captured output, which shows that stdout still points where it did before
  // the failed attempt.
  EXPECT_EQ(result.out, "unchanged\n");
}

TEST(Platform, RedirectToNullDiscardsBothStreams) {
  auto result = run_process({PROBE_TEXT, "null"});
  // With all output discarded, the exit code is the one sign left that the probe succeeded.
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
  // Without console streams it must succeed as well.
  ProcessOptions without_console;
  without_console.close_output = true;
  EXPECT_EQ(run_process({PROBE_TEXT, "null"}, without_console).exit_code, 0);
}

TEST(Platform, FileLockIsExclusiveUntilReleased) {
  TempDir dir;
  auto path = dir / ".agent.lock";

  FileLock::Outcome outcome{};
  auto lock = FileLock::try_lock(path, &outcome);
  ASSERT_TRUE(lock);
  EXPECT_EQ(outcome, FileLock::Outcome::acquired);

  // Preset so that the empty string expected below proves that try_lock cleared it: a busy lock is
  // told by the outcome and is no error with a text.
  std::string error = "untouched";
  // The same process is refused as well, so the lock must belong to the single open of the file
  // and not to the process as a whole.
  EXPECT_FALSE(FileLock::try_lock(path, &outcome, &error));
  EXPECT_EQ(outcome, FileLock::Outcome::busy);
  EXPECT_EQ(error, "");
  EXPECT_EQ(probe_lock(path), 1);

  // A moved lock stays held; only the end of its last owner releases it.
  std::optional<FileLock> moved = std::move(lock);
  // Moving from an optional leaves it holding a moved-from FileLock. This destroys that object,
  // which must have given up its handle, or it would close the one now owned by "moved".
  lock.reset();
  EXPECT_EQ(probe_lock(path), 1);
  moved.reset();
  EXPECT_EQ(probe_lock(path), 0);
  // The returned lock is a temporary and is released again at the end of this statement.
  EXPECT_TRUE(FileLock::try_lock(path, &outcome));
  EXPECT_EQ(outcome, FileLock::Outcome::acquired);
}

// Deleted or replaced under its holder, the lock file no longer protects
// anything: a second process could lock the new one. Where the file cannot
// be replaced, or a deleted name stays until its holder lets go (Wine),
// nobody can lock a file there.
TEST(Platform, FileLockTellsWhetherItsFileIsStillAtItsPath) {
  for (const bool replaced : {false, true}) {
    SCOPED_TRACE(replaced ? "replaced" : "deleted");
    TempDir dir;
    const auto path = dir / ".agent.lock";
    auto lock = FileLock::try_lock(path);
    ASSERT_TRUE(lock);
    EXPECT_TRUE(lock->locks_file_at(path));
    // No file exists at this path, which has to give a plain false.
    EXPECT_FALSE(lock->locks_file_at(dir / "other.lock"));

    // Windows may refuse either while the file is open; then it stays locked.
    if (replaced) {
      // The results of both calls are ignored on purpose, because the check below holds whether or
      // not the replacement took place.
      write_owner_only_file(dir / "new.lock", "0");
      atomic_replace(dir / "new.lock", path);
    } else {
      // With an error code, remove() reports a refusal instead of throwing.
      std::error_code ec;
      std::filesystem::remove(path, ec);
    }
    // try_lock creates a missing file, so after a deletion this can lock a new file at the old
    // path.
    auto second = FileLock::try_lock(path);
    // For two bools, "not equal" means that exactly one is true. Either the first lock still
    // covers the path and the second was refused, or the first lost the path and the second has
    // it. Two holders at once fail the check.
    EXPECT_NE(lock->locks_file_at(path), second.has_value()) << "one holder of the file at the path";
    if (second) {
      EXPECT_TRUE(second->locks_file_at(path));
    }
  }
}

// Another process holds the lock: a second is refused until the first ends,
// however it ends.
TEST(Platform, FileLockIsReleasedWhenItsProcessEnds) {
  for (bool killed : {false, true}) {
    TempDir dir;
    auto lock = dir / ".agent.lock", report = dir / "report", release = dir / "release";
    std::string error;
    ASSERT_TRUE(start_detached_program(PROBE, {"lockhold", utf8(lock), utf8(report), utf8(release)}, &error))
        << error;
    // The start returns without waiting for the child, so the report file is the sign that the
    // child has got as far as holding the lock.
    ASSERT_TRUE(wait_for_file(report));
    // The first line of the report is the holder's process id, needed to kill it and to see it
    // end.
    const unsigned long holder = std::stoul(lines_of(read_file(report)).at(0));
    EXPECT_EQ(probe_lock(lock), 1) << "killed: " << killed;
    EXPECT_FALSE(FileLock::try_lock(lock));
    if (killed)
      kill_process(holder);
    else
      write_file(release, "");
    EXPECT_TRUE(wait_until([&] { return !process_running(holder); }, 30));
    // Polled and not checked once, since the system may release the lock of an ended process a
    // moment later.
    EXPECT_TRUE(wait_until([&] { return probe_lock(lock) == 0; }, 30)) << "killed: " << killed;
  }
}

TEST(Platform, FileLockKeepsContentAndReplacesIt) {
  TempDir dir;
  auto path = dir / ".agent.lock";
  write_file(path, "123456789");
  // Read once released: a Windows lock keeps others from reading the byte.
  ASSERT_TRUE(FileLock::try_lock(path));
  EXPECT_EQ(read_file(path), "123456789");  // opening never truncates
  std::string pid = std::to_string(current_process_id());
  {
    auto lock = FileLock::try_lock(path);
    ASSERT_TRUE(lock);
    // The old content is nine digits long so that leftovers would show: writing 4321 over it
    // without cutting the file first would leave 432156789.
    EXPECT_TRUE(lock->replace_content(pid));
  }
  EXPECT_EQ(read_file(path), pid);
}

TEST(Platform, FileLockReportsAFileItCannotOpen) {
  TempDir dir;
  FileLock::Outcome outcome{};
  std::string error;
  EXPECT_FALSE(FileLock::try_lock(dir / "missing" / ".agent.lock", &outcome, &error));
  // Must differ from busy: a caller told "busy" would conclude that another process holds the
  // lock.
  EXPECT_EQ(outcome, FileLock::Outcome::failed);
  EXPECT_EQ(error, missing_text(Missing::folder));
}

TEST(Platform, AtomicReplaceOverwritesTheTarget) {
  TempDir dir;
  write_file(dir / "state.json.tmp", "new");
  write_file(dir / "state.json", "old content");
  std::string error;
  ASSERT_TRUE(atomic_replace(dir / "state.json.tmp", dir / "state.json", &error)) << error;
  EXPECT_EQ(read_file(dir / "state.json"), "new");
  // The replacement is a move, so the temporary name is gone afterwards.
  EXPECT_FALSE(std::filesystem::exists(dir / "state.json.tmp"));

  // A missing source has to fail before the target is touched; the last check reads the target's
  // content again.
  EXPECT_FALSE(atomic_replace(dir / "gone.tmp", dir / "state.json", &error));
  EXPECT_EQ(error, missing_text(Missing::file));
  EXPECT_EQ(read_file(dir / "state.json"), "new");
}

TEST(Platform, OwnerOnlyFileIsWrittenWhole) {
  TempDir dir;
  std::string error;
  EXPECT_TRUE(write_owner_only_file(dir / "agent.yaml.tmp", "platform:\n  api_key: k\n", &error)) << error;
  // The bytes are stored as given, with no change of line ends, unlike the text mode of the log.
  EXPECT_EQ(read_file(dir / "agent.yaml.tmp"), "platform:\n  api_key: k\n");
  // An existing, longer file is truncated.
  write_file(dir / "agent.yaml", "a much longer earlier content\n");
  EXPECT_TRUE(write_owner_only_file(dir / "agent.yaml", "short\n", &error)) << error;
  EXPECT_EQ(read_file(dir / "agent.yaml"), "short\n");

  EXPECT_FALSE(write_owner_only_file(dir / "missing" / "agent.yaml", "x", &error));
  EXPECT_EQ(error, missing_text(Missing::folder));
}

TEST(Platform, DetachedProgramGetsExactlyItsArguments) {
  TempDir dir;
  auto report = dir / "report", release = dir / "release";
  // Each of these is easily split, expanded, dropped or altered when a command line is built or a
  // shell comes between. None contains a newline, because the report has one argument per line.
  const std::vector<std::string> tricky = {
      "--ui", "two words", "", "quote\"d", "$(touch pwned)", "%PATH% & calc", "*", "back\\", "ünï 名前"};
  std::vector<std::string> args = {"hold", utf8(report), utf8(release)};
  args.insert(args.end(), tricky.begin(), tricky.end());
  std::string error;
  ASSERT_TRUE(start_detached_program(PROBE, args, &error)) << error;
  ASSERT_TRUE(wait_for_file(report));
  auto lines = lines_of(read_file(report));
  // The report starts with a line that is no argument, so the nine arguments make ten lines; the
  // comparison below skips the first.
  ASSERT_EQ(lines.size(), 1 + tricky.size());
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()), tricky);
  EXPECT_FALSE(std::filesystem::exists(dir / "pwned"));
  // The probe runs on until this file appears.
  write_file(release, "");
}

// The own program started again, as the agent starts its window: the new
// process runs on after the one that started it has ended.
TEST(Platform, DetachedStartOfItselfOutlivesTheStarter) {
  TempDir dir;
  auto report = dir / "report", release = dir / "release";
  // run_process returns once the starter has ended, so whatever still runs after this line has
  // outlived it.
  auto starter = run_process({PROBE_TEXT, "restart", utf8(report), utf8(release), "--ui"});
  ASSERT_EQ(starter.exit_code, 0) << starter.out;
  ASSERT_TRUE(wait_for_file(report));
  auto lines = lines_of(read_file(report));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "--ui");
  const unsigned long started = std::stoul(lines[0]);
  EXPECT_TRUE(process_running(started));
  write_file(release, "");
  // Waiting for the end keeps the child from running on past the test.
  EXPECT_TRUE(wait_until([&] { return !process_running(started); }, 30));
}

TEST(Platform, DetachedStartReportsAMissingProgram) {
  TempDir dir;
  std::string error;
  // The caller has to learn of the failure from the call itself, since it gets no handle to the
  // program to ask later.
  EXPECT_FALSE(start_detached_program(dir / "no-such-program", {}, &error));
  EXPECT_EQ(error, missing_text(Missing::file));
}

TEST(Platform, CaseMappingIsOneCodePointToOne) {
  struct Case {
    char32_t lower, upper;
  };
  // Each pair is checked in both directions, so characters without case are listed with
  // themselves. On Windows, U+10428 goes through the mapping as the two units D801 DC28 and comes
  // back as D801 DC00, which is U+10400.
  const std::vector<Case> pairs = {
      {U'b', U'B'},
      {U'ä', U'Ä'},
      {U'п', U'П'},
      {U'γ', U'Γ'},
      {U'ⱥ', U'Ⱥ'},                    // three bytes in lower case, two in upper case
      {U'\U00010428', U'\U00010400'},  // outside the BMP
      {U'ص', U'ص'},
      {U'名', U'名'},
      {U'7', U'7'},
      {U'\U0001F511', U'\U0001F511'},  // no case
  };
  for (const auto& [lower, upper] : pairs) {
    EXPECT_EQ(to_upper_code_point(lower), upper) << static_cast<unsigned>(lower);
    EXPECT_EQ(to_lower_code_point(upper), lower) << static_cast<unsigned>(upper);
  }
  // The full upper case has two letters and does not fit into one code point, so the character
  // stays as it is.
  EXPECT_EQ(to_upper_code_point(U'ß'), U'ß');  // never "SS"
  EXPECT_EQ(to_lower_code_point(U'Σ'), U'σ');
  // Given as a number because a character literal cannot name a surrogate.
  EXPECT_EQ(to_upper_code_point(0xD800), char32_t{0xD800});  // a lone surrogate stays
}

TEST(Platform, BrowserUrlsAreHttpOnlyAndPlain) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"http://127.0.0.1:9123/", true},
      {"https://app.qalvo.om/invoices?from=2026-03-01&to=x#top", true},
      {"HTTPS://Example.com", true},
      {"http://h/a%20b;c=(1)*$!'~", true},
      {"", false},
      {"http://", false},
      {"https:///path", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"ftp://example.com/", false},
      {"mailto:someone@example.com", false},
      {" http://example.com", false},
      {"http://example.com/a b", false},
      {"http://example.com/\"--new-window", false},
      {"http://example.com/<x>", false},
      {"http://example.com/\\", false},
      {"http://example.com/\n", false},
      {"http://exämple.com/", false},
      {std::string("http://a\0b", 10), false},
  };
  for (const auto& [url, ok] : cases) EXPECT_EQ(detail::is_browser_url(url), ok) << url;
}

// The Microsoft C runtime's rules for splitting a command line, written out
// independently of the quoting code.
std::vector<std::string> parse_windows_command_line(const std::string& line) {
  std::vector<std::string> args;
  size_t i = 0;
  std::string program;
  // The program name has rules of its own: backslashes escape nothing and the next quote ends it.
  // For "C:\a b" in quotes, that quote is at index 7, so six characters are taken and reading goes
  // on at index 8.
  if (line[0] == '"') {
    size_t end = line.find('"', 1);
    program = line.substr(1, end - 1);
    i = end + 1;
  } else {
    // Without a blank this is npos: substr then takes the whole line, and the loop below stops at
    // its first check.
    i = line.find_first_of(" \t");
    program = line.substr(0, i);
  }
  args.push_back(program);
  while (true) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size()) break;
    std::string arg;
    bool quoted = false;
    // A blank ends the argument only outside quotes.
    while (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
      if (line[i] == '\\') {
        size_t n = 0;
        while (i < line.size() && line[i] == '\\') ++n, ++i;
        if (i < line.size() && line[i] == '"') {
          // Backslashes before a quote count in pairs, each pair giving one. If one is left over,
          // the quote is literal and is consumed here; otherwise it stays for the next round as a
          // delimiter. Five backslashes and a quote give two backslashes and a literal quote.
          arg.append(n / 2, '\\');
          if (n % 2 == 1) arg += '"', ++i;
        } else {
          arg.append(n, '\\');
        }
      } else if (line[i] == '"') {
        // Inside quotes, a doubled quote gives one literal quote and the quoted part goes on.
        if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
          arg += '"';
          i += 2;
        } else {
          quoted = !quoted;
          ++i;
        }
      } else {
        arg += line[i++];
      }
    }
    // Pushed even when empty, since a pair of quotes with nothing between them is an argument too.
    args.push_back(arg);
  }
  return args;
}

TEST(Platform, WindowsCommandLineKeepsEveryArgumentWhole) {
  const std::vector<std::pair<std::string, std::string>> quoted = {
      {"--startup", "--startup"},         {"", "\"\""},
      {"two words", "\"two words\""},     {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"C:\\dir\\", "C:\\dir\\"},         {"C:\\my dir\\", "\"C:\\my dir\\\\\""},
      {"a\\\\\"b", "\"a\\\\\\\\\\\"b\""},
  };
  for (const auto& [arg, expected] : quoted) EXPECT_EQ(detail::quote_windows_argument(arg), expected) << arg;

  const std::vector<std::string> args = {
      "--ui",      "",      "two words",   "tab\there",           "\"",
      "\\\"",      "end\\", "end space\\", "\\\\server\\share\\", "x\\\\\"y",
      "ünï \"q\"", "a\nb"};
  const std::string program = "C:\\Program Files\\Qalvo\\QalvoTallyAgent.exe";
  auto line = detail::windows_command_line(program, args);
  std::vector<std::string> expected = {program};
  expected.insert(expected.end(), args.begin(), args.end());
  // A round trip: the line is split again by the parser above and must give the program and all
  // arguments back unchanged.
  EXPECT_EQ(parse_windows_command_line(line), expected) << line;
}

TEST(Platform, DataProtectionCanBeReplacedForAScope) {
  const DataProtection* system = data_protection();
  std::string seen_description;
  // Reversing stands in for encryption: "key" becomes "yek", so the result is visibly changed and
  // easy to predict. The first function captures a local by reference and must not be used after
  // this test.
  DataProtection reversing{[&](const std::string& bytes, const std::string& description, std::string*) {
                             seen_description = description;
                             return std::optional<std::string>(std::string(bytes.rbegin(), bytes.rend()));
                           },
                           [](const std::string& blob, std::string* error) -> std::optional<std::string> {
                             if (blob.empty()) {
                               if (error) *error = "The data is invalid.";
                               return std::nullopt;
                             }
                             return std::string(blob.rbegin(), blob.rend());
                           }};
  {
    ScopedDataProtection with_double(reversing);
    const DataProtection* facility = data_protection();
    ASSERT_NE(facility, nullptr);
    EXPECT_EQ(facility->protect("key", "Qalvo Tally Agent API key", nullptr), "yek");
    EXPECT_EQ(seen_description, "Qalvo Tally Agent API key");
    std::string error;
    EXPECT_EQ(facility->unprotect("", &error), std::nullopt);
    EXPECT_EQ(error, "The data is invalid.");
    {
      // Null stands for a system without any protection facility.
      ScopedDataProtection missing(nullptr);
      EXPECT_EQ(data_protection(), nullptr);
    }
    // Scopes nest: the end of the inner one brings back the outer replacement, not the system's
    // own facility.
    EXPECT_EQ(data_protection(), facility);
  }
  EXPECT_EQ(data_protection(), system);
}

TEST(Platform, LanguageOfLocaleName) {
  // In these cases the language is the part before the first "_", "-", "." or "@", put in lower
  // case, and accepted with two or three letters. "C" is too short, "POSIX" and "arabic" are too
  // long and "e1" has a digit, so they give an empty string.
  const std::pair<const char*, const char*> cases[] = {
      {"ar_OM.UTF-8", "ar"}, {"ar-OM", "ar"},   {"AR", "ar"},
      {"en_GB", "en"},       {"fil_PH", "fil"}, {"C", ""},
      {"C.UTF-8", ""},       {"POSIX", ""},     {"", ""},
      {"arabic", ""},        {"e1", ""},        {"de@euro", "de"}};
  for (const auto& [name, language] : cases) EXPECT_EQ(language_of_locale_name(name), language) << name;
}

}  // namespace
}  // namespace platform
