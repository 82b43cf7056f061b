/*
 * Exercises the simulated invoicing platform end to end, mostly by sending real HTTP requests to
 * an in-process server and then comparing the replies with what the simulator says it stored. Most
 * tests share a fixture that starts a fresh server, build their input from one valid envelope
 * which they damage in a chosen way, and send it through a small request helper. Knobs on the
 * simulator (keys, clock, faults, list shape) are turned between requests, and each setting holds
 * until it is changed, so the order of steps within a test matters. The later tests start their
 * own instances instead: two use TLS directly with Beast and OpenSSL, and two run the built
 * program as a separate process.
 */
#include "platform_sim/platform_sim.h"

#include "platform_sim/tls_transport.h"
#include "support/http_client.h"
#include "support/xml_tree.h"
#include "test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

namespace platform_sim {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// An envelope shaped like the connector's: a standard invoice to a
// VAT-registered buyer whose name is Arabic.
ordered_json sample_envelope(const std::string& number = "ZRC-0001") {
  // The number is spliced into the JSON text in three places: the invoice number, the buyer
  // reference behind "TALLY-", and the metadata's voucher number. It is not escaped, so a quote or
  // backslash in it would break the parse. The amounts agree with each other: 25 x 40 plus 1 x 0.5
  // gives 1000.5, the 5% tax falls on the 1000 only and gives 50, and together they make 1050.5.
  // Tests below rely on these figures, on the ampersand in the buyer's name and on the angle
  // brackets in the location.
  return ordered_json::parse(R"({
    "invoice": {
      "document_type": "invoice", "number": ")" +
                             number + R"(", "issue_date": "2026-01-05", "due_date": "2026-01-05",
      "currency": "OMR", "buyer_reference": "TALLY-)" +
                             number + R"(",
      "seller": {"name": "Qalvo Oman SPC", "vat_number": "OM1100223344", "tax_scheme": "VAT",
                 "peppol_id": "0248:OM1100223344",
                 "address": {"street": "Building 215, Way 3012", "city": "Muscat", "country": "OM"}},
      "buyer": {"name": "\u0634\u0631\u0643\u0629 \u0627\u0644\u0646\u0648\u0631 & Sons",
                "vat_number": "OM1100456789", "peppol_id": "0248:OM1100456789",
                "address": {"country": "OM"}},
      "delivery": {"date": "2026-01-05", "location_id": "Warehouse <B>"},
      "payment": {"means": "credit_transfer", "terms": "Net 30"},
      "lines": [{"line_number": 1, "description": "Steel Pipe 2 inch", "quantity": 25.0, "unit": "NOS",
                 "unit_price": 40.0, "tax_category": "standard", "tax_rate": 5.0},
                {"line_number": 2, "description": "Export crate", "quantity": 1.0, "unit": "NOS",
                 "unit_price": 0.5, "tax_category": "zero", "tax_rate": 0.0,
                 "tax_exemption_reason_code": "VATEX-OM-ZR"}],
      "totals": {"line_extension_amount": 1000.5, "net_amount": 1000.5, "tax_amount": 50.0,
                 "gross_amount": 1050.5, "payable_amount": 1050.5},
      "om_invoice_kind": "standard"
    },
    "metadata": {"source": "tally", "source_system": "TallyPrime", "source_company": "Qalvo Oman SPC",
                 "source_voucher_type": "OM Tax Invoice", "source_voucher_number": ")" +
                             number + R"(",
                 "source_gateway": "http://localhost:9000", "connector": "tally",
                 "tally_dispatch": {"VEHICLENUMBER": {"label": "Vehicle number", "value": "12345 AB"}}}
  })");
}

// Holds what the tests look at in an answer. json() parses the body anew on each call and throws
// when it is not JSON, so replies with an HTML or deliberately odd body are compared through the
// body field instead.
struct Reply {
  long status = 0;
  std::string content_type;
  std::string body;
  ordered_json json() const { return ordered_json::parse(body); }
};

// Sends one request below the API base path, with the default key unless told otherwise. The key
// has three cases: a value is sent as given, an empty string still sends the header but with
// nothing in it, and nullopt leaves the header out altogether. A failure at transport level is not
// caught here, so tests can expect the exception from this call.
Reply call(const PlatformSim& sim, const std::string& method, const std::string& path,
           const std::string& body = {}, const std::optional<std::string>& key = DEFAULT_API_KEY) {
  support::HttpRequest request;
  request.method = method;
  request.url = sim.api_base() + path;
  if (key) request.headers.emplace_back("X-API-Key", *key);
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = body;
  request.timeout_seconds = 30;
  support::HttpResponse response = support::http_request(request);
  Reply reply{response.status, {}, response.body};
  for (const auto& [name, value] : response.headers) {
    // The name is compared with exact case, so the content type stays empty if the header arrives
    // spelled differently.
    if (name == "Content-Type") reply.content_type = value;
  }
  return reply;
}

// GoogleTest builds a new fixture object for each test, so stored transactions, faults, keys and
// the request log do not leak from one test into the next. The server is already listening when a
// test body begins, which is why tests needing TLS or a separate process do not use this fixture.
class PlatformSimTest : public ::testing::Test {
 protected:
  void SetUp() override { sim.start(); }
  PlatformSim sim;
};

TEST_F(PlatformSimTest, RefusesUnknownKeysAndPaths) {
  const std::string valid = sample_envelope().dump();
  // No header, an empty header and a wrong key must all be refused in the same way.
  EXPECT_EQ(call(sim, "POST", "/invoices/validate", valid, std::nullopt).status, 401);
  EXPECT_EQ(call(sim, "POST", "/invoices/validate", valid, "").status, 401);
  const Reply wrong = call(sim, "POST", "/invoices/validate", valid, "other-key");
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.json()["detail"], "Invalid API key");

  // Setting the keys replaces the accepted set rather than adding to it: the key refused a moment
  // ago now works, and the default one stops working. The requests after this must therefore pass
  // the new key, or they would get 401 and tell nothing about paths and methods.
  sim.set_api_keys({"other-key"});
  EXPECT_EQ(call(sim, "POST", "/invoices/validate", valid, "other-key").status, 200);
  EXPECT_EQ(call(sim, "POST", "/invoices/validate", valid).status, 401);

  EXPECT_EQ(call(sim, "GET", "/nowhere", "", "other-key").status, 404);
  EXPECT_EQ(call(sim, "GET", "/invoices/validate", "", "other-key").status, 405);
  // This address lies outside the API path, and the request carries no key. The answer is 404 and
  // not 401, so a path outside the API is turned away before the key is looked at.
  support::HttpRequest outside;
  outside.url = sim.url() + "/invoices";
  EXPECT_EQ(support::http_request(outside).status, 404);
  // Nothing was accepted along the way.
  EXPECT_TRUE(sim.transactions().empty());
}

// Calls the validator directly, without a server. Each case starts from a valid envelope, applies
// one change and lists the exact error codes expected, so a rule that fires when it should not
// fails the test just as a missing one does.
TEST(PlatformSimValidation, ReportsEachRuleWithItsField) {
  struct Case {
    const char* name;
    std::function<void(ordered_json&)> change;
    std::vector<std::string> codes;
  };
  // A missing invoice, or one that is not an object, must give that single error, with no
  // follow-on errors about the fields inside it. An erased and an empty list of lines count as the
  // same mistake. A date without dashes, such as 20260105, is refused.
  const std::vector<Case> cases = {
      {"valid", [](ordered_json&) {}, {}},
      {"no invoice", [](ordered_json& e) { e.erase("invoice"); }, {"INVOICE_MISSING"}},
      {"invoice not a map", [](ordered_json& e) { e["invoice"] = "x"; }, {"INVOICE_MISSING"}},
      {"empty number", [](ordered_json& e) { e["invoice"]["number"] = ""; }, {"NUMBER_MISSING"}},
      {"tally date",
       [](ordered_json& e) { e["invoice"]["issue_date"] = "20260105"; },
       {"ISSUE_DATE_INVALID"}},
      {"seller without VAT",
       [](ordered_json& e) { e["invoice"]["seller"]["vat_number"] = ""; },
       {"SELLER_VAT_MISSING"}},
      {"standard buyer without VAT",
       [](ordered_json& e) { e["invoice"]["buyer"].erase("vat_number"); },
       {"BUYER_VAT_MISSING"}},
      {"simplified buyer without VAT",
       [](ordered_json& e) {
         // The same buyer without a VAT number is an error on a standard invoice, as the case
         // above shows. Changing the kind as well is what makes this envelope valid.
         e["invoice"]["buyer"].erase("vat_number");
         e["invoice"]["om_invoice_kind"] = "simplified";
       },
       {}},
      {"no lines", [](ordered_json& e) { e["invoice"].erase("lines"); }, {"LINES_MISSING"}},
      {"empty lines",
       [](ordered_json& e) { e["invoice"]["lines"] = ordered_json::array(); },
       {"LINES_MISSING"}},
      {"several",
       [](ordered_json& e) {
         // Three mistakes at once show that validation goes on after the first error and reports
         // them all.
         e["invoice"]["number"] = "";
         e["invoice"]["seller"]["vat_number"] = "";
         e["invoice"]["lines"] = ordered_json::array();
       },
       {"NUMBER_MISSING", "SELLER_VAT_MISSING", "LINES_MISSING"}},
  };
  for (const auto& c : cases) {
    // A fresh envelope for each case keeps one case's damage out of the next.
    ordered_json envelope = sample_envelope();
    c.change(envelope);
    std::vector<std::string> codes;
    for (const auto& error : validate_envelope(envelope)) {
      EXPECT_TRUE(error["field"].is_string() && error["message"].is_string()) << c.name;
      codes.push_back(error["code"]);
    }
    // Vectors compare in order, so this pins the sequence of the errors as well as their set. In
    // the last case the number comes first, then the seller, then the lines.
    EXPECT_EQ(codes, c.codes) << c.name;
  }
  // The number is present here and nearly everything else is missing, so the first error must be
  // about the issue date, the next rule in order. The field is given as a dotted path starting at
  // the envelope.
  const auto errors = validate_envelope(ordered_json{{"invoice", {{"number", "X"}}}});
  EXPECT_EQ(errors[0]["field"], "invoice.issue_date");
}

TEST_F(PlatformSimTest, ValidateAnswersValidErrorsAndScore) {
  const Reply good = call(sim, "POST", "/invoices/validate", sample_envelope().dump());
  EXPECT_EQ(good.status, 200);
  // The whole object is compared, so an extra or missing member in the answer fails the test too.
  EXPECT_EQ(good.json(), (ordered_json{{"valid", true}, {"errors", ordered_json::array()}, {"score", 100}}));

  ordered_json bad = sample_envelope();
  bad["invoice"]["seller"]["vat_number"] = "";
  const Reply refused = call(sim, "POST", "/invoices/validate", bad.dump());
  // An invoice that breaks the rules is still a successful validation request. The verdict is in
  // the body, and the status stays 200.
  EXPECT_EQ(refused.status, 200);
  EXPECT_EQ(refused.json()["valid"], false);
  EXPECT_EQ(refused.json()["errors"][0]["field"], "invoice.seller.vat_number");
  // Only the bound is fixed: any error must bring the score below the 100 of a valid invoice, by
  // however much.
  EXPECT_LT(refused.json()["score"].get<int>(), 100);

  // Here the request itself is unusable, which is what 422 means on this endpoint: text that is
  // not JSON, JSON that is not an object, and an empty body.
  EXPECT_EQ(call(sim, "POST", "/invoices/validate", "{not json").status, 422);
  EXPECT_EQ(call(sim, "POST", "/invoices/validate", "[]").status, 422);
  EXPECT_EQ(call(sim, "POST", "/invoices/validate", "").status, 422);
}

TEST_F(PlatformSimTest, SubmissionsBecomeTransactionsNewestFirst) {
  int tick = 0;
  // Each reading of the clock moves it on by one minute, starting at 09:15:00 UTC on 2026-03-01.
  // The two accepted invoices are expected at 09:15 and 09:16, which holds only if the simulator
  // reads the clock once for each. An extra reading elsewhere, say while logging requests, would
  // shift the second time.
  sim.set_clock([&tick] { return std::chrono::system_clock::from_time_t(1772356500 + 60 * tick++); });

  const Reply first = call(sim, "POST", "/invoices", sample_envelope("ZRC-0001").dump());
  EXPECT_EQ(first.status, 202);
  EXPECT_EQ(first.json()["status"], "accepted");
  ordered_json b2c = sample_envelope("ZRS-0002");
  // The replacement buyer has neither a VAT number nor a Peppol id. The first would fail
  // validation on a standard invoice, hence the simplified kind set next, and the second is why
  // the stored receiver id is expected to be null.
  b2c["invoice"]["buyer"] = {{"name", "Cash Customer"}, {"address", {{"country", "OM"}}}};
  b2c["invoice"]["om_invoice_kind"] = "simplified";
  const Reply second = call(sim, "POST", "/invoices", b2c.dump());
  EXPECT_EQ(second.status, 202);
  EXPECT_NE(first.json()["transaction_id"], second.json()["transaction_id"]);

  // Reuses the first voucher's number on purpose, so that the count for that number includes one
  // accepted and one refused submission.
  ordered_json invalid = sample_envelope("ZRC-0001");
  invalid["invoice"].erase("lines");
  const Reply refused = call(sim, "POST", "/invoices", invalid.dump());
  EXPECT_EQ(refused.status, 422);
  EXPECT_EQ(refused.json()["errors"][0]["code"], "LINES_MISSING");

  // Every POST naming the voucher counts, the refused one too.
  EXPECT_EQ(sim.submissions("ZRC-0001"), 2);
  EXPECT_EQ(sim.submissions("ZRS-0002"), 1);
  EXPECT_EQ(sim.submissions("ZRC-0003"), 0);

  // The simulator's own view keeps the order of arrival, oldest first, while the listing endpoint
  // checked further down turns it round. The refused invoice is absent, although it was counted as
  // a submission.
  const auto stored = sim.transactions();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0]["id"], first.json()["transaction_id"]);
  EXPECT_EQ(stored[0]["created_at"], "2026-03-01T09:15:00Z");
  EXPECT_EQ(stored[0]["receiver_peppol_id"], "0248:OM1100456789");
  EXPECT_EQ(stored[0]["document_number"], "ZRC-0001");
  EXPECT_EQ(stored[0]["metadata"], sample_envelope("ZRC-0001")["metadata"]);
  EXPECT_EQ(stored[1]["created_at"], "2026-03-01T09:16:00Z");
  EXPECT_TRUE(stored[1]["receiver_peppol_id"].is_null());

  const Reply listed = call(sim, "GET", "/transactions?limit=200");
  ASSERT_EQ(listed.status, 200);
  const ordered_json page = listed.json();
  ASSERT_EQ(page["transactions"].size(), 2u);
  EXPECT_EQ(page["transactions"][0]["document_number"], "ZRS-0002");
  EXPECT_EQ(page["transactions"][1]["document_number"], "ZRC-0001");
  EXPECT_EQ(call(sim, "GET", "/transactions?limit=1").json()["transactions"].size(), 1u);
  // 0 and 501 lie just outside the accepted range and "x" is not a number. An empty value is
  // refused as well and is not treated like a missing limit, which other tests show to be
  // accepted.
  for (const char* limit : {"0", "501", "x", ""}) {
    EXPECT_EQ(call(sim, "GET", std::string("/transactions?limit=") + limit).status, 422) << limit;
  }
}

TEST_F(PlatformSimTest, ListsInjectedTransactionsUnderTheConfiguredKey) {
  // Injected records skip validation and need not look like those the simulator makes. This one
  // has nulls where a stored invoice has a time, and the next has just an id and a status, so a
  // client can be tried against incomplete data.
  const ordered_json odd = {{"id", "t-legacy"},
                            {"created_at", nullptr},
                            {"status", "delivered"},
                            {"original_invoice", {{"number", "ZRC-0009"}}},
                            {"receiver_peppol_id", nullptr}};
  sim.add_transaction(odd);
  sim.add_transaction({{"id", "t-bare"}, {"status", "failed"}});
  for (const char* key : {"items", "data", "transactions"}) {
    sim.set_transactions_key(key);
    const ordered_json page = call(sim, "GET", "/transactions?limit=200").json();
    // The list must appear under the configured name alone. A page that also kept it under the
    // usual name would have two members.
    ASSERT_EQ(page.size(), 1u) << key;
    // The record added last comes first, and both come back exactly as given, with no fields
    // filled in for them.
    EXPECT_EQ(page[key], (ordered_json{{{"id", "t-bare"}, {"status", "failed"}}, odd})) << key;
  }
  sim.clear_transactions();
  EXPECT_EQ(call(sim, "GET", "/transactions").json()["transactions"], ordered_json::array());
}

// The shapes real lists have come in. Stored records stay in the UTC form;
// only the listing changes, and a record added as given is listed as given.
TEST_F(PlatformSimTest, ListsInTheChosenOrderAndCreatedAtForm) {
  int tick = 0;
  // The first two invoices are stamped 09:15 and 09:16 UTC on 2026-06-01.
  sim.set_clock([&tick] { return std::chrono::system_clock::from_time_t(1780305300 + 60 * tick++); });
  ASSERT_EQ(call(sim, "POST", "/invoices", sample_envelope("ZRC-0001").dump()).status, 202);
  ASSERT_EQ(call(sim, "POST", "/invoices", sample_envelope("ZRC-0002").dump()).status, 202);
  // With its +04:00 offset this time is 05:17 UTC, earlier than both invoices above. It is still
  // expected at the top of the newest-first list, so the order follows when records were added and
  // not their created_at values.
  const ordered_json given = {{"id", "t-given"}, {"created_at", "2026-06-01T09:17:00.5+04:00"}};
  sim.add_transaction(given);

  // The lambda returns by value, so the list is copied out before the temporary JSON document it
  // belongs to is destroyed.
  auto listed = [&](const std::string& limit = "200") {
    return call(sim, "GET", "/transactions?limit=" + limit).json()["transactions"];
  };
  // The connector's metadata comes back as sent: who sent which voucher.
  const ordered_json newest_first = listed();
  ASSERT_EQ(newest_first.size(), 3u);
  EXPECT_EQ(newest_first[0], given);
  EXPECT_EQ(newest_first[1]["created_at"], "2026-06-01T09:16:00Z");
  const ordered_json& metadata = newest_first[2]["metadata"];
  EXPECT_EQ(metadata["source_company"], "Qalvo Oman SPC");
  EXPECT_EQ(metadata["source_voucher_type"], "OM Tax Invoice");
  EXPECT_EQ(metadata["source_voucher_number"], "ZRC-0001");

  // All four values name the same instant. 09:15 UTC becomes 04:15 at five hours behind, the space
  // form drops both the T and the zone, and the epoch form is a JSON number and not a string.
  const std::vector<std::pair<CreatedAtForm, ordered_json>> forms = {
      {CreatedAtForm::utc, "2026-06-01T09:15:00Z"},
      {CreatedAtForm::offset_minus_5, "2026-06-01T04:15:00-05:00"},
      {CreatedAtForm::space, "2026-06-01 09:15:00"},
      {CreatedAtForm::epoch, 1780305300},
  };
  for (const auto& [form, created_at] : forms) {
    sim.set_created_at_form(form);
    const ordered_json page = listed();
    // Index 2 is the oldest of the three records, the invoice stamped 09:15. Index 0 is the
    // injected one, which must keep its own text in every form.
    EXPECT_EQ(page[2]["created_at"], created_at) << created_at.dump();
    EXPECT_EQ(page[2]["id"], "txn-000001");
    EXPECT_EQ(page[0], given);
  }
  // The form is still set to epoch here, yet the stored record reads as UTC text, so the
  // conversion happens on a copy made for the listing.
  EXPECT_EQ(sim.transactions()[0]["created_at"], "2026-06-01T09:15:00Z");

  // Oldest first, a short page holds the oldest only.
  sim.set_list_shape(ListShape::oldest_first);
  // Three records exist and the limit is 2, so the injected record, which is the newest, drops off
  // the page. A client reading only a short first page would miss recent invoices in this shape.
  const ordered_json oldest_first = listed("2");
  ASSERT_EQ(oldest_first.size(), 2u);
  EXPECT_EQ(oldest_first[0]["id"], "txn-000001");
  EXPECT_EQ(oldest_first[1]["id"], "txn-000002");
  // The epoch form chosen last in the loop still applies: 1780305300 plus 60 seconds for the
  // second invoice.
  EXPECT_EQ(oldest_first[1]["created_at"], 1780305360);
  sim.set_list_shape(ListShape::newest_first);
  EXPECT_EQ(listed("1")[0], given);
}

// What a real platform has been seen to do after storing an invoice: answer
// 504 from its gateway, lose the reply, or answer 201 with the stored id.
TEST_F(PlatformSimTest, AfterStoringFaultsStoreFirstThenSpoilTheAnswer) {
  // Setting a fault on a path replaces the one set there before, and it stays in force for every
  // later request to that path until changed. This test moves through three faults without
  // clearing any.
  sim.set_fault("/invoices", Fault::after_storing(504, "<html>Gateway Time-out</html>", "text/html"));
  const Reply timed_out = call(sim, "POST", "/invoices", sample_envelope("ZRC-0001").dump());
  EXPECT_EQ(timed_out.status, 504);
  EXPECT_EQ(timed_out.body, "<html>Gateway Time-out</html>");
  EXPECT_EQ(timed_out.content_type, "text/html");
  ASSERT_EQ(sim.transactions().size(), 1u);

  sim.set_fault("/invoices", Fault::lost_after_storing());
  // The caller gets an exception and no status at all, yet the check below finds the invoice
  // stored. From the client's side this looks the same as a request that was never handled.
  EXPECT_THROW(call(sim, "POST", "/invoices", sample_envelope("ZRC-0002").dump()),
               support::HttpTransportError);
  ASSERT_EQ(sim.transactions().size(), 2u);
  EXPECT_EQ(sim.transactions()[1]["document_number"], "ZRC-0002");

  // Without a body of its own the fault keeps the endpoint's answer.
  sim.set_fault("/invoices", Fault::after_storing(201));
  const Reply created = call(sim, "POST", "/invoices", sample_envelope("ZRC-0003").dump());
  EXPECT_EQ(created.status, 201);
  EXPECT_EQ(created.content_type, "application/json");
  EXPECT_EQ(created.json(), (ordered_json{{"transaction_id", "txn-000003"}, {"status", "accepted"}}));
  // Ids count up with each stored invoice, and the two whose answers were spoiled used up the
  // first two numbers.
  EXPECT_EQ(sim.transactions()[2]["id"], "txn-000003");

  // The endpoint still refuses what it would refuse, and the key check
  // still holds; only the status is replaced.
  ordered_json invalid = sample_envelope("ZRC-0004");
  invalid["invoice"].erase("lines");
  // The 201 here says nothing about the outcome: the invoice without lines and the one with a
  // wrong key both get it, and the total of three below shows that neither was stored. The refused
  // invoice still counts as a submission.
  EXPECT_EQ(call(sim, "POST", "/invoices", invalid.dump()).status, 201);
  EXPECT_EQ(call(sim, "POST", "/invoices", sample_envelope("ZRC-0005").dump(), "wrong-key").status, 201);
  EXPECT_EQ(sim.transactions().size(), 3u);
  EXPECT_EQ(sim.submissions("ZRC-0004"), 1);
}

// Maintenance: 503 with a Retry-After, and nothing stored.
TEST_F(PlatformSimTest, ReplyFaultsCarryTheirHeaders) {
  // The same status reaches the client both times, but the first fault answers in place of the
  // endpoint and the second lets it run first. The loop copies each fault so that the header can
  // be added to it.
  for (Fault fault : {Fault::reply(503, "down for maintenance"), Fault::after_storing(503)}) {
    fault.headers = {{"Retry-After", "120"}};
    sim.set_fault("/invoices", fault);
    // The request is built by hand because the usual helper keeps just the content type from the
    // reply's headers.
    support::HttpRequest request;
    request.method = "POST";
    request.url = sim.api_base() + "/invoices";
    request.headers = {{"X-API-Key", DEFAULT_API_KEY}, {"Content-Type", "application/json"}};
    request.body = sample_envelope().dump();
    request.timeout_seconds = 30;
    const support::HttpResponse response = support::http_request(request);
    EXPECT_EQ(response.status, 503);
    std::vector<std::string> retry_after;
    for (const auto& [name, value] : response.headers)
      if (name == "Retry-After") retry_after.push_back(value);
    // The values are collected in a vector so that a header sent twice would fail the test as
    // well.
    EXPECT_THAT(retry_after, ElementsAre("120"));
  }
  EXPECT_EQ(sim.transactions().size(), 1u);  // by the second fault only
}

TEST_F(PlatformSimTest, PreviewRendersEscapedUtf8Xml) {
  const Reply reply = call(sim, "POST", "/invoices/preview-xml", sample_envelope().dump());
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(reply.content_type, "application/xml");
  // Arabic kept as UTF-8, markup characters escaped.
  EXPECT_THAT(
      reply.body,
      HasSubstr("\xD8\xB4\xD8\xB1\xD9\x83\xD8\xA9 \xD8\xA7\xD9\x84\xD9\x86\xD9\x88\xD8\xB1 &amp; Sons"));
  EXPECT_THAT(reply.body, HasSubstr("Warehouse &lt;B&gt;"));

  // Parsing undoes the escaping, so from here on values are compared in plain form: the buyer's
  // name has a bare ampersand again, where the raw body had the entity.
  const auto root = support::parse_xml(reply.body);
  EXPECT_EQ(root->tag, "Invoice");
  EXPECT_EQ(root->child_text("cbc:ID"), "ZRC-0001");
  EXPECT_EQ(root->child_text("cbc:IssueDate"), "2026-01-05");
  EXPECT_EQ(root->child_text("cbc:InvoiceTypeCode"), "380");
  // The note is built from the dispatch details in the metadata, as label, colon and value, so the
  // preview needs the whole envelope and not just its invoice part.
  EXPECT_EQ(root->child_text("cbc:Note"), "Vehicle number: 12345 AB");
  const auto* seller = root->child("cac:AccountingSupplierParty");
  ASSERT_NE(seller, nullptr);
  const auto* endpoint = seller->first_descendant("cbc:EndpointID");
  ASSERT_NE(endpoint, nullptr);
  // The Peppol id 0248:OM1100223344 is split at the colon: the part before it becomes the scheme
  // attribute and the rest the element's text.
  EXPECT_EQ(endpoint->text, "OM1100223344");
  EXPECT_EQ(endpoint->attribute("schemeID"), "0248");
  const auto* buyer = root->child("cac:AccountingCustomerParty");
  ASSERT_NE(buyer, nullptr);
  EXPECT_EQ(buyer->first_descendant("cbc:RegistrationName")->text,
            "\xD8\xB4\xD8\xB1\xD9\x83\xD8\xA9 \xD8\xA7\xD9\x84\xD9\x86\xD9\x88\xD8\xB1 & Sons");
  // Amounts are written with three decimals, as the Omani rial is divided into 1000 baisa, so
  // 1050.5 becomes 1050.500.
  EXPECT_EQ(root->child("cac:LegalMonetaryTotal")->child_text("cbc:PayableAmount"), "1050.500");
  EXPECT_EQ(root->child("cac:TaxTotal")->child_text("cbc:TaxAmount"), "50.000");
  const auto lines = root->descendants("cac:InvoiceLine");
  ASSERT_EQ(lines.size(), 2u);
  // The envelope gives no amount per line. It is worked out from quantity and unit price, here 25
  // x 40.
  EXPECT_EQ(lines[0]->child_text("cbc:LineExtensionAmount"), "1000.000");
  EXPECT_EQ(lines[1]->first_descendant("cac:ClassifiedTaxCategory")->child_text("cbc:ID"), "Z");
  EXPECT_EQ(lines[1]->first_descendant("cbc:TaxExemptionReasonCode")->text, "VATEX-OM-ZR");

  ordered_json credit = sample_envelope();
  credit["invoice"]["document_type"] = "credit_note";
  // XML 1.0 does not allow the character U+0004 even as a character reference, so the document
  // parses only if the renderer keeps it out. The same envelope also checks that a credit note
  // gets type code 381 in place of 380.
  credit["invoice"]["seller"]["name"] = std::string("Bad\x04name");
  const auto credit_root = support::parse_xml(render_invoice_xml(credit));
  EXPECT_EQ(credit_root->child_text("cbc:InvoiceTypeCode"), "381");

  EXPECT_EQ(call(sim, "POST", "/invoices/preview-xml", R"({"metadata": {}})").status, 422);
}

// The accepted connector types can be narrowed while the server runs. The new list replaces the
// old one, so the type registered at first is refused afterwards, while the registration already
// made remains: the count goes from 1 to 2 and the refused attempt adds nothing.
TEST_F(PlatformSimTest, RegistersKnownConnectorTypesOnly) {
  const ordered_json registration = {{"connector_type", "tally"},
                                     {"display_name", "TallyPrime"},
                                     {"config", {{"erp", "TallyPrime"}, {"company", "Qalvo Oman SPC"}}}};
  const Reply created = call(sim, "POST", "/connectors", registration.dump());
  EXPECT_EQ(created.status, 201);
  EXPECT_EQ(created.json()["connector_type"], "tally");
  EXPECT_EQ(created.json()["config"], registration["config"]);
  ASSERT_EQ(sim.connectors().size(), 1u);

  sim.set_connector_types({"custom"});
  const Reply unknown = call(sim, "POST", "/connectors", registration.dump());
  EXPECT_EQ(unknown.status, 400);
  EXPECT_THAT(unknown.body, HasSubstr("Unknown connector_type"));
  ordered_json custom = registration;
  custom["connector_type"] = "custom";
  EXPECT_EQ(call(sim, "POST", "/connectors", custom.dump()).status, 201);
  EXPECT_EQ(sim.connectors().size(), 2u);
}

TEST_F(PlatformSimTest, AnalyzesParticipantsFromTheDecodedQuery) {
  // A bare id stands for a participant that can receive invoices. The suffix after the equals sign
  // marks one that exists but cannot.
  sim.set_participants(
      {parse_participant("0248:OM1100456789"), parse_participant("0248:OM1100999999=no-invoices")});
  struct Case {
    std::string query;
    std::string id;
    bool exists;
    bool receives;
  };
  // The first three rows spell the same id with an upper-case escape, a lower-case escape and a
  // plain colon, and each must come back decoded. The last id is not registered, which is still a
  // 200 with both flags false and not a 404.
  const std::vector<Case> cases = {
      {"0248%3AOM1100456789", "0248:OM1100456789", true, true},
      {"0248%3aOM1100456789", "0248:OM1100456789", true, true},
      {"0248:OM1100456789", "0248:OM1100456789", true, true},
      {"0248%3AOM1100999999", "0248:OM1100999999", true, false},
      {"0248%3AOM0000000000", "0248:OM0000000000", false, false},
  };
  for (const auto& c : cases) {
    const Reply reply = call(sim, "POST", "/invoices/recipients/analyze?peppol_id=" + c.query);
    ASSERT_EQ(reply.status, 200) << c.query;
    EXPECT_EQ(reply.json(),
              (ordered_json{{"peppol_id", c.id}, {"exists", c.exists}, {"can_receive_invoices", c.receives}}))
        << c.query;
  }
  // Leaving out the id altogether is an error in the request, unlike asking about an unknown one.
  EXPECT_EQ(call(sim, "POST", "/invoices/recipients/analyze").status, 422);
  EXPECT_THROW(parse_participant("0248:OM1=maybe"), std::invalid_argument);
  EXPECT_THROW(parse_participant(""), std::invalid_argument);
}

TEST_F(PlatformSimTest, RecordsRequestsAndMisbehavesOnDemand) {
  const std::string body = sample_envelope().dump();
  call(sim, "POST", "/invoices/validate?x=1", body);
  // Requests are looked up by their path below the API base, without the query string. The
  // recorded target keeps both, just as they were sent.
  const auto recorded = sim.requests_to("/invoices/validate");
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].method, "POST");
  EXPECT_EQ(recorded[0].target, "/peppol-api/api/v1/invoices/validate?x=1");
  // Looked up in lower case although it was sent as X-API-Key, since HTTP header names do not
  // depend on case.
  EXPECT_EQ(recorded[0].header("x-api-key"), DEFAULT_API_KEY);
  EXPECT_EQ(recorded[0].body, body);

  // A fault on one path leaves the others alone, and comes before the key check.
  sim.set_fault("/invoices", Fault::reply(503, "maintenance \xFF", "text/html"));
  const Reply faulty = call(sim, "POST", "/invoices", body, std::nullopt);
  EXPECT_EQ(faulty.status, 503);
  EXPECT_EQ(faulty.body, "maintenance \xFF");
  EXPECT_EQ(faulty.content_type, "text/html");
  // Faults match the whole path. One on /invoices does not reach /invoices/validate, although that
  // path begins the same way.
  EXPECT_EQ(call(sim, "POST", "/invoices/validate", body).status, 200);
  EXPECT_TRUE(sim.transactions().empty());

  // With nullopt in place of a path, the fault applies to every endpoint.
  sim.set_fault(std::nullopt, Fault::close_connection());
  EXPECT_THROW(call(sim, "GET", "/transactions"), support::HttpTransportError);
  sim.clear_faults();
  EXPECT_EQ(call(sim, "GET", "/transactions").status, 200);

  // A delay only postpones the answer. The endpoint then replies as usual.
  sim.set_fault("/transactions", Fault::delay(0.2));
  EXPECT_EQ(call(sim, "GET", "/transactions").status, 200);

  sim.clear_requests();
  EXPECT_TRUE(sim.requests().empty());
}

TEST_F(PlatformSimTest, StopCutsALongDelayShort) {
  sim.set_fault(std::nullopt, Fault::delay(3600));
  // The request runs on its own thread because it blocks until the server answers. The loop after
  // it waits until the request is recorded, which has to happen before the delay starts, so that
  // stopping the server meets a request already being held and not one still on its way.
  auto pending = std::async(std::launch::async, [&] { return call(sim, "GET", "/transactions").status; });
  while (sim.requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  sim.stop();
  // Stopping ends the wait early but still lets the held request be answered, so the client sees
  // 200 and not a broken connection. An exception in the other thread would be rethrown here and
  // fail the test.
  EXPECT_EQ(pending.get(), 200);
}

// The HTTPS variant serves the same answers to a client that trusts its
// certificate (and nothing to one that verifies against the system's CAs;
// the platform client's tests show that).
TEST(PlatformSimHttps, ServesToAClientTrustingItsCertificate) {
  namespace asio = boost::asio;
  namespace ssl = asio::ssl;
  namespace beast = boost::beast;
  namespace http = beast::http;

  PlatformSim sim;
  sim.start_https();
  EXPECT_THAT(sim.url(), ::testing::StartsWith("https://127.0.0.1:"));
  const std::string pem = sim.certificate_pem();
  EXPECT_THAT(pem, HasSubstr("BEGIN CERTIFICATE"));

  asio::io_context ioc;
  ssl::context tls(ssl::context::tls_client);
  // The certificate is self-signed, so it is its own issuer and can be added directly as the
  // single trusted authority.
  tls.add_certificate_authority(asio::buffer(pem));
  // Without this the client side would accept any certificate, and the handshake would prove
  // nothing.
  tls.set_verify_mode(ssl::verify_peer);
  beast::ssl_stream<beast::tcp_stream> stream(ioc, tls);
  // Trusting the issuer is not enough. This also requires the certificate to name the address
  // being connected to.
  stream.set_verify_callback(ssl::host_name_verification("127.0.0.1"));
  stream.next_layer().connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), sim.port()));
  // Throws if the chain or the name does not check out, which fails the test before any request is
  // sent.
  stream.handshake(ssl::stream_base::client);

  http::request<http::string_body> request(http::verb::get, "/peppol-api/api/v1/transactions?limit=5", 11);
  request.set(http::field::host, "127.0.0.1");
  request.set("X-API-Key", DEFAULT_API_KEY);
  http::write(stream, request);
  beast::flat_buffer buffer;
  http::response<http::string_body> response;
  http::read(stream, buffer, response);
  EXPECT_EQ(response.result_int(), 200);
  EXPECT_EQ(ordered_json::parse(response.body()), (ordered_json{{"transactions", ordered_json::array()}}));
  // Asserted and not just expected, because the next line indexes the first request. Its path has
  // lost both the API base and the query string.
  ASSERT_EQ(sim.requests().size(), 1u);
  EXPECT_EQ(sim.requests()[0].path, "/transactions");
}

TEST(PlatformSimHttps, CertificateNamesTheHost) {
  // Turns PEM text into a certificate object that frees itself. The BIO reads straight from the
  // string without copying it, which is fine because it does not outlive the call. Text that
  // cannot be parsed gives a null pointer, so callers assert on the result before using it.
  auto load = [](const std::string& pem) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                  &BIO_free);
    return std::unique_ptr<X509, decltype(&X509_free)>(
        PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), &X509_free);
  };
  const auto by_address = make_self_signed_certificate("127.0.0.1");
  const auto address_cert = load(by_address.certificate_pem);
  ASSERT_NE(address_cert, nullptr);
  // OpenSSL returns 1 for a match, 0 for no match and a negative number for an error, so the
  // refusals are written as "not 1" and not as false.
  EXPECT_EQ(X509_check_ip_asc(address_cert.get(), "127.0.0.1", 0), 1);
  EXPECT_NE(X509_check_ip_asc(address_cert.get(), "127.0.0.2", 0), 1);

  const auto by_name = make_self_signed_certificate("localhost");
  const auto name_cert = load(by_name.certificate_pem);
  ASSERT_NE(name_cert, nullptr);
  // A length of 0 tells OpenSSL to take the name as a null-terminated string.
  EXPECT_EQ(X509_check_host(name_cert.get(), "localhost", 0, 0, nullptr), 1);
  EXPECT_NE(X509_check_host(name_cert.get(), "example.com", 0, 0, nullptr), 1);
  // Each certificate comes with a key of its own.
  EXPECT_NE(by_address.private_key_pem, by_name.private_key_pem);
}

TEST(PlatformSimProgram, ServesUntilTerminated) {
  testing_support::TempDir dir;
  const std::string program = testing_support::built_program("platform_sim").string();
  // Port 0 lets the operating system pick a free port, and the port file is how the test learns
  // which one it was. The options given here are each checked below through the program's
  // behavior, not its internal state.
  testing_support::BackgroundProcess sim({program, "--port", "0", "--port-file", (dir / "port").string(),
                                          "--api-key", "k1", "--api-key", "k2", "--participant",
                                          "0248:OM1100456789", "--transactions-key", "items", "--list-shape",
                                          "oldest_first", "--created-at-form", "epoch"});
  const std::string port = testing_support::read_port_file(dir / "port");
  ASSERT_FALSE(port.empty()) << "no port file: " << sim.err();
  auto post = [&](const std::string& key) {
    support::HttpRequest request;
    request.method = "POST";
    request.url =
        "http://127.0.0.1:" + port + API_PATH + "/invoices/recipients/analyze?peppol_id=0248%3AOM1100456789";
    request.headers = {{"X-API-Key", key}};
    request.timeout_seconds = 10;
    return support::http_request(request);
  };
  // Keys given on the command line take the place of the default one. Repeating the option adds
  // keys, so the second of the two must work.
  EXPECT_EQ(post(DEFAULT_API_KEY).status, 401);
  const auto answer = post("k2");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(ordered_json::parse(answer.body)["can_receive_invoices"], true);

  auto request = [&](const std::string& method, const std::string& path, const std::string& body) {
    support::HttpRequest one;
    one.method = method;
    one.url = "http://127.0.0.1:" + port + API_PATH + path;
    one.headers = {{"X-API-Key", "k2"}};
    one.body = body;
    one.timeout_seconds = 10;
    return support::http_request(one);
  };
  for (const char* number : {"ZRC-0001", "ZRC-0002"})
    EXPECT_EQ(request("POST", "/invoices", sample_envelope(number).dump()).status, 202);
  // Shows three options at once: the list is found under "items", the invoice sent first comes
  // first, and its time is a number.
  const ordered_json listed = ordered_json::parse(request("GET", "/transactions", "").body)["items"];
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["document_number"], "ZRC-0001");
  EXPECT_TRUE(listed[0]["created_at"].is_number_integer());

  // Ending the program from outside counts as a normal end, with exit code 0. Its output is read
  // afterwards and must announce the address but not reveal an API key.
  EXPECT_EQ(sim.terminate(), 0);
  const std::string out = sim.out();
  EXPECT_THAT(out, HasSubstr("platform_sim listening on http://127.0.0.1:" + port));
  EXPECT_THAT(out, ::testing::Not(HasSubstr("k2")));
}

// An unknown option and an unknown value for a known option end the same way, with exit code 2,
// before the program settles down to serve.
TEST(PlatformSimProgram, RefusesBadArguments) {
  const std::string program = testing_support::built_program("platform_sim").string();
  EXPECT_EQ(testing_support::run_process({program, "--participant", "0248:OM1=perhaps"}).exit_code, 2);
  EXPECT_EQ(testing_support::run_process({program, "--transactions-key", "rows"}).exit_code, 2);
  EXPECT_EQ(testing_support::run_process({program, "--list-shape", "random"}).exit_code, 2);
  EXPECT_EQ(testing_support::run_process({program, "--created-at-form", "local"}).exit_code, 2);
  EXPECT_EQ(testing_support::run_process({program, "--bogus"}).exit_code, 2);
}

}  // namespace
}  // namespace platform_sim
