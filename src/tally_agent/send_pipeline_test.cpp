// The send pipeline: its local checks as pure functions, and one voucher's
// road through the platform simulator.
#include "tally_agent/send_pipeline.h"

#include "support/text.h"
#include "tally_agent/agent_test_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tally_agent {
namespace {

using namespace testing_fixture;
using platform_sim::Fault;
using tally_connector::ItemTable;
using tally_connector::PartyDirectory;
using tally_connector::VoucherLine;
using testing::HasSubstr;

const CompanyInfo COMPANY_OK{COMPANY, "OM1100223344", "Oman"};
const BuyerInfo VAT_BUYER{BUYER, "OM1200334455", "Sundry Debtors"};
const BuyerInfo B2C_BUYER{"Walk-in Customer", "", "Sundry Debtors"};
const BuyerInfo EXPORT_BUYER{"Dubai Metals FZE", "AE100200300400500", "Sundry Debtors"};

PartyDirectory parties() {
  return {ordered_json::parse(R"({"buyers": {"Dubai Metals FZE": {"country": "ae"}}})")};
}

// validation_detail works on the parsed reply alone, so this test needs neither the simulator nor
// a voucher.
TEST(ValidationDetail, RendersTheFirstSixErrors) {
  // Ten errors are four more than validation_detail renders, so E6 to E9 have to be missing from
  // the text expected below.
  ordered_json ten = ordered_json::array();
  for (int i = 0; i < 10; ++i)
    ten.push_back({{"code", "E" + std::to_string(i)}, {"field", "f"}, {"message", "m"}});
  struct Case {
    const char* reply;
    std::string detail;
  };
  // The rows cover replies that do not keep to the usual shape. A missing code shows as "?" and a
  // missing message as "(no message)", while an empty field leaves nothing before the colon, as in
  // "[7] : bad". Codes and messages that are not strings are written as JSON, errors that are not
  // objects stand without brackets, and an `errors` that is plain text is taken whole.
  const std::vector<Case> cases = {
      {R"({"valid": false, "errors": []})", "validation failed"},
      {R"({"valid": false})", "validation failed"},
      {R"({"valid": false, "errors": [{"code": 7, "field": "", "message": "bad"}, {"field": "x"}]})",
       "[7] : bad; [?] x: (no message)"},
      {R"({"valid": false, "errors": [{"code": true, "field": "a", "message": {"k": 1}}, "plain", 3]})",
       "[true] a: {\"k\": 1}; plain; 3"},
      {R"({"valid": false, "errors": "the whole invoice"})", "the whole invoice"},
  };
  for (const Case& c : cases) EXPECT_EQ(validation_detail(ordered_json::parse(c.reply)), c.detail) << c.reply;
  const std::string six = validation_detail({{"valid", false}, {"errors", ten}});
  EXPECT_EQ(six, "[E0] f: m; [E1] f: m; [E2] f: m; [E3] f: m; [E4] f: m; [E5] f: m");

  // The message alone is 600 characters, past CHECK_TEXT_LIMIT, so the result has to be cut to
  // exactly 500 whatever is put in front of it.
  ordered_json long_error = {{"errors", {{{"code", "X"}, {"message", std::string(600, 'a')}}}}};
  EXPECT_EQ(support::utf8_length(validation_detail(long_error)), 500u);
}

// Gives each test one voucher, ZRC-0001, read through the gateway just as the pipeline would get
// it. The vouchers must be set before get_vouchers asks for them, and the base SetUp runs before
// either.
class SendOneTest : public AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    p = pipeline();
    set_vouchers({sim_voucher("ZRC-0001")});
    vouchers = tally_connector::get_vouchers(p.gateway);
  }
  // Uses the default transmission, which cannot be called off, so value() has an outcome to
  // return. A voucher stopped by validation also yields an outcome, one whose entry names the
  // stage.
  SendOutcome send() {
    std::optional<SendOutcome> outcome = _send_one(p, vouchers.at(0));
    return outcome.value();
  }
  SendPipeline p;
  std::vector<Voucher> vouchers;
};

TEST_F(SendOneTest, AcceptedTransmission) {
  SendOutcome out = send();
  // An ordered_json object compares its members in sequence, so this fixes the order of the
  // entry's members as well as their values. A new or moved member has to be reflected here.
  EXPECT_EQ(out.entry, ordered_json({{"voucher", "ZRC-0001"},
                                     {"type", "OM Tax Invoice"},
                                     {"date", "20260601"},
                                     {"at", "2026-06-01T00:00:00Z"},
                                     {"customer", BUYER},
                                     {"amount", "105.000"},
                                     {"vat", "5.000"},
                                     {"routing", "B2B \u2014 full Peppol delivery"},
                                     {"kind", "standard"},
                                     {"ok", true},
                                     {"stage", "send"},
                                     {"http_status", 202},
                                     {"transaction_id", "txn-000001"},
                                     {"error", ""}}));
  EXPECT_EQ(out.meaning, tally_connector::Transmission::accepted);
  std::vector<std::string> paths;
  for (const auto& r : platform.requests()) paths.push_back(r.path);
  // The whole list is compared, so an additional request fails the test as much as a wrong order:
  // first the buyer's reachability, then validation, then the transmission itself.
  EXPECT_EQ(paths,
            (std::vector<std::string>{"/invoices/recipients/analyze", "/invoices/validate", "/invoices"}));
  // The participant is the prefix 0248, a colon and the buyer's VAT number. The colon has to
  // arrive percent-encoded, as %3A, in the query string.
  EXPECT_EQ(platform.requests()[0].target, std::string(platform_sim::API_PATH) +
                                               "/invoices/recipients/analyze?peppol_id=0248%3AOM1200334455");
}

TEST_F(SendOneTest, BlockingValidationStopsBeforeTheTransmission) {
  // `valid` is the number 0 here, not false, and must block all the same. The status is 200, so
  // the stop comes from the body and not from an HTTP error.
  platform.set_fault(
      "/invoices/validate",
      Fault::reply(200, R"({"valid": 0, "score": 40, "errors": [{"code": "B", "message": "m"}]})",
                   "application/json"));
  ordered_json entry = send().entry;
  EXPECT_EQ(entry["stage"], "validate");
  EXPECT_EQ(entry["http_status"], 200);
  EXPECT_EQ(entry["score"], 40);
  EXPECT_EQ(entry["error"], "[B] : m");
  // requests_to matches the path exactly: the request to /invoices/validate was made, yet it does
  // not count as one to /invoices.
  EXPECT_TRUE(platform.requests_to("/invoices").empty());
}

TEST_F(SendOneTest, OtherValidationAnswersLetTheTransmissionGo) {
  // None of these replies says that the invoice is invalid: one approves it, one has no `valid`
  // member and one is an error that is not JSON. Validation stops a voucher only on an explicit
  // negative, so all three go on to the transmission.
  for (Fault validation :
       {Fault::reply(200, R"({"valid": true})", "application/json"),
        Fault::reply(200, R"({"score": 10})", "application/json"), Fault::reply(422, "not json at all")}) {
    platform.set_fault("/invoices/validate", validation);
    ordered_json entry = send().entry;
    EXPECT_EQ(entry["stage"], "send") << validation.body;
    // The second reply does carry a score of 10, but the entry of a transmission does not take it
    // over; it shows up only when validation blocks.
    EXPECT_FALSE(entry.contains("score")) << validation.body;
  }
}

TEST_F(SendOneTest, TransmissionOutcomes) {
  using tally_connector::Transmission;
  struct Case {
    Fault reply;
    Transmission meaning;
    // Held as JSON and not as a string so that a row can expect null, which the entry carries when
    // the reply gave no usable id.
    ordered_json transaction_id;
    std::string error;
  };
  auto unknown = [](int status) {
    return "the platform answered HTTP " + std::to_string(status) +
           " - it may already have this invoice; its transaction list is checked before anything is sent "
           "again";
  };
  // A 2xx status alone does not mean success: 202 with an array is accepted without an id, but 204
  // leaves the outcome unknown, as do 500 and 504. Only 503 means try later, and the 4xx rows are
  // refusals. A numeric id 77 is stored as the text "77". Where the reply has no usable message,
  // its whole body is quoted. The last row shows the cut: the 34 characters of the lead-in, 6 of
  // "<html>" and 260 x's make the 300 of TRANSMIT_TEXT_LIMIT.
  const std::vector<Case> cases = {
      {Fault::reply(200, R"({"transaction_id": "t1"})", "application/json"), Transmission::accepted, "t1",
       ""},
      {Fault::reply(201, R"({"transaction_id": "t2", "message": "created"})", "application/json"),
       Transmission::accepted, "t2", ""},
      {Fault::reply(202, R"([1])", "application/json"), Transmission::accepted, nullptr, ""},
      {Fault::reply(202, R"({"transaction_id": 77})", "application/json"), Transmission::accepted, "77", ""},
      {Fault::reply(204, "", "application/json"), Transmission::outcome_unknown, nullptr, unknown(204)},
      {Fault::reply(500, "<html>oops"), Transmission::outcome_unknown, nullptr, unknown(500)},
      {Fault::reply(504, "", "application/json"), Transmission::outcome_unknown, nullptr, unknown(504)},
      {Fault::reply(503, "down", "text/plain"), Transmission::try_later, nullptr,
       "The platform is unavailable for now (HTTP 503): down"},
      {Fault::reply(422, R"({"message": "", "error": {"why": 1}})", "application/json"),
       Transmission::refused, nullptr,
       R"(The platform refused the invoice: {"message": "", "error": {"why": 1}})"},
      {Fault::reply(409, R"({"status": "odd"})", "application/json"), Transmission::refused, nullptr,
       "The platform refused the invoice: {\"status\": \"odd\"}"},
      {Fault::reply(400, "<html>" + std::string(400, 'x')), Transmission::refused, nullptr,
       "The platform refused the invoice: <html>" + std::string(260, 'x')},
  };
  for (const Case& c : cases) {
    // Names the failing row by status and body; the body is shortened because one of them runs to
    // over 400 characters.
    SCOPED_TRACE(std::to_string(c.reply.status) + " " + c.reply.body.substr(0, 40));
    platform.set_fault("/invoices", c.reply);
    // The same voucher goes out again for every row. That works because the pipeline does not
    // remember what it has sent; refusing a repeat is left to its caller.
    const SendOutcome out = send();
    EXPECT_EQ(out.meaning, c.meaning);
    EXPECT_EQ(out.entry["ok"], c.meaning == Transmission::accepted);
    EXPECT_EQ(out.entry["http_status"], c.reply.status);
    EXPECT_EQ(out.entry["transaction_id"], c.transaction_id);
    EXPECT_EQ(out.entry["error"], c.error);
    // Only the unknown outcome may be held as interrupted. If a 503 or a refusal were recognised
    // as one, the entry would wait for the transaction list instead of being retried or corrected.
    EXPECT_EQ(is_interrupted(out.entry), c.meaning == Transmission::outcome_unknown);
  }
}

TEST_F(SendOneTest, TransmissionCanBeCalledOff) {
  ordered_json seen;
  std::optional<SendOutcome> out =
      _send_one(p, vouchers.at(0), [&](const ordered_json& partial, const ordered_json&, const std::string&) {
        // Keeps what the pipeline had gathered when it handed over, to show that the routing is
        // already in the entry before anything is transmitted.
        seen = partial;
        return std::optional<SendOutcome>();
      });
  EXPECT_FALSE(out.has_value());
  EXPECT_EQ(seen["routing"], "B2B \u2014 full Peppol delivery");
  // The callback takes the place of the plain POST, so calling off leaves no request to /invoices
  // behind.
  EXPECT_TRUE(platform.requests_to("/invoices").empty());
}

// A sale as TallyPrime holds it: one line of Steel Pipe, VAT posted or not.
ordered_json pipe_sale(const std::string& number, const std::string& party, bool vat) {
  // The party's ledger carries the total with the opposite sign, so the voucher balances: -210.000
  // + 10.000 + 200.000 is zero with VAT, and -200.000 + 200.000 without it.
  ordered_json ledgers = ordered_json::array({{{"name", party}, {"amount", vat ? "-210.000" : "-200.000"}}});
  if (vat) ledgers.push_back({{"name", "Output VAT 5%"}, {"amount", "10.000"}});
  return {{"number", number},
          {"type", "OM Tax Invoice"},
          {"date", "20260601"},
          {"party", party},
          {"items", ordered_json::array({{{"name", "Steel Pipe"}, {"qty", "5 Nos"}, {"amount", "200.000"}}})},
          {"ledgers", std::move(ledgers)}};
}

TEST_F(AgentTest, AnItemsFileThatStillMarksAnItemExportTaxesItAtHome) {
  // Both vouchers sell the same item for 200.000 and differ only in number, buyer and VAT, so any
  // difference in treatment has to come from the buyer.
  set_vouchers({pipe_sale("ZRC-0001", "Dubai Metals FZE", false), pipe_sale("ZRC-0002", BUYER, true)});
  SendPipeline p = pipeline();
  p.parties = parties();
  // Written when the item decided exports: the file is read as it is.
  p.items = {ordered_json::parse(R"({"items": {"Steel Pipe": {"category": "export",
                                                              "exemption_code": "VATZR-OM-09"}}})")};
  const std::vector<Voucher> vouchers = tally_connector::get_vouchers(p.gateway);

  // The buyer abroad makes the export ...
  EXPECT_EQ(_send_one(p, vouchers.at(0)).value().entry["ok"], true);
  // ... and the same item sold at home, 200.000 + 10.000 VAT in TallyPrime,
  // goes out with its VAT.
  const ordered_json domestic = _send_one(p, vouchers.at(1)).value().entry;
  EXPECT_EQ(domestic["ok"], true) << domestic.dump();
  // The item's "export" category must not carry over to a buyer at home; otherwise the 10.000 VAT
  // posted in TallyPrime would contradict a zero-rated invoice.
  EXPECT_EQ(domestic["kind"], "standard");
  EXPECT_EQ(submissions("ZRC-0001"), 1);
  EXPECT_EQ(submissions("ZRC-0002"), 1);
}

// The steps build on one another: they share one pipeline and so one cache, and the count of
// analyses runs through the whole test.
TEST_F(AgentTest, RoutingNotesAndTheReachabilityCache) {
  SendPipeline p = pipeline();
  p.parties = parties();
  auto analyses = [&] { return platform.requests_to("/invoices/recipients/analyze").size(); };

  EXPECT_EQ(routing_note(p, B2C_BUYER),
            "B2C simplified \u2014 reported to Fawtara, not delivered over Peppol");
  EXPECT_EQ(
      routing_note(p, EXPORT_BUYER),
      "Export to AE \u2014 zero-rated, reported to Fawtara under substitute participant 0248:997770000097 "
      "(\u00a710.3.1); the buyer is not on Peppol, so the seller sends the PDF out-of-band");
  // Neither the B2C nor the export note depends on reachability, so the platform has not been
  // asked yet.
  EXPECT_EQ(analyses(), 0u);

  key = "";  // no key: undetermined, nothing asked, nothing cached
  EXPECT_EQ(routing_note(p, VAT_BUYER), "B2B \u2014 full Peppol delivery");
  EXPECT_EQ(analyses(), 0u);

  key = KEY;
  platform.set_fault("/invoices/recipients/analyze", Fault::reply(500, "busy"));
  // An error status is no determinate answer. The note falls back to full delivery, and nothing
  // may be cached, or the next lookup would never see the participant added below.
  EXPECT_EQ(routing_note(p, VAT_BUYER), "B2B \u2014 full Peppol delivery");
  platform.clear_faults();
  // This participant exists but does not receive invoices, which counts as not reachable: both
  // conditions have to hold for delivery over Peppol.
  platform.add_participant(platform_sim::parse_participant("0248:OM1200334455=no-invoices"));
  const std::string not_on_peppol =
      "buyer 0248:OM1200334455 not on Peppol \u2014 Fawtara reporting only (substitute participant)";
  EXPECT_EQ(routing_note(p, VAT_BUYER), not_on_peppol);  // the 500 was asked again
  EXPECT_EQ(routing_note(p, VAT_BUYER), not_on_peppol);  // now from the cache
  // Three calls were made with a key but only two requests: the one answered with 500 and the one
  // that gave a determinate answer. The third came from the cache.
  EXPECT_EQ(analyses(), 2u);
}

}  // namespace
}  // namespace tally_agent
