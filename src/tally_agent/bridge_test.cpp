// The bridge over real HTTP, in process, with a watcher of the test's own
// and both simulators behind it.
#include "tally_agent/bridge.h"

#include "support/http_client.h"
#include "tally_agent/agent_test_fixture.h"
#include "tally_agent/held_list.h"
#include "tally_agent/settlement.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace tally_agent {
namespace {

using namespace testing_fixture;
using platform_sim::Fault;
using support::HttpHeaders;
using testing::HasSubstr;
using testing::StartsWith;

// Drives the bridge over real loopback HTTP, with the fixture's watcher behind it and simulators
// standing in for TallyPrime and the platform. A test puts vouchers in the simulated register,
// calls serve(), may run watcher cycles, then uses call() and checks the reply. Many tests also
// check what the simulators were asked and what the watcher recorded, since a correct reply alone
// does not show that nothing was sent or read twice. serve() has to come before call(), which
// needs the server's port. The tests at the end check the log budget and the request line without
// a server.
class BridgeTest : public AgentTest {
 public:
  void SetUp() override {
    AgentTest::SetUp();
    // Tests that set no register of their own count on these three rows. INV-0001 stands first on
    // purpose: a preview without a number must pass over it and choose ZRC-0001.
    set_vouchers({sim_voucher("INV-0001", "10.000"), sim_voucher("ZRC-0001"), sim_voucher("ZRC-0002")});
  }

  // Starts the bridge on a free port in front of a watcher.
  void serve(bool auto_send = true) {
    start(auto_send);
    BridgeSettings s{"127.0.0.1", 0, tally.url(), platform.url(), COMPANY, std::nullopt, "/tmp/agent.log"};
    // Stopping only sets a flag. The server therefore keeps answering after POST /shutdown, and a
    // test can check what a late request gets.
    handler = std::make_unique<Handler>(*watcher, s, [this] { stopped = true; });
    // The handler must exist first, because the server's options, with the head check and the
    // request log, come from it.
    server = std::make_unique<support::HttpServer>(
        [this](const support::ServerRequest& r) { return (*handler)(r); }, handler->server_options());
    // Port 0 lets the system pick a free port, which call() reads back from the server.
    server->start("127.0.0.1", 0);
  }

  support::HttpResponse call(const std::string& method, const std::string& target, HttpHeaders headers = {},
                             std::string body = "") {
    support::HttpRequest request;
    request.method = method;
    request.url = "http://127.0.0.1:" + std::to_string(server->port()) + target;
    request.headers = std::move(headers);
    request.body = std::move(body);
    request.timeout_seconds = 20;
    return support::http_request(request);
  }

  // Parsing throws on a body that is not JSON, so calling this and ignoring the result still
  // checks the reply's form.
  ordered_json json(const support::HttpResponse& response) { return ordered_json::parse(response.body); }

  // Keeps the order of arrival and any repeats, so comparing the list pins the order of the
  // headers as well as their presence.
  static std::vector<std::string> names(const support::HttpResponse& response) {
    std::vector<std::string> found;
    for (const auto& [name, value] : response.headers) found.push_back(name);
    return found;
  }

  static std::string header(const support::HttpResponse& response, const std::string& name) {
    for (const auto& [key, value] : response.headers)
      if (key == name) return value;
    return "<none>";
  }

  std::unique_ptr<Handler> handler;
  // Declared after handler and so destroyed before it: the server's callback uses the handler for
  // as long as the server runs.
  std::unique_ptr<support::HttpServer> server;
  // Atomic because the handler sets it on a thread of its own while the test's thread polls it.
  std::atomic<bool> stopped{false};
};

TEST_F(BridgeTest, CorsHeadersFollowTheOrigin) {
  serve();
  support::HttpResponse options = call("OPTIONS", "/send", {{"Origin", "http://localhost:8080"}});
  EXPECT_EQ(options.status, 204);
  // An allowed origin is echoed and comes with Vary, so a cache does not give one origin's reply
  // to another. The 204 has no content headers.
  EXPECT_EQ(names(options),
            (std::vector<std::string>{"Server", "Date", "Access-Control-Allow-Origin", "Vary",
                                      "Access-Control-Allow-Methods", "Access-Control-Allow-Headers",
                                      "Access-Control-Max-Age"}));
  EXPECT_EQ(header(options, "Access-Control-Allow-Origin"), "http://localhost:8080");
  EXPECT_THAT(header(options, "Server"), testing::StartsWith("QalvoTallyAgent/0.1 "));

  // A GET from a foreign origin is still answered, but without Access-Control-Allow-Origin, and so
  // the browser keeps the reply from that page. The query string plays no part in the routing.
  support::HttpResponse watch = call("GET", "/watch?x=1", {{"Origin", "https://evil.example"}});
  EXPECT_EQ(watch.status, 200);
  EXPECT_EQ(names(watch),
            (std::vector<std::string>{"Server", "Date", "Content-Type", "Content-Length",
                                      "Access-Control-Allow-Methods", "Access-Control-Allow-Headers",
                                      "Access-Control-Max-Age"}));
  // No cycle has run yet, so the watcher tracks nothing.
  EXPECT_EQ(json(watch)["tracked"], 0);
  EXPECT_EQ(json(watch)["running"], false);
}

TEST_F(BridgeTest, RoutesExactly) {
  serve();
  // Compared as text, not as parsed JSON, so the spaces after colons and commas are pinned too.
  EXPECT_EQ(call("GET", "/health").body, R"({"ok": true, "agent": "QalvoTallyAgent/0.1"})");
  // Paths must match exactly: a trailing slash makes another path.
  support::HttpResponse slash = call("GET", "/watch/");
  EXPECT_EQ(slash.status, 404);
  EXPECT_EQ(slash.body, R"({"error": "not found"})");
  EXPECT_EQ(call("POST", "/nothing").status, 404);
  // An unsupported method gets 501 even on a path that exists, and the reply carries no CORS
  // headers.
  support::HttpResponse put = call("PUT", "/watch");
  EXPECT_EQ(put.status, 501);
  EXPECT_EQ(header(put, "Access-Control-Allow-Methods"), "<none>");
  support::HttpResponse page = call("GET", "/dashboard");
  EXPECT_EQ(header(page, "Content-Type"), "text/html; charset=utf-8");
  // With this header browsers refuse to show the page inside another site's frame.
  EXPECT_EQ(header(page, "X-Frame-Options"), "DENY");
  EXPECT_THAT(page.body, HasSubstr("Starting up"));
  EXPECT_EQ(call("GET", "/watch", {{"Content-Length", "abc"}}).status, 400);  // the framework's answer
}

TEST_F(BridgeTest, RefusesForeignHostsAndForeignPostsBeforeReadingOn) {
  serve();
  // This GET carries no Origin, so the Host header is the one thing that gives the foreign name
  // away.
  support::HttpResponse rebound = call("GET", "/vouchers", {{"Host", "attacker.example:9123"}});
  EXPECT_EQ(rebound.status, 403);
  EXPECT_EQ(rebound.body, R"({"error": "host not allowed"})");
  // The host name is compared without regard to case, and 9123 passes although the port setting is
  // 0: the name decides. The next line covers the IPv6 loopback in its brackets.
  EXPECT_EQ(call("GET", "/health", {{"Host", "LOCALHOST:9123"}}).status, 200);
  EXPECT_EQ(call("GET", "/health", {{"Host", "[::1]:9123"}}).status, 200);

  support::HttpResponse foreign =
      call("POST", "/send", {{"Origin", "https://evil.example"}}, R"({"number": "ZRC-0001"})");
  EXPECT_EQ(foreign.status, 403);
  EXPECT_THAT(foreign.body, HasSubstr("not allowed"));
  // The refusal came before any work: the platform got no request, and the register was not read
  // to look the voucher up.
  EXPECT_TRUE(platform.requests().empty());
  EXPECT_TRUE(tally.requests_of(tally_sim::RequestKind::Vouchers).empty());
  EXPECT_FALSE(stopped);
}

TEST_F(BridgeTest, StopsForItsOwnPageAndForTheWindow) {
  serve();
  const std::string own = "http://127.0.0.1:0";  // the page's origin for this bridge's port setting
  // The status page sends its own Origin with the request. The window sends none, and a missing
  // Origin must not count as a foreign one.
  for (const HttpHeaders& headers : {HttpHeaders{{"Origin", own}}, HttpHeaders{}}) {
    // The first pass leaves the flag set, which would let the second pass succeed without a stop.
    // It waited for the flag, so no late callback can undo this reset.
    stopped = false;
    support::HttpResponse page = call("POST", "/shutdown", headers);
    EXPECT_EQ(page.status, 200);
    EXPECT_THAT(page.body, HasSubstr("The connector has stopped."));
    // The reply is written before the stop runs on its own thread, so the flag may still be false
    // when call() returns.
    EXPECT_TRUE(testing_support::wait_until([&] { return stopped.load(); }, 5));
  }
}

TEST_F(BridgeTest, StatusListsTheRegister) {
  std::vector<ordered_json> thirty;
  for (int i = 0; i < 30; ++i) thirty.push_back(sim_voucher("ZRC-" + std::to_string(100 + i)));
  // Three lines that show how a row is summed up: 1000.000 + 200.000 + 50 gives the amount 1250.0,
  // and the units Nos, Kgs, Nos become KGS and NOS, in upper case, sorted and without the repeat.
  thirty[0]["items"] = ordered_json::array({{{"name", "A"}, {"qty", "1 Nos"}, {"amount", "1000.000"}},
                                            {{"name", "B"}, {"qty", "2 Kgs"}, {"amount", "200.000"}},
                                            {{"name", "C"}, {"qty", "3 Nos"}, {"amount", "50"}}});
  set_vouchers(thirty);
  serve();
  ordered_json status = json(call("GET", "/status"));
  EXPECT_EQ(status["tally_connected"], true);
  EXPECT_EQ(status["vatin"], "OM1100223344");
  // The count is taken before the list is cut to STATUS_VOUCHER_LIMIT: 30 counted, 25 listed.
  // /vouchers below gives all 30.
  EXPECT_EQ(status["voucher_count"], 30);
  EXPECT_EQ(status["vouchers"].size(), 25u);
  EXPECT_EQ(status["vouchers"][0], ordered_json({{"number", "ZRC-100"},
                                                 {"type", "OM Tax Invoice"},
                                                 {"date", "20260601"},
                                                 {"party", BUYER},
                                                 {"line_count", 3},
                                                 {"amount", 1250.0},
                                                 {"units", {"KGS", "NOS"}}}));
  // Pins the number of members in the watch part, so adding or dropping one has to be reflected
  // here.
  EXPECT_EQ(status["watch"].size(), 6u);
  EXPECT_EQ(json(call("GET", "/vouchers"))["vouchers"].size(), 30u);
}

// The window asks /status every few seconds: with nothing changed in
// TallyPrime the register is read once, also for /vouchers; a new voucher
// is in the next reply. /preview builds what would be sent, so it always
// reads afresh.
TEST_F(BridgeTest, StatusReadsTheRegisterOnlyWhenTheCounterMoved) {
  serve();
  const auto reads = [&] { return full_reads(); };
  EXPECT_EQ(json(call("GET", "/status"))["voucher_count"], 3);
  EXPECT_EQ(json(call("GET", "/status"))["voucher_count"], 3);
  EXPECT_EQ(json(call("GET", "/vouchers"))["vouchers"].size(), 3u);
  // Three requests, one export: the second /status and /vouchers both reuse the read made by the
  // first.
  EXPECT_EQ(reads(), 1u);

  set_vouchers({sim_voucher("INV-0001", "10.000"), sim_voucher("ZRC-0001"), sim_voucher("ZRC-0002"),
                sim_voucher("ZRC-0003")});
  ordered_json status = json(call("GET", "/status"));
  EXPECT_EQ(status["voucher_count"], 4);
  EXPECT_EQ(status["vouchers"][3]["number"], "ZRC-0003");
  EXPECT_EQ(reads(), 2u);

  call("POST", "/preview", {}, R"({"number": "ZRC-0003"})");
  // The counter has not moved since the last /status, so this third read is the preview's own.
  EXPECT_EQ(reads(), 3u);

  // The shared read ages out with the safety interval.
  now += 600;
  json(call("GET", "/status"));
  // Nothing changed in the register here. The 600 seconds added to the clock are what cause the
  // fourth read.
  EXPECT_EQ(reads(), 4u);
}

// With the counter off, or a TallyPrime that gives no value, every request
// reads afresh.
TEST_F(BridgeTest, StatusWithoutACounterReadsEveryTime) {
  for (const bool off : {true, false}) {
    SCOPED_TRACE(off ? "counter off" : "no value");
    // Set before serve(), which creates the watcher that works with these settings.
    full_read_minutes = off ? 0 : 10;
    tally.set_counter_without_value(!off);
    serve();
    // Drops whatever was asked before, including the first pass's requests, so that the counts
    // below belong to the two /status calls alone.
    tally.clear_requests();
    json(call("GET", "/status"));
    json(call("GET", "/status"));
    EXPECT_EQ(full_reads(), 2u);
    // When switched off, the counter is not asked at all. When it gives no value it is asked once
    // per /status, and each of those answers still leads to a full read.
    EXPECT_EQ(asked(tally_sim::RequestKind::VoucherCounter), off ? 0u : 2u);
  }
}

TEST_F(BridgeTest, StatusWithTallyPrimeDown) {
  serve();
  // Stopped only after serve(), so the bridge itself is up and answers for a TallyPrime that is
  // gone.
  tally.stop();
  ordered_json status = json(call("GET", "/status"));
  EXPECT_EQ(status["tally_connected"], false);
  // Leaves out the first letter so that "Connect" and "connect" both match.
  EXPECT_THAT(status["error"].get<std::string>(), HasSubstr("onnect"));
  EXPECT_EQ(status["api_key_set"], true);
  // What the platform said of the key: nothing yet, no check has run.
  EXPECT_EQ(status["api_key"]["state"], "not_checked");
  EXPECT_EQ(status["api_key"]["words"], "API key stored, not checked yet");
  EXPECT_EQ(status.size(), 8u);
}

// A register that cannot be read is no empty one: the portal is told why.
TEST_F(BridgeTest, UnreadableRegisterAnswers502WithTheReason) {
  serve();
  // Only register exports are broken; TallyPrime itself still answers. That is why the reply is a
  // 502 and not the tally_connected false of a TallyPrime that is down.
  tally.set_fault(tally_sim::RequestKind::Vouchers, {tally_sim::Fault::Type::Malformed});
  for (const char* path : {"/vouchers", "/status"}) {
    support::HttpResponse reply = call("GET", path);
    EXPECT_EQ(reply.status, 502) << path;
    EXPECT_THAT(json(reply)["error"].get<std::string>(), StartsWith("parse failed: ")) << path;
  }
}

// TallyPrime answers one request at a time: while the watcher's export
// runs, /status answers from the last read without asking, and says why.
TEST_F(BridgeTest, StatusDuringALongRegisterReadAnswersFromTheLastRead) {
  serve();
  // Gives the bridge a register read and a company to fall back on: the busy reply further down is
  // built from these.
  EXPECT_EQ(json(call("GET", "/status"))["voucher_count"], 3);
  // A change in TallyPrime: the watcher reads the register in full.
  set_vouchers({sim_voucher("INV-0001", "10.000"), sim_voucher("ZRC-0001"), sim_voucher("ZRC-0002"),
                sim_voucher("ZRC-0003")});
  // Holds the export open for three seconds, the window in which the test asks /status and the
  // page.
  tally.set_fault(tally_sim::RequestKind::Vouchers, {tally_sim::Fault::Type::Delay, 3});
  // Moves the clock to five seconds past the start, which is the "since" expected in tally_busy.
  now += 5;
  tally.clear_requests();  // the first /status read the register too
  // The cycle blocks until the delayed export is done, so it needs a thread of its own while this
  // one calls the bridge.
  std::thread cycle_thread([&] { run_cycle(*watcher); });
  // Until the watcher's register request is with the simulator: only then
  // is every request it sees afterwards one that /status made.
  for (int i = 0; i < 2000; ++i) {  // up to 10 s on a loaded machine
    bool reading = false;
    {
      // The watcher's thread writes this member, so it is read under the lock. The inner scope
      // lets go of the lock before the sleep, or the cycle could be held up.
      std::lock_guard lock(watcher->_state_lock);
      reading = watcher->register_read_since.has_value();
    }
    // Both conditions are needed: the watcher may mark the read as begun before its request has
    // reached the simulator.
    if (reading && !tally.requests_of(tally_sim::RequestKind::Vouchers).empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Removes the watcher's own export, so anything listed from here on was asked by /status or the
  // page.
  tally.clear_requests();
  ordered_json status = json(call("GET", "/status"));
  const std::string page = call("GET", "/").body;
  // Taken before the join, because the cycle may ask TallyPrime for more once its export is over.
  const auto asked_meanwhile = tally.requests();
  cycle_thread.join();

  for (const auto& request : asked_meanwhile) ADD_FAILURE() << "asked meanwhile: " << to_string(request.kind);
  EXPECT_EQ(status["tally_connected"], true);
  EXPECT_EQ(status["tally_busy"],
            ordered_json({{"activity", "reading the voucher register"}, {"since", "2026-06-01T00:00:05Z"}}));
  EXPECT_EQ(status["vatin"], "OM1100223344");
  // Still 3 although the register now holds 4: the reply comes from the last finished read.
  EXPECT_EQ(status["voucher_count"], 3);
  EXPECT_EQ(status["vouchers"][1]["number"], "ZRC-0001");
  EXPECT_THAT(page, HasSubstr("TallyPrime is busy (reading the voucher register)"));

  // The read over, /status asks TallyPrime again and the member is gone.
  tally.clear_faults();
  ordered_json after = json(call("GET", "/status"));
  EXPECT_FALSE(after.contains("tally_busy"));
  EXPECT_EQ(after["voucher_count"], 4);
  EXPECT_THAT(call("GET", "/").body, testing::Not(HasSubstr("TallyPrime is busy")));
}

TEST_F(BridgeTest, PreviewChoosesAndValidates) {
  serve();
  // Without a body the bridge chooses the voucher itself.
  ordered_json preview = json(call("POST", "/preview"));
  EXPECT_EQ(preview["cim"]["number"], "ZRC-0001");
  EXPECT_EQ(preview["http_status"], 200);
  EXPECT_EQ(preview["validation"]["valid"], true);
  // A body that cannot be decoded counts as one that names no voucher; it is not an error here.
  EXPECT_EQ(json(call("POST", "/preview", {}, "\xff\xfe not utf-8"))["cim"]["number"], "ZRC-0001");

  // A number given as a JSON number is looked up as the text "123", hence a plain 404 and no type
  // error.
  support::HttpResponse numeric = call("POST", "/preview", {}, R"({"number": 123})");
  EXPECT_EQ(numeric.status, 404);
  EXPECT_EQ(json(numeric)["error"], "voucher '123' not found in Tally");

  // Changed while the bridge is running: the next request already goes by the new value. Without a
  // key the preview still builds the document but skips validation, and its note says so.
  key = "";
  ordered_json keyless = json(call("POST", "/preview", {}, R"({"number": "ZRC-0002"})"));
  EXPECT_EQ(keyless["cim"]["number"], "ZRC-0002");
  EXPECT_EQ(keyless["validation"], nullptr);
  EXPECT_EQ(keyless["note"], "QALVO_API_KEY not set - CIM only, not validated");
  EXPECT_TRUE(platform.requests_to("/invoices").empty());
}

TEST_F(BridgeTest, SendNeedsAKeyAndANumber) {
  serve();
  struct Case {
    std::string body;
    std::string error;
  };
  // An empty body, an empty number, text that is not JSON and an array in place of an object all
  // end in the same 400. /send does not choose a voucher by itself as /preview does.
  for (const Case& c : std::vector<Case>{{"", "number required"},
                                         {R"({"number": ""})", "number required"},
                                         {"not json", "number required"},
                                         {R"(["ZRC-0001"])", "number required"}}) {
    support::HttpResponse r = call("POST", "/send", {}, c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(json(r)["error"], c.error) << c.body;
  }
  key = "";
  // The voucher does not exist either, so the error shows that the key is checked before the
  // voucher is looked up.
  support::HttpResponse keyless = call("POST", "/send", {}, R"({"number": "NOT-THERE"})");
  EXPECT_EQ(keyless.status, 400);
  EXPECT_EQ(json(keyless)["error"], "QALVO_API_KEY not set on the agent");
  EXPECT_TRUE(platform.requests().empty());
}

TEST_F(BridgeTest, SendIsRecordedSoTheWatcherNeverSendsItAgain) {
  serve(/*auto_send=*/true);
  cycle();  // baseline: INV-0001, ZRC-0001, ZRC-0002
  // ZRC-0003 was not in the baseline, so with automatic sending on the watcher would send it in
  // its next cycle unless the send below is recorded.
  set_vouchers({sim_voucher("ZRC-0001"), sim_voucher("ZRC-0003")});

  support::HttpResponse sent = call("POST", "/send", {}, R"({"number": "ZRC-0003"})");
  EXPECT_EQ(sent.status, 200);
  ordered_json reply = json(sent);
  EXPECT_EQ(reply["ok"], true);
  // The bridge's own status is 200; the platform's 202 is passed on inside the body.
  EXPECT_EQ(reply["http_status"], 202);
  EXPECT_EQ(reply["voucher"], "ZRC-0003");
  EXPECT_EQ(reply["document_type"], "invoice");
  EXPECT_EQ(reply["response"]["status"], "accepted");
  EXPECT_EQ(entry("ZRC-0003")["ok"], true);
  EXPECT_EQ(entry("ZRC-0003")["attempts"], 1);
  EXPECT_EQ(status().sent, 1);

  cycle(5);
  cycle(60);
  // Two cycles later there is still one submission: the entry made by the clerk's send is what
  // holds the watcher back.
  EXPECT_EQ(submissions("ZRC-0003"), 1);
}

// Callers of the list that arrive together cost one register read and one
// list in memory, however many they are.
TEST_F(BridgeTest, CallersOfTheVoucherListShareOneRead) {
  std::vector<ordered_json> books;
  for (int i = 1; i <= 30; ++i) books.push_back(sim_voucher("ZRC-" + std::to_string(1000 + i)));
  set_vouchers({});
  serve(/*auto_send=*/false);
  cycle();
  set_vouchers(books);  // the counter moves: the watcher's read no longer answers
  tally.clear_requests();

  // Sized before the threads start, so each thread writes to its own slot and no reference is
  // moved by growth.
  std::vector<support::HttpResponse> replies(12);
  std::vector<std::thread> callers;
  for (auto& reply : replies) callers.emplace_back([&] { reply = call("GET", "/vouchers"); });
  for (auto& caller : callers) caller.join();

  // Twelve callers after a counter change, one export.
  EXPECT_EQ(full_reads(), 1u);
  for (const auto& reply : replies) {
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, replies[0].body);
  }
  EXPECT_EQ(json(replies[0])["vouchers"].size(), books.size());
}

TEST_F(BridgeTest, RefusedSendLeavesTheStateAsItWas) {
  serve(/*auto_send=*/false);
  cycle();
  // A snapshot of the whole stored state, so that a stray change outside the voucher's own entry
  // is noticed too.
  const ordered_json before = stored_state();
  // A refusal, and the answers that ask to be tried later: nothing stored.
  for (int status : {422, 503, 429}) {
    platform.set_fault("/invoices", Fault::reply(status, R"({"message": "no"})", "application/json"));
    support::HttpResponse r = call("POST", "/send", {}, R"({"number": "ZRC-0002"})");
    // The bridge answers 502 for each of the three, and http_status tells the caller which answer
    // the platform gave.
    EXPECT_EQ(r.status, 502);
    EXPECT_EQ(json(r)["ok"], false);
    EXPECT_EQ(json(r)["http_status"], status);
    // The baseline mark is all that is left: no attempt and no error were added to it.
    EXPECT_EQ(entry("ZRC-0002"), ordered_json({{"baseline", true}}));
    EXPECT_EQ(stored_state(), before);
  }
  // A voucher the watcher has not met yet: no entry afterwards either.
  set_vouchers({sim_voucher("ZRC-0009")});
  // The fault from the loop's last pass, 429, is still set, so this send is turned down as well.
  EXPECT_EQ(call("POST", "/send", {}, R"({"number": "ZRC-0009"})").status, 502);
  EXPECT_EQ(entry("ZRC-0009"), nullptr);
}

TEST_F(BridgeTest, SendOfAVoucherAlreadySentIsRefusedAndTransmitsNothing) {
  serve(/*auto_send=*/true);
  cycle();
  set_vouchers({sim_voucher("ZRC-0003"), sim_voucher("ZRC-0004")});
  cycle(5);  // the watcher sends ZRC-0003 and ZRC-0004
  ASSERT_EQ(entry("ZRC-0003")["ok"], true);
  ASSERT_EQ(call("POST", "/send", {}, R"({"number": "ZRC-0004"})").status, 409);
  // Taken before the fault is set, so the comparisons below show that the refused send changed
  // neither the entry nor the rest of the state.
  const ordered_json sent = entry("ZRC-0003");
  const ordered_json state = stored_state();

  // The portal sends it again while the platform drops its replies: the
  // record of the success must survive, so a later edit sends nothing.
  platform.set_fault("/invoices", Fault::close_connection());
  support::HttpResponse again = call("POST", "/send", {}, R"({"number": "ZRC-0003"})");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(json(again)["error"], "voucher ZRC-0003 was already sent (transaction " +
                                      sent["transaction_id"].get<std::string>() + ")");
  EXPECT_EQ(entry("ZRC-0003"), sent);
  EXPECT_EQ(stored_state(), state);
  platform.clear_faults();
  // An edited amount on a voucher already sent must not make the watcher send it a second time.
  set_vouchers({sim_voucher("ZRC-0003", "150.000"), sim_voucher("ZRC-0004")});
  cycle(60);
  EXPECT_EQ(submissions("ZRC-0003"), 1);
  EXPECT_EQ(submissions("ZRC-0004"), 1);
  EXPECT_EQ(entry("ZRC-0003")["ok"], true);
}

// "Send again" asks the platform's transaction list first: an invoice it
// holds is recorded, not sent twice; one it cannot place waits; only one
// the list shows missing goes out again.
TEST_F(BridgeTest, SendAgainAsksTheTransactionListFirst) {
  serve(/*auto_send=*/true);
  cycle();
  set_vouchers({sim_voucher("ZRC-0003")});
  // The platform stores the invoice but its reply is lost, so the agent cannot know the outcome
  // and marks the entry as interrupted.
  platform.set_fault("/invoices", Fault::lost_after_storing());
  cycle(5);
  platform.clear_faults();
  ASSERT_TRUE(is_interrupted(entry("ZRC-0003")));
  support::HttpResponse held = call("POST", "/send", {}, R"({"number": "ZRC-0003"})");
  // A 409 because nothing was transmitted, yet the entry turns to ok: the send found the
  // transaction in the platform's list and recorded it.
  EXPECT_EQ(held.status, 409);
  EXPECT_EQ(json(held)["error"],
            "voucher ZRC-0003 is already on the platform (transaction txn-000001); nothing was sent");
  EXPECT_EQ(entry("ZRC-0003")["ok"], true);
  EXPECT_EQ(submissions("ZRC-0003"), 1);

  set_vouchers({sim_voucher("ZRC-0003"), sim_voucher("ZRC-0004")});
  // Here the connection closes and the invoice is not stored. To the agent this looks the same as
  // the case above, and the list has to tell them apart.
  platform.set_fault("/invoices", Fault::close_connection());
  cycle(5);
  platform.clear_faults();
  support::HttpResponse early = call("POST", "/send", {}, R"({"number": "ZRC-0004"})");
  EXPECT_EQ(early.status, 409);
  EXPECT_EQ(
      json(early)["error"],
      "the platform's transaction list cannot show yet whether it has voucher ZRC-0004; nothing was sent - "
      "try again later");
  // Transactions of other vouchers before and after show the list reaches
  // past it.
  platform.add_transaction({{"id", "txn-earlier"},
                            {"created_at", "2026-05-31T20:00:00Z"},
                            {"metadata", {{"source_voucher_number", "ZRC-0099"}}}});
  platform.add_transaction({{"id", "txn-later"},
                            {"created_at", "2026-06-01T01:00:00Z"},
                            {"metadata", {{"source_voucher_number", "ZRC-0100"}}}});
  // By now the list has entries dated before and after the attempt, and fifteen minutes have
  // passed, so its silence about ZRC-0004 counts as proof that the invoice is missing.
  now += 900;
  EXPECT_EQ(call("POST", "/send", {}, R"({"number": "ZRC-0004"})").status, 200);
  EXPECT_EQ(entry("ZRC-0004")["ok"], true);
  // Two submissions: the one that was cut off and the one made after the list had been checked.
  EXPECT_EQ(submissions("ZRC-0004"), 2);
}

// A gateway time-out after the platform stored the invoice: held, settled
// as sent with the platform's transaction, and the portal's send refused.
TEST_F(BridgeTest, GatewayTimeoutAfterStoringIsSettledAndNeverSentTwice) {
  serve(/*auto_send=*/true);
  cycle();
  set_vouchers({sim_voucher("ZRC-0005")});
  platform.set_fault("/invoices", Fault::after_storing(504, "upstream timed out"));
  cycle(5);
  platform.clear_faults();
  ASSERT_TRUE(is_interrupted(entry("ZRC-0005")));
  EXPECT_EQ(entry("ZRC-0005")["http_status"], 504);
  cycle(60);
  cycle(60);
  EXPECT_EQ(submissions("ZRC-0005"), 1) << "an unknown outcome is never retried by itself";
  // Called directly here, since the two cycles before it sent nothing again. It finds the stored
  // invoice and gives the entry its transaction.
  settle_interrupted(*watcher);
  EXPECT_EQ(entry("ZRC-0005")["ok"], true);
  EXPECT_EQ(entry("ZRC-0005")["transaction_id"], "txn-000001");
  support::HttpResponse again = call("POST", "/send", {}, R"({"number": "ZRC-0005"})");
  EXPECT_EQ(again.status, 409);
  // The wording differs from "already on the platform" because the entry is settled by now, and
  // the refusal comes from the agent's own record.
  EXPECT_EQ(json(again)["error"], "voucher ZRC-0005 was already sent (transaction txn-000001)");
  EXPECT_EQ(submissions("ZRC-0005"), 1);
}

TEST_F(BridgeTest, CreatedIsAccepted) {
  serve(/*auto_send=*/false);
  cycle();
  // The platform stores the invoice and answers 201 where it normally answers 202; both have to
  // count as success. The voucher is a baseline one, which the clerk may still send by hand.
  platform.set_fault("/invoices", Fault::after_storing(201));
  support::HttpResponse sent = call("POST", "/send", {}, R"({"number": "ZRC-0002"})");
  EXPECT_EQ(sent.status, 200);
  EXPECT_EQ(entry("ZRC-0002")["ok"], true);
  EXPECT_EQ(entry("ZRC-0002")["transaction_id"], "txn-000001");
}

// With automatic sending off, a new voucher waits for the clerk's "Send".
TEST_F(BridgeTest, DetectedVoucherGoesOutOnTheClerksSend) {
  serve(/*auto_send=*/false);
  cycle();
  set_vouchers({sim_voucher("ZRC-0006")});
  cycle(5);
  // at() throws if the list is empty, where the index operator would add a null row and hide the
  // cause.
  ASSERT_EQ(json(call("GET", "/watch"))["held"].at(0)["action"], "send");
  EXPECT_EQ(call("POST", "/send", {}, R"({"number": "ZRC-0006"})").status, 200);
  EXPECT_EQ(entry("ZRC-0006")["ok"], true);
  EXPECT_TRUE(json(call("GET", "/watch"))["held"].empty());
}

TEST_F(BridgeTest, ANumberAlreadyUsedIsRefusedAndItsNoticeCanBeDismissed) {
  serve(/*auto_send=*/true);
  cycle();
  set_vouchers({sim_voucher("ZRC-0007")});
  cycle(5);
  ASSERT_EQ(entry("ZRC-0007")["ok"], true);
  // The same number under another voucher type and date. The watcher's keys contain the type, so
  // this voucher has no entry under its own key, and the number alone must give it away.
  ordered_json retyped = sim_voucher("ZRC-0007", "100.000", BUYER, "Sales");
  retyped["date"] = "20260520";
  set_vouchers({retyped});
  support::HttpResponse refused = call("POST", "/send", {}, R"({"number": "ZRC-0007"})");
  EXPECT_EQ(refused.status, 409);
  EXPECT_THAT(
      json(refused)["error"].get<std::string>(),
      StartsWith("invoice number ZRC-0007 was already used by the invoice sent on 2026-06-01 (txn-000001)"));
  EXPECT_EQ(submissions("ZRC-0007"), 1);

  // The refused send is not what the notice is checked on: this cycle lets the watcher meet the
  // retyped voucher and hold it.
  cycle(60);
  const ordered_json held = json(call("GET", "/watch"))["held"];
  ASSERT_EQ(held.size(), 1u);
  // An unknown id gives 404 and a missing one 400. The id that works is read from /watch, as a
  // page would do, so the test does not depend on how ids are formed.
  EXPECT_EQ(call("POST", "/dismiss", {}, R"({"id": "hold:nothing"})").status, 404);
  EXPECT_EQ(call("POST", "/dismiss", {}, R"({})").status, 400);
  EXPECT_EQ(call("POST", "/dismiss", {}, ordered_json{{"id", held[0]["id"]}}.dump()).status, 200);
  EXPECT_TRUE(json(call("GET", "/watch"))["held"].empty());
}

TEST_F(BridgeTest, NothingIsSentAfterTheStoppedPage) {
  serve(/*auto_send=*/false);
  cycle();
  ASSERT_EQ(call("POST", "/shutdown").status, 200);
  support::HttpResponse late = call("POST", "/send", {}, R"({"number": "ZRC-0002"})");
  // The test's stop callback leaves the server running, so this 503 is the bridge's own refusal.
  // The same voucher could be sent before the stop.
  EXPECT_EQ(late.status, 503);
  EXPECT_EQ(json(late)["error"], "the connector is stopping; nothing was sent");
  EXPECT_TRUE(platform.requests_to("/invoices").empty());
  EXPECT_EQ(entry("ZRC-0002"), ordered_json({{"baseline", true}}));
}

TEST_F(BridgeTest, SendOfAVoucherInFlightIsRefused) {
  serve();
  {
    // The lock guards in_flight against the server's threads. It has to be released before call(),
    // because the bridge takes it too and the request would wait until it timed out.
    std::lock_guard lock(watcher->_state_lock);
    // Stands for a transmission under way on another thread. The key is the voucher type and the
    // number joined by a bar, and must match the register's row exactly.
    watcher->in_flight.insert("OM Tax Invoice|ZRC-0002");
  }
  support::HttpResponse busy = call("POST", "/send", {}, R"({"number": "ZRC-0002"})");
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(json(busy)["error"], "voucher ZRC-0002 is being sent right now");
  EXPECT_TRUE(platform.requests_to("/invoices").empty());
}

// A state of years may hold more held vouchers than anyone reads: /watch
// and the page list the first ones and say how many there are.
TEST_F(BridgeTest, WatchListsTheFirstHeldRowsAndTheirTotal) {
  ordered_json seen = ordered_json::object();
  for (int i = 0; i < 250; ++i)
    seen["OM Tax Invoice|ZRC-" + std::to_string(i)] = {{"voucher", "ZRC-" + std::to_string(i)},
                                                       {"type", "OM Tax Invoice"},
                                                       {"ok", false},
                                                       {"stage", "precheck"},
                                                       {"error", "company has no VAT registration number"}};
  // Written before serve(), so the watcher starts with these 250 failed vouchers already in its
  // state.
  write_earlier_state(ordered_json{{"seen", seen}, {"baselined", true}}.dump());
  serve();
  const ordered_json watch = json(call("GET", "/watch"));
  EXPECT_EQ(watch["held"].size(), HELD_ROWS_SHOWN);
  EXPECT_EQ(watch["held_total"], 250);
  EXPECT_EQ(watch["held"][0]["voucher"], "ZRC-0");
  // 250 held rows less the ones shown leave 50, so this text has to change along with
  // HELD_ROWS_SHOWN.
  EXPECT_THAT(call("GET", "/").body, HasSubstr("&hellip; and 50 more"));
}

// A flood of requests cannot fill the log: a burst, then a few lines a
// second, and the next line written says how many were left out.
TEST(RequestLog, BudgetLetsABurstThroughThenCountsWhatItDrops) {
  LogBudget budget(/*per_second=*/2, /*burst=*/3);
  // Starts at a value that cannot be right, so the zero checked below shows that take() wrote to
  // it.
  std::size_t dropped = 99;
  int written = 0;
  // All ten come at the same instant, so nothing is refilled: the burst of 3 is written and 7 are
  // dropped.
  for (int i = 0; i < 10; ++i) written += budget.take(100.0, dropped);
  EXPECT_EQ(written, 3);
  EXPECT_EQ(dropped, 0u);
  // After 0.2 s at 2 lines a second only 0.4 of a line has come back, so this one is refused and
  // becomes the eighth dropped.
  EXPECT_FALSE(budget.take(100.2, dropped));
  EXPECT_TRUE(budget.take(100.6, dropped)) << "a line's worth has come back";
  // 7 from the loop and 1 at 100.2. The count is handed over with the next line that is let
  // through, and then starts again from zero, as the last check shows.
  EXPECT_EQ(dropped, 8u);
  EXPECT_TRUE(budget.take(200, dropped));
  EXPECT_EQ(dropped, 0u);
}

TEST(RequestLog, QuietForSuccessfulPollsOnly) {
  support::ServerRequest request;
  request.method = "GET";
  request.target = "/watch?x=1";
  request.version = "HTTP/1.1";
  request.peer_address = "127.0.0.1";
  support::ServerResponse ok;
  // The query string does not stop /watch from counting as a quiet poll.
  EXPECT_EQ(request_log_line(request, ok, START), "");
  support::ServerResponse missing;
  missing.status = 404;
  // The same poll is logged once it fails. The line includes its own newline, and its time comes
  // from the argument, not from the system's clock.
  EXPECT_EQ(request_log_line(request, missing, START),
            "127.0.0.1 - - [01/Jun/2026 00:00:00] \"GET /watch?x=1 HTTP/1.1\" 404 -\n");
  request.target = "/vouchers";
  // A successful /vouchers is logged, as it is not one of the quiet paths.
  EXPECT_NE(request_log_line(request, ok, START), "");
}

}  // namespace
}  // namespace tally_agent
