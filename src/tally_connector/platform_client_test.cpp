#include "tally_connector/platform_client.h"

#include "platform_sim/platform_sim.h"
#include "platform_sim/tls_transport.h"
#include "support/json_text.h"
#include "support/text.h"
#include "test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <future>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace tally_connector {
namespace {

using platform_sim::Fault;
using platform_sim::PlatformSim;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string KEY = platform_sim::DEFAULT_API_KEY;

// "ش" repeated: two UTF-8 bytes per character.
std::string arabic(std::size_t characters) {
  std::string text;
  for (std::size_t i = 0; i < characters; ++i) text += "\xD8\xB4";
  return text;
}

class PlatformClientTest : public ::testing::Test {
 protected:
  void SetUp() override { sim.start(); }

  // Has the simulator answer `status` with `body` on /canned, then calls it.
  ApiReply canned(int status, const std::string& body, bool raw = false) {
    sim.set_fault("/canned", Fault::reply(status, body));
    return api(sim.api_base(), "/canned", KEY, "GET", std::nullopt, raw);
  }

  PlatformSim sim;
};

TEST(PlatformClient, ApiBaseAppendsThePath) {
  EXPECT_EQ(api_base("https://sandbox.qalvo.om"), "https://sandbox.qalvo.om/peppol-api/api/v1");
}

TEST_F(PlatformClientTest, ClassifiesEachOutcome) {
  const std::string html = "<html>" + std::string(2994, 'x');  // 3000 characters
  std::string xml = "<?xml version=\"1.0\"?><Invoice>";
  while (xml.size() < 40000) xml += "<cbc:Note>" + arabic(20) + "</cbc:Note>";
  xml += "</Invoice>";
  const std::string deep = std::string(50000, '[') + std::string(50000, ']');

  struct Case {
    const char* name;
    int status;
    std::string body;
    bool raw;
    ordered_json expected;
  };
  const std::vector<Case> cases = {
      {"2xx JSON map", 200, R"({"valid": false, "score": 40})", false, {{"valid", false}, {"score", 40}}},
      {"2xx empty list", 200, "[]", false, ordered_json::array()},
      {"202 accepted", 202, R"({"transaction_id": "t1"})", false, {{"transaction_id", "t1"}}},
      {"2xx JSON null", 200, "null", false, nullptr},
      {"2xx JSON with non-ASCII", 200, "{\"name\": \"" + arabic(3) + "\"}", false, {{"name", arabic(3)}}},
      {"2xx HTML cut", 200, html, false, html.substr(0, 1500)},
      {"2xx text cut by characters", 200, arabic(2000), false, arabic(1500)},
      {"2xx empty", 204, "", false, ""},
      {"2xx with a byte-order mark", 200, "\xEF\xBB\xBF{}", false, "\xEF\xBB\xBF{}"},
      {"2xx NaN is not JSON", 200, "NaN", false, "NaN"},
      // Past 64 bits an integer keeps its digits; a fraction or an exponent stays a double.
      {"2xx integers past 64 bits exact",
       200,
       R"({"id": 123456789012345678901234567890, "low": -9223372036854775809, "over": 18446744073709551616,)"
       R"( "max": 18446744073709551615, "min": -9223372036854775808, "fraction": 123456789012345678901.0,)"
       R"( "exponent": 1e21, "small": 7})",
       false,
       {{"id", "123456789012345678901234567890"},
        {"low", "-9223372036854775809"},
        {"over", "18446744073709551616"},
        {"max", std::numeric_limits<std::uint64_t>::max()},
        {"min", std::numeric_limits<std::int64_t>::min()},
        {"fraction", 123456789012345678901.0},
        {"exponent", 1e21},
        {"small", 7}}},
      {"2xx number past the double range is text", 200, "[1e400]", false, "[1e400]"},
      {"2xx nested too deep is text", 200, deep, false, deep.substr(0, 1500)},
      {"2xx invalid UTF-8", 200, "ab\xFF\xC3(cd", false, "ab\xEF\xBF\xBD\xEF\xBF\xBD(cd"},
      {"2xx JSON holding invalid UTF-8", 200, "{\"a\": \"x\xFFy\"}", false, {{"a", "x\xEF\xBF\xBDy"}}},
      {"422 JSON kept as text", 422, R"({"detail": "Unprocessable"})", false,
       R"({"detail": "Unprocessable"})"},
      {"3xx not parsed", 302, "[]", false, "[]"},
      {"500 cut", 500, html, false, html.substr(0, 1500)},
      {"raw 2xx whole", 200, xml, true, xml},
      {"raw 2xx JSON not parsed", 200, "[]", true, "[]"},
      {"raw 500 cut by characters", 500, arabic(1600), true, arabic(1500)},
  };
  for (const auto& c : cases) {
    const ApiReply reply = canned(c.status, c.body, c.raw);
    EXPECT_EQ(reply.status, c.status) << c.name;
    EXPECT_EQ(reply.body, c.expected) << c.name;
  }
}

TEST_F(PlatformClientTest, SendsTheBodyAsAsciiJsonWithTheFixedHeaders) {
  const ordered_json envelope = {
      {"invoice",
       {{"buyer", {{"name", "\xD8\xB4\xD8\xB1\xD9\x83\xD8\xA9 \xF0\x9F\x98\x80"}}}, {"quantity", 10.0}}},
      {"metadata", {{"source", "tally"}}}};
  const ApiReply reply = api(sim.api_base(), "/invoices/validate", KEY, "POST", envelope);
  ASSERT_EQ(reply.status, 200);
  ASSERT_TRUE(reply.body.is_object());

  const auto recorded = sim.requests_to("/invoices/validate");
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].method, "POST");
  EXPECT_EQ(recorded[0].body,
            R"({"invoice": {"buyer": {"name": "\u0634\u0631\u0643\u0629 \ud83d\ude00"}, "quantity": 10.0}, )"
            R"("metadata": {"source": "tally"}})");
  EXPECT_EQ(recorded[0].header("X-API-Key"), KEY);
  EXPECT_EQ(recorded[0].header("Content-Type"), "application/json");
  EXPECT_EQ(recorded[0].header("Accept"), "application/json");

  api(sim.api_base(), "/invoices/preview-xml", KEY, "POST", envelope, true);
  EXPECT_EQ(sim.requests_to("/invoices/preview-xml").at(0).header("Accept"), "application/xml");
}

TEST_F(PlatformClientTest, RequestsWithoutBodyStillCarryContentType) {
  api(sim.api_base(), "/transactions?limit=200", KEY);
  api(sim.api_base(), "/invoices/recipients/analyze?peppol_id=0248%3AOM1100456789", KEY, "POST");
  const auto recorded = sim.requests();
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_EQ(recorded[0].method, "GET");
  EXPECT_EQ(recorded[0].target, "/peppol-api/api/v1/transactions?limit=200");
  EXPECT_EQ(recorded[0].body, "");
  EXPECT_EQ(recorded[0].header("Content-Type"), "application/json");
  EXPECT_EQ(recorded[1].method, "POST");
  EXPECT_EQ(recorded[1].target,
            "/peppol-api/api/v1/invoices/recipients/analyze?peppol_id=0248%3AOM1100456789");
  EXPECT_EQ(recorded[1].body, "");
  EXPECT_EQ(recorded[1].header("Content-Length"), "0");
  EXPECT_EQ(recorded[1].header("Content-Type"), "application/json");
}

TEST_F(PlatformClientTest, KeysGoUnchangedAndNeverIntoTexts) {
  const ApiReply empty = api(sim.api_base(), "/transactions", "");
  EXPECT_EQ(empty.status, 401);
  EXPECT_TRUE(empty.body.is_string());  // an error reply is never parsed
  const auto recorded = sim.requests();
  ASSERT_EQ(recorded.size(), 1u);
  int seen = 0;
  for (const auto& [name, value] : recorded[0].headers) {
    if (name == "X-API-Key") {
      ++seen;
      EXPECT_EQ(value, "");
    }
  }
  EXPECT_EQ(seen, 1);

  // A key that would split the header is not sent, and not repeated.
  const std::string smuggling = "secret-part\r\nX-Injected: 1";
  const ApiReply refused = api(sim.api_base(), "/transactions", smuggling);
  EXPECT_EQ(refused.status, 0);
  EXPECT_FALSE(refused.request_written);
  EXPECT_THAT(refused.body.get<std::string>(), Not(HasSubstr("secret-part")));
  EXPECT_EQ(sim.requests().size(), 1u);
}

TEST_F(PlatformClientTest, NoReplyGivesStatusZeroWithTheFailure) {
  sim.set_fault(std::nullopt, Fault::close_connection());
  const ApiReply dropped = api(sim.api_base(), "/transactions", KEY);
  EXPECT_EQ(dropped.status, 0);
  ASSERT_TRUE(dropped.body.is_string());
  EXPECT_FALSE(dropped.body.get<std::string>().empty());

  const std::string base = sim.api_base();
  sim.stop();
  const ApiReply refused = api(base, "/transactions", KEY);
  EXPECT_EQ(refused.status, 0);
  ASSERT_TRUE(refused.body.is_string());
  EXPECT_THAT(refused.body.get<std::string>(), HasSubstr("onnect"));
}

// Whether a call without a reply may still have reached the platform.
TEST_F(PlatformClientTest, TellsWhetherTheRequestMayHaveArrived) {
  PlatformSim gone;
  gone.start();
  const std::string refused_base = gone.api_base();
  gone.stop();
  sim.set_fault("/invoices/slow", Fault::delay(5));  // cut short when the fixture stops the simulator
  sim.set_fault("/invoices/closed", Fault::close_connection());
  const ordered_json envelope = {{"invoice", {{"number", "ZRC-0001"}}}, {"metadata", {{"source", "tally"}}}};

  struct Case {
    const char* name;
    std::string base;
    std::string path;
    double timeout;
    long status;
    bool written;
    // Requests to the path the simulator holds once the call has returned;
    // unset where the call gave up first, as the simulator may not have got
    // to it yet.
    std::optional<std::size_t> recorded;
  };
  const std::vector<Case> cases = {
      {"connection refused", refused_base, "/invoices", 30, 0, false, 0},
      {"no reply within the timeout", sim.api_base(), "/invoices/slow", 0.3, 0, true, std::nullopt},
      {"closed after reading the request", sim.api_base(), "/invoices/closed", 30, 0, true, 1},
      {"a reply", sim.api_base(), "/invoices/validate", 30, 200, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ApiReply reply = api(c.base, c.path, KEY, "POST", envelope, false, c.timeout);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.request_written, c.written);
    if (c.recorded) {
      EXPECT_EQ(sim.requests_to(c.path).size(), *c.recorded);
    }
  }
}

// What the platform has answered to an invoice it may have stored, as the
// caller sees it: the stored transaction is there whatever the answer.
TEST_F(PlatformClientTest, InvoiceAnswersReachTheCallerWhateverWasStored) {
  const ordered_json envelope = ordered_json::parse(R"({
    "invoice": {"number": "ZRC-0001", "issue_date": "2026-06-01", "seller": {"vat_number": "OM1100223344"},
                "om_invoice_kind": "simplified", "lines": [{"line_number": 1}]},
    "metadata": {"source_company": "Qalvo Oman SPC", "source_voucher_type": "OM Tax Invoice",
                 "source_voucher_number": "ZRC-0001"}})");
  Fault maintenance = Fault::reply(503, "down for maintenance");
  maintenance.headers = {{"Retry-After", "120"}};
  struct Case {
    const char* name;
    Fault fault;
    long status;
    std::optional<std::string> retry_after;
    std::size_t stored;
  };
  const std::vector<Case> cases = {
      {"503 for maintenance", maintenance, 503, "120", 0},
      {"504 after storing", Fault::after_storing(504, "Gateway Time-out"), 504, std::nullopt, 1},
      {"reply lost after storing", Fault::lost_after_storing(), 0, std::nullopt, 2},
      {"201 after storing", Fault::after_storing(201), 201, std::nullopt, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim.set_fault("/invoices", c.fault);
    const ApiReply reply = api(sim.api_base(), "/invoices", KEY, "POST", envelope);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.retry_after, c.retry_after);
    EXPECT_TRUE(reply.request_written);
    EXPECT_EQ(sim.transactions().size(), c.stored);
  }
  const ApiReply created = api(sim.api_base(), "/invoices", KEY, "POST", envelope);
  ASSERT_TRUE(created.body.is_object()) << created.body.dump();
  EXPECT_EQ(created.body["transaction_id"], sim.transactions().back()["id"]);
}

TEST(PlatformClientTls, RefusesASelfSignedCertificate) {
  if (!platform_sim::https_available())
    GTEST_SKIP() << "this build's platform simulator serves no HTTPS (the Windows build has no TLS library)";
  if (testing_support::running_under_wine())
    GTEST_SKIP() << "Schannel under Wine accepts a certificate that no authority vouches for; real Windows "
                    "and the Linux build refuse it";
  PlatformSim sim;
  sim.start_https();
  const ApiReply reply = api(sim.api_base(), "/transactions", KEY);
  EXPECT_EQ(reply.status, 0);
  ASSERT_TRUE(reply.body.is_string());
  EXPECT_THAT(reply.body.get<std::string>(), HasSubstr("certificate"));
  // The request never got past the handshake.
  EXPECT_TRUE(sim.requests().empty());
  EXPECT_FALSE(reply.request_written);
}

TEST_F(PlatformClientTest, WorksWithTheEndpointsFromSeveralThreads) {
  sim.add_participant({"0248:OM1100456789", true});
  const std::string path =
      "/invoices/recipients/analyze?peppol_id=" + support::percent_encode_query_value("0248:OM1100456789");
  std::vector<std::future<ApiReply>> calls;
  for (int i = 0; i < 8; ++i) {
    calls.push_back(std::async(std::launch::async, [&] { return api(sim.api_base(), path, KEY, "POST"); }));
  }
  for (auto& call : calls) {
    const ApiReply reply = call.get();
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(
        reply.body,
        (ordered_json{{"peppol_id", "0248:OM1100456789"}, {"exists", true}, {"can_receive_invoices", true}}));
  }
}

TEST(PlatformClient, PercentEncodesQueryValues) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"0248:OM1100223344", "0248%3AOM1100223344"},
      {"AZaz09-._~", "AZaz09-._~"},
      {"a b+c/d?e&f=g%", "a%20b%2Bc%2Fd%3Fe%26f%3Dg%25"},
      {"\xC3\xA9\xD8\xB4", "%C3%A9%D8%B4"},
      {"", ""},
  };
  for (const auto& [text, encoded] : cases)
    EXPECT_EQ(support::percent_encode_query_value(text), encoded) << text;
}

TEST(PlatformClient, MaybeJsonParsesOrCutsByCharacters) {
  EXPECT_EQ(_maybe_json(R"({"a": [1, 2.5, true]})"), (ordered_json{{"a", {1, 2.5, true}}}));
  EXPECT_EQ(_maybe_json("\"text\""), "text");
  EXPECT_EQ(_maybe_json("{\"a\": 1,}"), "{\"a\": 1,}");
  const std::string long_text = std::string(1499, 'x') + "\xC3\xA9" + "tail";
  EXPECT_EQ(_maybe_json(long_text), std::string(1499, 'x') + "\xC3\xA9");
  EXPECT_EQ(_cut_text("\xF0\x9F\x98\x80\xF0\x9F\x98\x80", 1), "\xF0\x9F\x98\x80");
  EXPECT_EQ(_cut_text("abc", 5), "abc");
}

}  // namespace
}  // namespace tally_connector
