// The data files followed while the agent runs: a corrected file is used at
// the next cycle without a restart, and a file that does not read keeps the
// last good content and says where it went wrong.
#include "tally_agent/data_files.h"
#include "tally_agent/agent_test_fixture.h"

#include <gtest/gtest.h>

#include <chrono>

namespace tally_agent {
namespace {

using testing_fixture::AgentTest;
using testing_fixture::sim_voucher;

// Written as an editor would, the file's time moved on even when the
// file system's clock is coarse.
void rewrite(const std::filesystem::path& path, const std::string& content) {
  const auto before = std::filesystem::exists(path) ? std::filesystem::last_write_time(path)
                                                    : std::filesystem::file_time_type{};
  testing_support::write_file(path, content);
  if (std::filesystem::last_write_time(path) <= before)
    std::filesystem::last_write_time(path, before + std::chrono::seconds(1));
}

TEST(DataFiles, ReadingSaysWhereAFileWentWrong) {
  testing_support::TempDir dir;
  const std::filesystem::path file = dir / "items.json";
  struct Case {
    const char* content;
    bool good;
    const char* error;
  };
  const Case cases[] = {
      {"{\"items\": {}}", true, ""},
      {"\xEF\xBB\xBF{\"items\": {}}", true, ""},  // as Notepad saves it
      {"{\n  \"items\": {\n    \"Rebar\": {\"category\": \"zero\"},\n  }\n}", false,
       "has an error at line 4: "},
      {"[1, 2]", false, "does not hold one { ... } block at its top"},
  };
  for (const Case& c : cases) {
    testing_support::write_file(file, c.content);
    const DataFileRead read = read_data_file(file);
    EXPECT_EQ(read.doc.has_value(), c.good) << c.content;
    EXPECT_TRUE(read.error.starts_with(c.error)) << c.content << " -> " << read.error;
  }
  EXPECT_EQ(read_data_file(dir / "missing.json").error, "cannot be opened");
}

class DataFilesTest : public AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    rewrite(items_path, "{\"units\": {}}");
  }
  Watcher& start_following() {
    Watcher& w = start();
    w.items_file = {items_path, "items file", file_stamp(items_path), ""};
    return w;
  }
  std::filesystem::path items_path = dir / "items.json";
};

TEST_F(DataFilesTest, AVoucherHeldForAMissingUnitGoesOutOnceTheItemsFileHasIt) {
  ordered_json voucher = sim_voucher("ZRC-1");
  voucher["items"][0]["qty"] = "10 Qlv";
  set_vouchers({});
  start_following();
  cycle();  // the baseline
  set_vouchers({voucher});
  cycle(5);
  ASSERT_EQ(entry("ZRC-1").value("stage", ""), "precheck");
  ASSERT_NE(entry("ZRC-1").value("error", "").find("unit 'QLV'"), std::string::npos);
  const std::string held_at = entry("ZRC-1").value("at", "");

  // The clerk adds the unit; no restart, and no wait for the retry.
  rewrite(items_path, "{\"units\": {\"QLV\": \"H87\"}}");
  cycle(5);
  EXPECT_EQ(submissions("ZRC-1"), 1);
  EXPECT_TRUE(entry("ZRC-1").value("ok", false)) << entry("ZRC-1").dump();
  EXPECT_GT(entry("ZRC-1").value("at", ""), held_at);
}

TEST_F(DataFilesTest, AFileThatNoLongerReadsKeepsTheLastGoodContentAndSaysWhere) {
  Watcher& w = start_following();
  set_vouchers({});
  cycle();
  rewrite(items_path, "{\"units\": {\"QLV\": \"H87\"}}");
  cycle(5);
  rewrite(items_path, "{\n  \"units\": {\n    \"QLV\": \"H87\",,\n  }\n}");
  cycle(5);
  {
    std::shared_lock data(w.data_lock);
    EXPECT_EQ(w.pipeline.items.doc, ordered_json::parse(R"({"units": {"QLV": "H87"}})"));
  }
  const std::string problem = status().last_error.value_or("");
  EXPECT_TRUE(problem.starts_with("items file has an error at line 3: ")) << problem;
  EXPECT_TRUE(problem.ends_with("; using the previous version")) << problem;

  // Put right, the problem goes with the next cycle.
  rewrite(items_path, "{\"units\": {\"QLV\": \"H87\", \"DRM\": \"DR\"}}");
  cycle(5);
  EXPECT_FALSE(status().last_error.has_value()) << *status().last_error;
  std::shared_lock data(w.data_lock);
  EXPECT_TRUE(w.pipeline.items.doc["units"].contains("DRM"));
}

}  // namespace
}  // namespace tally_agent
