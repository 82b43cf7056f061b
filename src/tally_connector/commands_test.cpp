// The platform commands run as a user runs them: the real executable against
// the TallyPrime and platform simulators over loopback.
#include "platform_sim/platform_sim.h"
#include "tally_sim/tally_sim.h"
#include "test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>

namespace tally_connector {
namespace {

using testing::HasSubstr;
using testing::Not;
using testing_support::ProcessResult;

// Each test starts the built tally_connector as a child process and checks its exit code, its
// output, the files it leaves and the requests that the two simulators recorded. The fixture
// starts both simulators before each test and passes their addresses, the key and a temporary home
// folder through environment variables. A test sets up data, faults or transactions on a simulator
// first and then calls run, since the program does all its reading during that call. The reconcile
// tests build their platform records with transaction and sent_by and compare the printed table
// character by character.
const char* KEY = "test-key";

// ZRC-0001 comes first and balances (100.000 + 5.000 against -105.000), so commands without
// --number use it. ZRC-0002 has no ledger postings and is held back; its 32-character number also
// overflows the 22-character column. INV-7 is a second voucher that can be sent, and number 1 is a
// purchase, which must not be treated as an invoice.
tally_sim::ordered_json dataset() {
  return tally_sim::ordered_json::parse(R"({
    "companies": [{
      "name": "Qalvo Oman SPC", "vatin": "OM1100223344", "country": "Oman",
      "ledgers": [{"name": "Al Noor Trading LLC", "parent": "Sundry Debtors", "vatin": "OM1200334455"},
                  {"name": "Output VAT 5%", "parent": "Duties & Taxes"}],
      "vouchers": [
        {"number": "ZRC-0001", "type": "OM Tax Invoice", "date": "20260301", "party": "Al Noor Trading LLC",
         "items": [{"name": "إسمنت بورتلاندي", "qty": "10 Nos", "amount": "100.000"}],
         "ledgers": [{"name": "Al Noor Trading LLC", "amount": "-105.000"}, {"name": "Output VAT 5%", "amount": "5.000"}]},
        {"number": "ZRC-0002-WITH-A-VERY-LONG-NUMBER", "type": "OM Tax Invoice", "date": "20260302",
         "party": "Al Noor Trading LLC", "items": [{"name": "Rebar", "qty": "1 Nos", "amount": "10.000"}]},
        {"number": "INV-7", "type": "Sales", "date": "20260303", "party": "Al Noor Trading LLC",
         "items": [{"name": "Rebar", "qty": "1 Nos", "amount": "10.000"}],
         "ledgers": [{"name": "Al Noor Trading LLC", "amount": "-10.500"}, {"name": "Output VAT 5%", "amount": "0.500"}]},
        {"number": "1", "type": "Purchase", "date": "20260304", "party": "Al Noor Trading LLC",
         "items": [{"name": "Rebar", "qty": "1 Nos", "amount": "-500.000"}],
         "ledgers": [{"name": "Al Noor Trading LLC", "amount": "500.000"}]}
      ]
    }]
  })");
}

class CommandsTest : public testing::Test {
 protected:
  void SetUp() override {
    tally.start();
    platform.set_api_keys({KEY});
    platform.start();
  }

  // Pass nullopt as the key for a run that must find no QALVO_API_KEY.
  ProcessResult run(std::vector<std::string> args, std::optional<std::string> key = KEY) {
    return run_program(testing_support::built_program("tally_connector"), std::move(args), std::move(key));
  }

  ProcessResult run_program(const std::filesystem::path& program, std::vector<std::string> args,
                            std::optional<std::string> key = KEY) {
    // The program's own path must come first in the argument list, ahead of the command.
    args.insert(args.begin(), program.string());
    testing_support::ProcessOptions options;
    // Both the settings path and APPDATA point into the temporary folder, so settings of the
    // machine running the tests do not leak in.
    options.env = {{"APPDATA", home.path().string()},  {"QALVO_AGENT_CONFIG", (home / "agent.yaml").string()},
                   {"TALLY_URL", tally.url()},         {"TALLY_COMPANY", "Qalvo Oman SPC"},
                   {"QALVO_PLATFORM", platform.url()}, {"QALVO_API_KEY", key}};
    // The program writes tally_cim.json and tally_invoice.xml under relative names, so this is
    // what makes them land where the tests look.
    options.working_dir = home.path();
    return testing_support::run_process(args, options);
  }

  // Members are destroyed in reverse order, so the simulators go before the folder does.
  testing_support::TempDir home;
  tally_sim::TallySim tally{dataset()};
  platform_sim::PlatformSim platform;
};

TEST_F(CommandsTest, CimWritesTheEnvelopeWithoutAKeyAndOnlyReadsTally) {
  // With an old file in place, the comparison below also shows that cim replaces it and does not
  // append.
  testing_support::write_file(home / "tally_cim.json", "stale content that must go");
  ProcessResult r = run({"cim"}, std::nullopt);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::string file = testing_support::read_file(home / "tally_cim.json");
  EXPECT_EQ(r.out, file + "\n\nwritten: tally_cim.json\n");
  EXPECT_THAT(file, HasSubstr("\"number\": \"ZRC-0001\""));
  EXPECT_THAT(file, HasSubstr("\\u0625\\u0633\\u0645\\u0646\\u062a"));  // non-ASCII escaped
  // The file ends with the JSON itself; the line breaks after it belong to the printed output.
  EXPECT_NE(file.back(), '\n');
  EXPECT_TRUE(platform.requests().empty());
}

// The buyer's name, as TallyPrime keeps it, in the invoice document: read
// over UTF-16 (over UTF-8 TallyPrime, and the simulator, answer "?" for
// every Arabic letter).
TEST_F(CommandsTest, ArabicCustomerNameReachesTheInvoiceDocumentExactly) {
  const std::string customer = "مؤسسة الواحة للتجارة";
  // Replaces the fixture's vouchers, and must come before run, which reads them. ZRC-0021 belongs
  // to this sample set.
  tally.set_dataset(tally_sim::sample_dataset());
  ProcessResult r = run({"cim", "--number", "ZRC-0021"}, std::nullopt);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto document = nlohmann::json::parse(testing_support::read_file(home / "tally_cim.json"));
  // Searches depth first for a "buyer" member, looking at an object's own members before going
  // deeper and not entering arrays. It is a std::function because it calls itself, and the casts
  // give all its returns one type, which the lambda needs.
  std::function<const nlohmann::json*(const nlohmann::json&)> buyer = [&](const nlohmann::json& j) {
    if (!j.is_object()) return static_cast<const nlohmann::json*>(nullptr);
    if (auto it = j.find("buyer"); it != j.end()) return &*it;
    for (const auto& member : j)
      if (const nlohmann::json* found = buyer(member)) return found;
    return static_cast<const nlohmann::json*>(nullptr);
  };
  // Points into document, so document must outlive it.
  const nlohmann::json* found = buyer(document);
  ASSERT_NE(found, nullptr) << document.dump();
  EXPECT_EQ(found->value("name", ""), customer);
}

TEST_F(CommandsTest, InstalledProgramUsesTheCustomersPartiesWithoutItsTemplate) {
  // The executable copied alone into a folder: an installer skipped the
  // templates, or the clerk deleted them.
  const std::filesystem::path program = home / "program" / "tally_connector";
  // Makes the program folder that copy_file needs, along with a resources folder that stays empty.
  std::filesystem::create_directories(home / "program" / "resources");
  std::filesystem::copy_file(testing_support::built_program("tally_connector"), program);
  std::filesystem::create_directories(home / "Qalvo" / "TallyAgent");
  // run_program sets APPDATA to home, which makes this the customer's own parties file.
  testing_support::write_file(home / "Qalvo" / "TallyAgent" / "parties.json",
                              R"({"buyers": {"Al Noor Trading LLC": {"city": "Dubai", "country": "AE"}}})");
  ProcessResult r = run_program(program, {"cim", "--number", "ZRC-0001"}, std::nullopt);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.err, Not(HasSubstr("parties.json")));
  std::string file = testing_support::read_file(home / "tally_cim.json");
  // Dubai appears nowhere in the Tally data, so it can only have come from the parties file.
  EXPECT_THAT(file, HasSubstr("\"city\": \"Dubai\""));
  EXPECT_THAT(file, HasSubstr("\"peppol_id\": \"0248:997770000097\""));  // the export substitute
}

TEST_F(CommandsTest, KeyIsNeededBeforeAnyRequestAndNeverTakenFromTheSettingsFile) {
  // This is the file QALVO_AGENT_CONFIG names, so the program could find the stored key if it
  // looked for one there.
  testing_support::write_file(home / "agent.yaml", "platform:\n  api_key: stored-key\n");
  for (const char* command : {"register", "register-custom", "validate", "xml", "send", "reconcile"}) {
    ProcessResult r = run({command}, std::nullopt);
    EXPECT_EQ(r.exit_code, 1) << command;
    EXPECT_EQ(r.err, "No API key. Pass --api-key or set QALVO_API_KEY.\n") << command;
  }
  // Tally too must be untouched: the key is checked before the voucher is read, not just before
  // the platform is called.
  EXPECT_TRUE(tally.requests().empty());
  EXPECT_TRUE(platform.requests().empty());
  // The option alone is enough, with no key in the environment. This run makes requests, so it has
  // to follow the two checks for none.
  EXPECT_EQ(run({"validate", "--api-key", KEY}, std::nullopt).exit_code, 0);
}

TEST_F(CommandsTest, SendRefusesWithoutYesAfterReadingTally) {
  ProcessResult refused = run({"send"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err, "Refusing to transmit ZRC-0001 without --yes. Run 'validate' and 'xml' first.\n");
  // The refusal names the voucher, which is known only after Tally has been read; the platform
  // still sees nothing.
  EXPECT_FALSE(tally.requests_of(tally_sim::RequestKind::Vouchers).empty());
  EXPECT_TRUE(platform.requests().empty());

  ProcessResult sent = run({"send", "--yes", "--number", "INV-7"});
  EXPECT_EQ(sent.exit_code, 0) << sent.err;
  EXPECT_THAT(sent.out, testing::StartsWith("POST /invoices (INV-7) -> HTTP 202\n{\n  \"transaction_id\""));
  EXPECT_EQ(platform.submissions("INV-7"), 1);
  // Shows that --number was obeyed, since ZRC-0001 is what a run without it would have picked.
  EXPECT_EQ(platform.submissions("ZRC-0001"), 0);

  // A gateway time-out after the platform stored it: the clerk is warned.
  platform.set_fault("/invoices", platform_sim::Fault::after_storing(504, "upstream timed out"));
  // The exit code stays 0 on a 504: the command did its work and reports the doubt in its output.
  ProcessResult unknown = run({"send", "--yes", "--number", "ZRC-0001"});
  EXPECT_EQ(unknown.exit_code, 0) << unknown.err;
  EXPECT_EQ(unknown.out,
            "POST /invoices (ZRC-0001) -> HTTP 504\nupstream timed out\n"
            "  ! the platform may already have ZRC-0001: check it with 'reconcile' before sending it "
            "again\n");
}

// The commands check a voucher as the agent does, and never send what is no
// sale.
TEST_F(CommandsTest, WhatTheAgentWouldHoldIsNotSent) {
  // _build finds this number among the left-out vouchers and throws their reason, so the message
  // lacks the "is not sent" list.
  ProcessResult purchase = run({"send", "--yes", "--number", "1"});
  EXPECT_EQ(purchase.exit_code, 1);
  EXPECT_EQ(purchase.err, "voucher 1 is a Purchase, not a sale\n");

  // No VAT and no party entry: cim writes the document and says what is wrong ...
  ProcessResult cim = run({"cim", "--number", "ZRC-0002-WITH-A-VERY-LONG-NUMBER"});
  // The same problems that stop validate, xml and send are mere warnings for cim, so it still
  // succeeds.
  EXPECT_EQ(cim.exit_code, 0) << cim.err;
  EXPECT_THAT(cim.err, HasSubstr("  ! voucher has standard-rated lines but no tax ledger posting"));
  EXPECT_THAT(cim.err, HasSubstr("  ! the voucher has no entry for its party 'Al Noor Trading LLC'"));
  // ... and the platform commands stop before any call.
  for (std::vector<std::string> command :
       {std::vector<std::string>{"validate"}, {"xml"}, {"send", "--yes"}}) {
    // Appends the number to each command, after --yes in the case of send.
    command.insert(command.end(), {"--number", "ZRC-0002-WITH-A-VERY-LONG-NUMBER"});
    ProcessResult r = run(command);
    EXPECT_EQ(r.exit_code, 1) << command[0];
    // Even with --yes given, send is stopped by the problems.
    EXPECT_THAT(r.err, testing::StartsWith("voucher ZRC-0002-WITH-A-VERY-LONG-NUMBER is not sent:\n  - "));
  }
  // Covers all the runs above, including the purchase and the cim run.
  EXPECT_TRUE(platform.requests().empty());
}

TEST_F(CommandsTest, RegisterHintOnlyWhenTheConnectorTypeIsUnknown) {
  // With just "custom" known, the simulator refuses the type "tally" that register sends.
  platform.set_connector_types({"custom"});
  ProcessResult r = run({"register"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_THAT(r.out, testing::StartsWith("POST /connectors -> HTTP 400\n"));
  EXPECT_THAT(r.out, HasSubstr("Unknown connector_type"));
  EXPECT_THAT(r.out, HasSubstr("\n\n  ! The deployed API does not know 'tally' yet.\n"
                               "    app/models/connector has been updated locally - it needs a deploy.\n"
                               "    Meanwhile run 'tally_connector register-custom'"));

  ProcessResult custom = run({"register-custom"});
  EXPECT_THAT(custom.out, testing::StartsWith("POST /connectors (custom) -> HTTP 201\n"));
  EXPECT_THAT(custom.out, Not(HasSubstr("!")));
  ASSERT_EQ(platform.connectors().size(), 1u);
  // Comparing the whole dump pins the order of the members and shows that environment and agent
  // are absent from the custom form.
  EXPECT_EQ(platform.connectors()[0]["config"].dump(),
            R"({"erp":"TallyPrime","company":"Qalvo Oman SPC","company_vatin":"OM1100223344","gateway":")" +
                tally.url() + R"("})");

  // Another 400 with a different text: the status alone must not bring up the hint.
  platform.set_fault("/connectors", platform_sim::Fault::reply(400, "config is missing"));
  EXPECT_THAT(run({"register"}).out, Not(HasSubstr("deployed API")));
}

TEST_F(CommandsTest, XmlWritesTheReplyAndCountsItsBytes) {
  ProcessResult r = run({"xml"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::string xml = testing_support::read_file(home / "tally_invoice.xml");
  // The letters stand unescaped here, because the XML is saved as the platform sent it, unlike the
  // JSON of cim.
  EXPECT_THAT(xml, HasSubstr("إسمنت بورتلاندي"));
  // The Arabic letters take two bytes each in UTF-8, so a count of characters would not match this
  // size.
  EXPECT_THAT(r.out, testing::StartsWith(
                         "POST /invoices/preview-xml (ZRC-0001) -> HTTP 200\nwritten: tally_invoice.xml (" +
                         std::to_string(xml.size()) + " bytes)\n"));

  // The first run left this file behind; without removing it, the last check could not tell
  // whether the refused run wrote one.
  std::filesystem::remove(home / "tally_invoice.xml");
  platform.set_fault("/invoices/preview-xml", platform_sim::Fault::reply(422, R"({"detail": "no seller"})"));
  ProcessResult refused = run({"xml"});
  EXPECT_EQ(refused.exit_code, 0);
  // The blank after the colon shows that the reply is printed as received; dump() would have
  // written it without one.
  EXPECT_EQ(refused.out, "POST /invoices/preview-xml (ZRC-0001) -> HTTP 422\n{\"detail\": \"no seller\"}\n");
  EXPECT_FALSE(std::filesystem::exists(home / "tally_invoice.xml"));
}

TEST_F(CommandsTest, ValidatePrintsAReplyMapAsIndentedEscapedJson) {
  // The content type matters: this reply is parsed and printed anew, whereas the 422 reply in the
  // XML test gives none and comes out as plain text.
  platform.set_fault("/invoices/validate",
                     platform_sim::Fault::reply(200, R"({"valid": false, "errors": [{"message": "اسم"}]})",
                                                "application/json"));
  ProcessResult r = run({"validate"});
  EXPECT_EQ(r.exit_code, 0);
  // "valid" stays ahead of "errors" as in the reply, so the order of members is kept and not
  // sorted by name.
  EXPECT_EQ(r.out,
            "POST /invoices/validate (ZRC-0001) -> HTTP 200\n{\n  \"valid\": false,\n  \"errors\": [\n    {\n"
            "      \"message\": \"\\u0627\\u0633\\u0645\"\n    }\n  ]\n}\n");
}

TEST_F(CommandsTest, PlatformDownPrintsStatusZeroAndItsReason) {
  platform.stop();
  ProcessResult r = run({"validate"});
  // An unreachable platform is reported like any other reply, so the exit code is still 0.
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_THAT(r.out, testing::StartsWith("POST /invoices/validate (ZRC-0001) -> HTTP 0\n"));
  // The first letter is left out so that both "Connect" and "connect" match.
  EXPECT_THAT(r.out, HasSubstr("onnect"));
}

// created_at and receiver are JSON values, not strings, so that a test can pass null or a number
// as well as text.
platform_sim::ordered_json transaction(const std::string& id, platform_sim::ordered_json metadata,
                                       platform_sim::ordered_json created_at,
                                       platform_sim::ordered_json receiver) {
  return {{"id", id},
          {"status", "delivered"},
          {"created_at", created_at},
          {"receiver_peppol_id", receiver},
          {"metadata", metadata}};
}

// The metadata the connector's envelopes carry, for one voucher.
platform_sim::ordered_json sent_by(const std::string& company, const std::string& type,
                                   const std::string& number) {
  return {{"source_company", company}, {"source_voucher_type", type}, {"source_voucher_number", number}};
}

// Written out here instead of shared with the program, so that a changed table width makes these
// tests fail. It must stand above HEADER, which is built from it when the program starts.
const std::string DASHES(104, '-');
const std::string HEADER =
    "TALLY VOUCHER          TYPE             QALVO STATUS   RECEIVER               TRANSACTION\n" + DASHES +
    "\n";

TEST_F(CommandsTest, ReconcileListsEveryVoucherWithItsTransactionsNewestFirst) {
  platform.set_transactions_key("items");
  const auto ours = sent_by("Qalvo Oman SPC", "OM Tax Invoice", "ZRC-0001");
  // Newest first by instant, whatever the form: t6 (11:00Z), t1 (10:00Z),
  // t3 (09:00Z, though its text sorts highest), then t2 without a time.
  platform.add_transaction(transaction("t1", ours, "2026-03-01T10:00:00Z", "0248:OM1200334455"));
  platform.add_transaction(transaction("t2", ours, nullptr, nullptr));
  platform.add_transaction(transaction("t3", ours, "2026-03-01T14:00:00+05:00", "0248:OM1200334455"));
  // The time as seconds since 1970: 1772323200 is the start of 1 March 2026 in UTC, and 39600 more
  // seconds make it 11:00.
  platform.add_transaction(transaction("t6", ours, 1772362800, "0248:OM1200334455"));
  // This one gives its number in original_invoice instead of source_voucher_number and must still
  // be matched to INV-7.
  platform.add_transaction(transaction("t4",
                                       {{"source_company", "Qalvo Oman SPC"},
                                        {"source_voucher_type", "Sales"},
                                        {"original_invoice", {{"number", "INV-7"}}}},
                                       "2026-03-05T00:00:00Z", nullptr));
  // No voucher has this number, so it gets no row and is not counted.
  platform.add_transaction(
      transaction("t5", sent_by("Qalvo Oman SPC", "Sales", "NOT-IN-TALLY"), "2026-03-06T00:00:00Z", nullptr));
  ProcessResult r = run({"reconcile"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Four transactions for ZRC-0001 and one for INV-7 make 5 matched; the purchase gets no row. The
  // overlong number shifts its row and is not cut.
  EXPECT_EQ(r.out,
            HEADER +
                "ZRC-0001               OM Tax Invoice   delivered      0248:OM1200334455      t6\n"
                "                                        delivered      0248:OM1200334455      t1\n"
                "                                        delivered      0248:OM1200334455      t3\n"
                "                                        delivered                             t2\n"
                "ZRC-0002-WITH-A-VERY-LONG-NUMBER OM Tax Invoice   not sent       -                      -\n"
                "INV-7                  Sales            delivered                             t4\n" +
                DASHES + "\n5 transaction(s) matched to Tally vouchers, 1 voucher(s) never sent\n");
}

// One number, several senders: only this company's transaction of the
// voucher's own type is the voucher's; other companies' are shown apart and
// never counted.
TEST_F(CommandsTest, ReconcileMatchesCompanyTypeAndNumber) {
  platform.add_transaction(transaction("t-old", sent_by("Other Trading LLC", "Sales", "ZRC-0001"),
                                       "2025-12-20T08:00:00Z", nullptr));
  platform.add_transaction(transaction("t-ours", sent_by("Qalvo Oman SPC", "OM Tax Invoice", "ZRC-0001"),
                                       "2026-03-01T10:00:00Z", "0248:OM1200334455"));
  // The right company but another voucher type: it must appear neither as a match nor among the
  // other companies.
  platform.add_transaction(transaction("t-sales", sent_by("Qalvo Oman SPC", "Sales", "ZRC-0001"),
                                       "2026-03-02T10:00:00Z", nullptr));
  // Names no company, so it is listed with the others, its type and company cells blank. Dated
  // January 2026, it comes before t-old of December 2025.
  platform.add_transaction(
      transaction("t-unnamed", {{"source_voucher_number", "ZRC-0001"}}, "2026-01-10T10:00:00Z", nullptr));
  platform.add_transaction(transaction("t-theirs", sent_by("Al Noor Trading LLC", "Sales", "INV-7"),
                                       "2026-03-03T10:00:00Z", nullptr));
  // Another company's transaction, but no voucher here has its number, so it is not shown at all.
  platform.add_transaction(transaction("t-elsewhere", sent_by("Other Trading LLC", "Sales", "ZRC-9999"),
                                       "2026-03-03T10:00:00Z", nullptr));
  ProcessResult r = run({"reconcile"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The rows at the end follow the voucher order, ZRC-0001 before INV-7, and are newest first
  // within each number.
  EXPECT_EQ(r.out,
            HEADER +
                "ZRC-0001               OM Tax Invoice   delivered      0248:OM1200334455      t-ours\n"
                "ZRC-0002-WITH-A-VERY-LONG-NUMBER OM Tax Invoice   not sent       -                      -\n"
                "INV-7                  Sales            not sent       -                      -\n" +
                DASHES +
                "\n1 transaction(s) matched to Tally vouchers, 2 voucher(s) never sent\n"
                "\ntransactions of other companies with these numbers:\n"
                "ZRC-0001                                delivered                             t-unnamed\n"
                "ZRC-0001               Sales            delivered      Other Trading LLC      t-old\n"
                "INV-7                  Sales            delivered      Al Noor Trading LLC    t-theirs\n");
}

// The connector's own envelopes name it as reconcile looks for it, and a
// list oldest first with offset times still comes out newest first.
TEST_F(CommandsTest, ReconcileMatchesWhatTheConnectorSent) {
  // Atomic, so that the clock may be called from a thread other than the test's.
  std::atomic<int> tick = 0;
  // Each call moves the time on by 60 seconds, so the second of the two sends is stored with the
  // later time.
  platform.set_clock([&tick] { return std::chrono::system_clock::from_time_t(1780305300 + 60 * tick++); });
  // The reply's own order is the reverse of what is expected, so the right result can come only
  // from sorting.
  platform.set_list_shape(platform_sim::ListShape::oldest_first);
  platform.set_created_at_form(platform_sim::CreatedAtForm::offset_minus_5);
  platform.add_transaction(transaction("t-theirs", sent_by("Al Noor Trading LLC", "Sales", "INV-7"),
                                       "2026-06-02T09:00:00Z", nullptr));
  // The same voucher is sent twice on purpose: both transactions must be listed under it.
  for (int i = 0; i < 2; ++i) ASSERT_EQ(run({"send", "--yes", "--number", "INV-7"}).exit_code, 0);
  ProcessResult r = run({"reconcile"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(
      r.out,
      HasSubstr(
          "INV-7                  Sales            accepted       0248:OM1200334455      txn-000002\n"
          "                                        accepted       0248:OM1200334455      txn-000001\n"));
  // Both transactions belong to INV-7, which leaves ZRC-0001 and ZRC-0002 as the two not sent.
  EXPECT_THAT(r.out, HasSubstr("\n2 transaction(s) matched to Tally vouchers, 2 voucher(s) never sent\n"));
  EXPECT_THAT(
      r.out, testing::EndsWith(
                 "with these numbers:\n"
                 "INV-7                  Sales            delivered      Al Noor Trading LLC    t-theirs\n"));
}

TEST_F(CommandsTest, ReconcileReportsARefusal) {
  // The wrong key goes in as an option, with none in the environment, so it passes the check for a
  // missing key and is refused by the platform itself.
  ProcessResult r = run({"reconcile", "--api-key", "wrong-key"}, std::nullopt);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_THAT(r.out, testing::StartsWith("could not list transactions: HTTP 401\n"));
  // No table is printed, as its rows would call each voucher unsent when nothing is known about
  // them.
  EXPECT_THAT(r.out, Not(HasSubstr("TALLY VOUCHER")));
}

}  // namespace
}  // namespace tally_connector
