/*
 * Checks where a packaged run keeps its data, how templates become the customer's copies and when
 * the log is rotated, and that a development run stays in the checkout. The fixture lays out a
 * packaged program in a temporary folder and points APPDATA at another, then hands that layout to
 * the functions in detail, because this executable is itself linked as a development run. Public
 * functions such as data_dir are therefore checked only against the checkout. The last test starts
 * a built program as a separate process to cover redirected output.
 */
#include "agent_config/data_dir.h"

#include "test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

namespace agent_config {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::StartsWith;
using testing_support::read_file;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::write_file;

const fs::path CHECKOUT = QALVO_SOURCE_DIR;

// Sorted because directory iteration has no fixed order; the complete listing also reveals a
// leftover temporary file.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A packaged program in a temporary folder, its data folder under a
// temporary APPDATA.
class DataDirTest : public testing::Test {
 protected:
  void SetUp() override {
    // Only the variable is set here. The folder is not created, so its existence later shows
    // whether the code under test made it.
    env_.set("APPDATA", appdata_.string());
    fs::create_directories(program_ / "resources");
    write_file(program_ / "resources" / "parties.json", "template parties");
    write_file(program_ / "resources" / "items.json", "template items");
    layout_ = detail::packaged_layout(program_);
  }

  fs::path data() const { return appdata_ / "Qalvo" / "TallyAgent"; }

  // Declared first because appdata_ and program_ are initialised from it, in declaration order.
  TempDir tmp_;
  ScopedEnv env_;
  fs::path appdata_ = tmp_ / "appdata";
  fs::path program_ = tmp_ / "program";
  RunLayout layout_;
};

TEST_F(DataDirTest, PackagedLayoutIsTheExecutablesFolderWhateverItHolds) {
  EXPECT_TRUE(layout_.packaged);
  EXPECT_EQ(layout_.program_dir, program_);
  EXPECT_EQ(layout_.resources_dir, program_ / "resources");

  // This folder is never created: the layout comes from the path alone, so missing templates do
  // not change the kind of run.
  RunLayout bare = detail::packaged_layout(tmp_ / "bare");
  EXPECT_TRUE(bare.packaged);
  EXPECT_EQ(bare.resources_dir, tmp_ / "bare" / "resources");
  // Appending to an empty path would give a relative resources folder, looked up in the working
  // directory; both paths must stay empty instead.
  RunLayout unknown = detail::packaged_layout(fs::path());
  EXPECT_TRUE(unknown.packaged);
  EXPECT_EQ(unknown.program_dir, fs::path());
  EXPECT_EQ(unknown.resources_dir, fs::path());

  // The test programs are development runs from the checkout.
  EXPECT_FALSE(run_layout().packaged);
  EXPECT_EQ(run_layout().program_dir, CHECKOUT);
  EXPECT_EQ(run_layout().resources_dir, fs::path());
}

TEST_F(DataDirTest, PackagedDataFolderIsUnderAppdataOrHomeAndRecreated) {
  fs::path home = tmp_ / "home";
  env_.set("HOME", home.string());
  env_.set("USERPROFILE", home.string());  // Windows' home
  struct Case {
    std::optional<std::string> appdata;
    fs::path expected;
  };
  for (const Case& c : {Case{appdata_.string(), data()}, Case{std::nullopt, home / "Qalvo" / "TallyAgent"},
                        Case{"", home / "Qalvo" / "TallyAgent"}}) {
    env_.set("APPDATA", c.appdata);
    EXPECT_EQ(detail::data_dir_for(layout_), c.expected);
    EXPECT_TRUE(fs::is_directory(c.expected));
    fs::remove_all(c.expected);
    detail::data_dir_for(layout_);
    EXPECT_TRUE(fs::is_directory(c.expected)) << "created again at the next call";
  }
}

TEST_F(DataDirTest, DataFolderThatCannotBeCreatedIsReportedAndTheTemplateUsed) {
  // A plain file where the base folder should be makes create_directories fail.
  write_file(tmp_ / "not-a-folder", "");
  env_.set("APPDATA", (tmp_ / "not-a-folder").string());
  fs::path wanted = tmp_ / "not-a-folder" / "Qalvo" / "TallyAgent";

  testing::internal::CaptureStderr();
  fs::path dir = detail::data_dir_for(layout_);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(dir, wanted);
  EXPECT_THAT(err, StartsWith("cannot create the data folder " + wanted.string() + ": "));
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;

  // resource_for asks for the data folder again and so reports the failure again; capturing keeps
  // that line out of the test output.
  testing::internal::CaptureStderr();
  EXPECT_EQ(detail::resource_for(layout_, "parties.json"), program_ / "resources" / "parties.json");
  testing::internal::GetCapturedStderr();
}

TEST_F(DataDirTest, DevelopmentRunUsesTheCheckoutAndCopiesNothing) {
  RunLayout dev = run_layout();
  EXPECT_EQ(detail::data_dir_for(dev), CHECKOUT);
  EXPECT_EQ(detail::resource_for(dev, "parties.json"), CHECKOUT / "parties.json");
  // Had either call taken the packaged branch, create_directories would have made this folder.
  EXPECT_FALSE(fs::exists(appdata_));

  EXPECT_EQ(data_dir(), CHECKOUT);
  EXPECT_EQ(log_path(), CHECKOUT / "agent.log");
  EXPECT_EQ(resource("items.json"), CHECKOUT / "items.json");
}

TEST_F(DataDirTest, PackagedRunWithoutItsFolderUsesTheCopyOnly) {
  RunLayout unknown = detail::packaged_layout(fs::path());
  // No copy and no template to make one from: the missing copy's path.
  EXPECT_EQ(detail::resource_for(unknown, "items.json"), data() / "items.json");
  EXPECT_FALSE(fs::exists(data() / "items.json"));
  write_file(data() / "items.json", "the customer's items");
  EXPECT_EQ(detail::resource_for(unknown, "items.json"), data() / "items.json");
}

TEST_F(DataDirTest, TemplateIsCopiedOnceAndTheCustomersCopyWinsAfterwards) {
  fs::path copy = data() / "parties.json";
  EXPECT_EQ(detail::resource_for(layout_, "parties.json"), copy);
  EXPECT_EQ(read_file(copy), "template parties");
  // The copy is written under a temporary name first; finding just the final name shows it was
  // renamed, not left beside.
  EXPECT_THAT(names_in(data()), testing::ElementsAre("parties.json"));

  write_file(copy, "edited by the customer");
  write_file(program_ / "resources" / "parties.json", "newer template");
  EXPECT_EQ(detail::resource_for(layout_, "parties.json"), copy);
  EXPECT_EQ(read_file(copy), "edited by the customer");

  EXPECT_EQ(detail::resource_for(layout_, "items.json"), data() / "items.json");
  EXPECT_EQ(read_file(data() / "items.json"), "template items");
}

TEST_F(DataDirTest, WithoutCopyOrTemplateTheTemplatePathIsGiven) {
  // No template at all: the missing template's path; the caller's read fails.
  EXPECT_EQ(detail::resource_for(layout_, "other.json"), program_ / "resources" / "other.json");
  EXPECT_FALSE(fs::exists(data() / "other.json"));

  // The copy cannot take the place of what is in the way: the template itself.
  fs::create_directories(data() / "items.json" / "in-the-way");
  // A folder is not a regular file, so copying is tried, but the finished temporary file cannot
  // replace a folder with content and is removed.
  EXPECT_EQ(detail::resource_for(layout_, "items.json"), program_ / "resources" / "items.json");
  EXPECT_THAT(names_in(data()), testing::ElementsAre("items.json")) << "no temporary file left behind";
}

// ---- the log ----

std::string bytes(std::uintmax_t count) {
  return std::string(static_cast<size_t>(count), 'x');
}

TEST_F(DataDirTest, LogIsRotatedOnlyAboveTheLimit) {
  fs::path log = tmp_ / "agent.log", older = tmp_ / "agent.log.1";
  // A missing log counts as success, since there is nothing to rotate.
  EXPECT_TRUE(detail::rotate_log(log));
  EXPECT_FALSE(fs::exists(log));

  // Exactly 2097152 bytes stay in place; one byte more moves the log to agent.log.1.
  for (std::uintmax_t size : {LOG_MAX_BYTES, LOG_MAX_BYTES + 1}) {
    write_file(log, bytes(size));
    write_file(older, "older generation");
    EXPECT_TRUE(detail::rotate_log(log));
    if (size > LOG_MAX_BYTES) {
      EXPECT_FALSE(fs::exists(log));
      EXPECT_EQ(fs::file_size(older), size);
    } else {
      EXPECT_EQ(fs::file_size(log), size);
      EXPECT_EQ(read_file(older), "older generation");
    }
  }

  // Five files in all: each rotation moves the older ones on, the oldest goes.
  for (int n = 1; n <= 5; ++n) {
    // Sizes differ by one byte so that each generation can be told apart. After five rounds
    // agent.log.1 holds the limit plus 5 and agent.log.4 the limit plus 2; the first round's file
    // has been dropped.
    write_file(log, bytes(LOG_MAX_BYTES + n));
    EXPECT_TRUE(detail::rotate_log(log));
  }
  for (int n = 1; n <= 4; ++n)
    EXPECT_EQ(fs::file_size(tmp_ / ("agent.log." + std::to_string(n))), LOG_MAX_BYTES + 6 - n) << n;
  EXPECT_FALSE(fs::exists(tmp_ / "agent.log.5"));
  // Clears the names so that agent.log.4 can become a folder below.
  for (int n = 2; n <= 4; ++n) fs::remove(tmp_ / ("agent.log." + std::to_string(n)));

  // The oldest generation cannot be removed: the log stays as it is.
  fs::create_directories(tmp_ / "agent.log.4" / "held");
  write_file(log, bytes(LOG_MAX_BYTES + 1));
  EXPECT_FALSE(detail::rotate_log(log));
  // The oldest is removed before anything moves, and remove refuses a folder with content, so the
  // failure comes while the log is still untouched.
  EXPECT_EQ(fs::file_size(log), LOG_MAX_BYTES + 1);
}

// ---- a built program, which runs packaged from bin/ ----

TEST_F(DataDirTest, ProgramWithoutConsoleWritesItsMessagesToTheLog) {
  std::string tally_url = "http://127.0.0.1:" + std::to_string(testing_support::free_port());
  testing_support::ProcessOptions options;
  options.env = {{"APPDATA", appdata_.string()},
                 {"QALVO_AGENT_CONFIG", (tmp_ / "agent.yaml").string()},
                 {"TALLY_URL", tally_url}};
  options.working_dir = tmp_.path();
  std::vector<std::string> argv = {testing_support::built_program("tally_connector").string(), "probe"};

  testing_support::ProcessResult with_console = testing_support::run_process(argv, options);
  EXPECT_EQ(with_console.exit_code, 1);
  EXPECT_THAT(with_console.err, StartsWith("Tally gateway unreachable at " + tally_url + ": "));
  // With streams present ensure_stdio returns before it looks for the data folder, so no log
  // appears.
  EXPECT_FALSE(fs::exists(data() / "agent.log"));

  // The same command again, now without output streams, so only the destination of the message
  // should differ.
  options.close_output = true;
  testing_support::ProcessResult windowless = testing_support::run_process(argv, options);
  EXPECT_EQ(windowless.exit_code, 1);
  ASSERT_TRUE(fs::exists(data() / "agent.log"));
  // libcurl's text carries the time the attempt took, so only one line and
  // its start are compared.
  std::string log = read_file(data() / "agent.log");
  EXPECT_THAT(log, StartsWith("Tally gateway unreachable at " + tally_url + ": "));
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  EXPECT_TRUE(log.ends_with("\n")) << log;
}

}  // namespace
}  // namespace agent_config
