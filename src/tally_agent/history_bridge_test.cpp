// The history over real HTTP: decisions the watcher made against both
// simulators, read back through GET /history and /history.csv by an agent
// started afresh on the same database.
#include "support/http_client.h"
#include "tally_agent/agent_test_fixture.h"
#include "tally_agent/agent_words.h"
#include "tally_agent/bridge.h"
#include "tally_agent/clock.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tally_agent {
namespace {

using namespace testing_fixture;
using testing::HasSubstr;
using testing::StartsWith;

// Outside input from TallyPrime: a comma and an Arabic name, and a name a
// spreadsheet would run as a formula.
const std::string ARABIC =
    "\u0634\u0631\u0643\u0629 \u0627\u0644\u062e\u0644\u064a\u062c, \u0645\u0633\u0642\u0637";
const std::string FORMULA = "=HYPERLINK(\"http://x\")";

class HistoryBridgeTest : public AgentTest {
 public:
  // Decisions of one morning: ZRC-0001 sent, ZRC-0002 held without a key,
  // ZRS-0003 and ZRS-0004 sent to buyers TallyPrime names as it likes.
  void decide() {
    start(/*auto_send=*/true);
    cycle();  // the baseline: nothing there yet
    set_vouchers({sim_voucher("ZRC-0001", "100.000")});
    cycle(5);
    key = "";
    set_vouchers({sim_voucher("ZRC-0001", "100.000"), sim_voucher("ZRC-0002", "250.500", OTHER_BUYER)});
    cycle(5);
    key = KEY;
    set_vouchers({sim_voucher("ZRC-0001", "100.000"), sim_voucher("ZRC-0002", "250.500", OTHER_BUYER),
                  sim_voucher("ZRS-0003", "40.000", ARABIC), sim_voucher("ZRS-0004", "8.000", FORMULA)});
    // The key is back, but ZRC-0002 waits for its retry a minute on.
    cycle(5);
  }

  // The agent started again on the same database, with the bridge in front.
  void restart_and_serve() {
    watcher.reset();
    start(/*auto_send=*/true);
    BridgeSettings s{"127.0.0.1", 0, tally.url(), platform.url(), COMPANY, std::nullopt, "/tmp/agent.log"};
    handler = std::make_unique<Handler>(*watcher, s, [] {});
    server = std::make_unique<support::HttpServer>(
        [this](const support::ServerRequest& r) { return (*handler)(r); }, handler->server_options());
    server->start("127.0.0.1", 0);
  }

  // `language`: the caller's Accept-Language, none when empty.
  support::HttpResponse get(const std::string& target, const std::string& language = "") {
    support::HttpRequest request;
    request.url = "http://127.0.0.1:" + std::to_string(server->port()) + target;
    if (!language.empty()) request.headers = {{"Accept-Language", language}};
    request.timeout_seconds = 20;
    return support::http_request(request);
  }

  ordered_json rows(const std::string& query) {
    const support::HttpResponse response = get("/history?" + query);
    EXPECT_EQ(response.status, 200) << query << ": " << response.body;
    return ordered_json::parse(response.body)["rows"];
  }

  std::vector<std::string> numbers(const std::string& query) {
    std::vector<std::string> found;
    for (const ordered_json& row : rows(query)) found.push_back(row["number"]);
    return found;
  }

  std::unique_ptr<Handler> handler;
  std::unique_ptr<support::HttpServer> server;
};

TEST_F(HistoryBridgeTest, AfterARestartEveryDecisionIsThereWithItsFiguresAndResult) {
  decide();
  restart_and_serve();

  const support::HttpResponse response = get("/history");
  ASSERT_EQ(response.status, 200) << response.body;
  const ordered_json reply = ordered_json::parse(response.body);
  EXPECT_TRUE(reply["next"].is_null());
  ASSERT_EQ(reply["rows"].size(), 5u) << reply.dump(2);
  const ordered_json& formula = reply["rows"][0];
  const ordered_json& arabic = reply["rows"][1];
  const ordered_json& held = reply["rows"][2];
  const ordered_json& sent = reply["rows"][3];
  const ordered_json& baseline = reply["rows"][4];

  EXPECT_EQ(sent["number"], "ZRC-0001");
  EXPECT_EQ(sent["type"], "OM Tax Invoice");
  EXPECT_EQ(sent["customer"], BUYER);
  EXPECT_EQ(sent["amount"], "105.000");
  EXPECT_EQ(sent["vat"], "5.000");
  EXPECT_EQ(sent["words"], "Sent");
  EXPECT_THAT(sent["transaction_id"].get<std::string>(), testing::Not(testing::IsEmpty()));
  EXPECT_EQ(sent["todo"], "");
  EXPECT_EQ(sent["at"], utc_timestamp(START + 5));
  EXPECT_EQ(sent["time"], local_sortable(START + 5)) << "shown in the machine's own time";

  EXPECT_EQ(held["number"], "ZRC-0002");
  EXPECT_EQ(held["customer"], OTHER_BUYER);
  EXPECT_EQ(held["amount"], "263.025");
  EXPECT_EQ(held["vat"], "12.525");
  EXPECT_EQ(held["result"], "correct");
  EXPECT_EQ(held["words"], "Not sent - needs correcting");
  EXPECT_EQ(held["transaction_id"], "");
  EXPECT_THAT(held["todo"].get<std::string>(), HasSubstr("no API key is configured"));
  EXPECT_THAT(held["todo"].get<std::string>(), HasSubstr("correct it on the Settings tab"));

  EXPECT_EQ(arabic["customer"], ARABIC);
  EXPECT_EQ(arabic["amount"], "42.000");
  EXPECT_EQ(arabic["words"], "Sent");
  EXPECT_EQ(formula["customer"], FORMULA);
  EXPECT_EQ(baseline["words"], "Recorded, not sent");

  // The words come with every reply, so the window keeps no copy.
  EXPECT_THAT(reply["results"], testing::Contains(ordered_json{{"code", "duplicate"},
                                                               {"words", "Not sent - duplicate number"}}));
}

TEST_F(HistoryBridgeTest, FiltersSearchAndPagesThroughIndexes) {
  decide();
  restart_and_serve();
  const std::string today = local_day(START);
  using Numbers = std::vector<std::string>;
  const std::string baseline = "baselined 0 existing voucher(s)";

  EXPECT_EQ(numbers("result=sent"), (Numbers{"ZRS-0004", "ZRS-0003", "ZRC-0001"}));
  EXPECT_EQ(numbers("result=correct"), Numbers{"ZRC-0002"});
  EXPECT_EQ(numbers("day=" + today), (Numbers{"ZRS-0004", "ZRS-0003", "ZRC-0002", "ZRC-0001", baseline}));
  EXPECT_EQ(numbers("day=2020-01-01"), Numbers{});
  EXPECT_EQ(numbers("day=" + today + "&result=sent&q=zrc"), Numbers{"ZRC-0001"});
  // By the beginning of the number, of its serial or of any word of the
  // customer's name, Arabic too.
  EXPECT_EQ(numbers("q=ZRC-0002"), Numbers{"ZRC-0002"});
  EXPECT_EQ(numbers("q=0003"), Numbers{"ZRS-0003"});
  EXPECT_EQ(numbers("q=4"), Numbers{"ZRS-0004"});
  EXPECT_EQ(numbers("q=gulf+steel"), Numbers{"ZRC-0002"});
  EXPECT_EQ(numbers("q=steel"), Numbers{"ZRC-0002"});
  EXPECT_EQ(numbers("q=%D9%85%D8%B3%D9%82%D8%B7"), Numbers{"ZRS-0003"});  // the last word of ARABIC
  EXPECT_EQ(numbers("q=nobody"), Numbers{});

  // Two at a time, each page's cursor leading to the next, until none.
  Numbers walked;
  std::string query = "limit=2";
  for (int page = 0; page < 5; ++page) {
    const ordered_json reply = ordered_json::parse(get("/history?" + query).body);
    for (const ordered_json& row : reply["rows"]) walked.push_back(row["number"]);
    if (reply["next"].is_null()) break;
    query = "limit=2&before=" + reply["next"].get<std::string>();
  }
  EXPECT_EQ(walked, (Numbers{"ZRS-0004", "ZRS-0003", "ZRC-0002", "ZRC-0001", baseline}));
}

TEST_F(HistoryBridgeTest, BadParametersAreRefusedWithWhatIsWrong) {
  restart_and_serve();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"day=2026-13-01", "day must be a date like 2026-03-01"},
      {"day=today", "day must be a date"},
      {"result=ok", "result must be one of: sent, waiting"},
      {"limit=0", "limit must be a whole number from 1 to 200"},
      {"limit=201", "limit must be a whole number from 1 to 200"},
      {"before=-3", "before must be the cursor of a page"},
      {"q=" + std::string(101, 'a'), "longer than 100 characters"},
      {"q=%ZZ", "not properly encoded"},
      {"q=%FF", "not properly encoded"},
      {"day=2026-06-01&day=2026-06-02", "'day' is given more than once"},
      {"page=2", "unknown parameter 'page'"},
      {"format=xml", "format must be json or csv"},
  };
  for (const auto& [query, error] : cases) {
    const support::HttpResponse response = get("/history?" + query);
    EXPECT_EQ(response.status, 400) << query;
    EXPECT_THAT(response.body, HasSubstr(error)) << query;
  }
}

TEST_F(HistoryBridgeTest, CsvIsWhatASpreadsheetReadsSafely) {
  decide();
  restart_and_serve();
  for (const std::string target : {"/history.csv?result=sent", "/history?result=sent&format=csv"}) {
    const support::HttpResponse response = get(target);
    ASSERT_EQ(response.status, 200) << target;
    EXPECT_EQ(response.header("Content-Type"), "text/csv; charset=utf-8");
    EXPECT_EQ(response.header("Content-Disposition"), "attachment; filename=\"history.csv\"");
    const std::string& csv = response.body;
    const std::string time = local_sortable(START + 15);
    const std::string expected =
        "\xEF\xBB\xBF"
        "Date and time,Invoice,Type,Customer,Amount (OMR),VAT (OMR),Result,Transaction,What to do\r\n"
        // Quotes doubled, and the formula made text.
        + time + ",ZRS-0004,OM Tax Invoice,\"'=HYPERLINK(\"\"http://x\"\")\",8.400,0.400,Sent,";
    EXPECT_THAT(csv, StartsWith(expected)) << csv;
    // The Arabic name as UTF-8, quoted for its comma.
    EXPECT_THAT(csv, HasSubstr(",ZRS-0003,OM Tax Invoice,\"" + ARABIC + "\",42.000,2.000,Sent,"));
    EXPECT_THAT(csv, HasSubstr(",ZRC-0001,OM Tax Invoice,Al Noor Trading LLC,105.000,5.000,Sent,"));
    EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 4) << "a heading and three rows";
  }
  EXPECT_EQ(get("/history.csv?day=" + local_day(START)).header("Content-Disposition"),
            "attachment; filename=\"history-" + local_day(START) + ".csv\"");
}

// The window says its language in its header and reads the agent's words
// in it; every other caller reads English as before. Codes and data stay.
TEST_F(HistoryBridgeTest, AnswersInTheLanguageTheCallerAsksFor) {
  decide();
  restart_and_serve();
  cycle();
  const std::string no_key_english = "no API key is configured - set it in the connector's settings";
  const std::string no_key_arabic = "لم يُضبط مفتاح API - اضبطه في إعدادات الموصل";

  const ordered_json english = ordered_json::parse(get("/watch").body);
  const ordered_json arabic = ordered_json::parse(get("/watch", "ar-OM,ar;q=0.9,en;q=0.8").body);
  EXPECT_EQ(ordered_json::parse(get("/watch", "en-GB,en;q=0.9,ar;q=0.8").body)["headline"],
            english["headline"]);
  EXPECT_EQ(english["headline"]["text"], "Your company's details are missing in Customers");
  EXPECT_EQ(arabic["headline"]["text"], "بيانات شركتك غير موجودة في العملاء");
  EXPECT_EQ(arabic["headline"]["level"], english["headline"]["level"]);
  EXPECT_EQ(english["checklist"][0]["item"], "TallyPrime running, its gateway on at " + tally.url());
  EXPECT_EQ(arabic["checklist"][0]["item"],
            "برنامج TallyPrime يعمل وبوابته مفعّلة على " + isolated(tally.url()));
  ASSERT_EQ(arabic["checklist"].size(), english["checklist"].size());
  for (std::size_t i = 0; i < english["checklist"].size(); ++i) {
    EXPECT_NE(arabic["checklist"][i]["item"], english["checklist"][i]["item"]) << i;
    EXPECT_EQ(arabic["checklist"][i]["need"], english["checklist"][i]["need"]) << i;
  }
  EXPECT_EQ(english["api_key"]["words"], "API key stored, not checked yet");
  EXPECT_EQ(arabic["api_key"]["words"], "مفتاح API محفوظ، لم يُتحقَّق منه بعد");
  EXPECT_EQ(arabic["api_key"]["state"], "not_checked");
  ASSERT_EQ(english["held"].size(), 1u);
  ASSERT_EQ(arabic["held"].size(), 1u);
  EXPECT_EQ(english["held"][0]["message"], no_key_english);
  EXPECT_EQ(english["held"][0]["result"], "Not sent - needs correcting");
  EXPECT_EQ(arabic["held"][0]["message"], no_key_arabic);
  EXPECT_EQ(arabic["held"][0]["result"], "لم تُرسل - تحتاج إلى تصحيح");
  for (const char* kept : {"id", "voucher", "type", "stage", "since", "fix", "action"})
    EXPECT_EQ(arabic["held"][0][kept], english["held"][0][kept]) << kept;

  // The history and its result list: words in Arabic, codes and data as they are.
  const ordered_json page = ordered_json::parse(get("/history?q=ZRC-0002", "ar").body);
  ASSERT_EQ(page["rows"].size(), 1u);
  const ordered_json& row = page["rows"][0];
  EXPECT_EQ(row["number"], "ZRC-0002");
  EXPECT_EQ(row["customer"], OTHER_BUYER);
  EXPECT_EQ(row["amount"], "263.025");
  EXPECT_EQ(row["result"], "correct");
  EXPECT_EQ(row["words"], "لم تُرسل - تحتاج إلى تصحيح");
  EXPECT_EQ(row["todo"], "\u200f" + isolated(no_key_arabic) + " - صحّحها في تبويب الإعدادات");
  // A baseline's note stands where an invoice number would: in words too.
  const ordered_json baseline = ordered_json::parse(get("/history?result=recorded", "ar").body)["rows"];
  ASSERT_EQ(baseline.size(), 1u);
  EXPECT_EQ(baseline[0]["number"], "سُجّلت القسائم الموجودة (" + isolated("0") + ") نقطةَ بداية");
  EXPECT_EQ(page["results"][0]["code"], "sent");
  EXPECT_EQ(page["results"][0]["words"], "أُرسلت");
  EXPECT_EQ(ordered_json::parse(get("/history?q=ZRC-0002").body)["rows"][0]["words"],
            "Not sent - needs correcting");

  // The export in the language asked, by the header or by the page's link.
  const std::string arabic_heading = "\xEF\xBB\xBFالتاريخ";  // "التاريخ"
  EXPECT_THAT(get("/history.csv", "ar").body, StartsWith(arabic_heading));
  EXPECT_THAT(get("/history.csv?lang=ar").body, StartsWith(arabic_heading));
  EXPECT_THAT(get("/history.csv?lang=ar").body, HasSubstr(no_key_arabic));
  EXPECT_THAT(get("/history.csv").body, StartsWith("\xEF\xBB\xBF"
                                                   "Date and time,"));
  EXPECT_THAT(get("/history.csv?lang=en", "ar").body, HasSubstr(no_key_english));

  // A refusal of the bridge's own.
  support::HttpRequest send;
  send.method = "POST";
  send.url = "http://127.0.0.1:" + std::to_string(server->port()) + "/send";
  send.headers = {{"Content-Type", "application/json"}, {"Accept-Language", "ar"}};
  send.body = R"({"number": "ZRC-9999"})";
  const support::HttpResponse refused = support::http_request(send);
  EXPECT_EQ(refused.status, 404);
  EXPECT_EQ(ordered_json::parse(refused.body)["error"],
            "القسيمة «" + isolated("ZRC-9999") + "» غير موجودة في TallyPrime");
}

}  // namespace
}  // namespace tally_agent
