/*
 * Checks the command line mostly from outside: CliTest starts the built tally_connector program
 * against a TallyPrime simulator and compares exit status, output and error text. Where a test
 * needs a failure, it first changes the simulator's data, its open companies or its answer to one
 * kind of request, and then calls run. The Pick and NeedKey tests call those functions directly,
 * in the test's own process.
 */
#include "tally_connector/cli.h"

#include "tally_sim/tally_sim.h"
#include "test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

namespace tally_connector {
namespace {

using testing::HasSubstr;
using testing::StartsWith;
using testing_support::ProcessResult;
using testing_support::ScopedEnv;
using testing_support::TempDir;

// All three vouchers count as sales: OM Tax Invoice Export comes under Sales through OM Tax
// Invoice. INV-9 lacks the ZRC- prefix, and ZRC-0001 mixes units, one of them missing.
tally_sim::ordered_json dataset() {
  return tally_sim::ordered_json::parse(R"({
    "companies": [{
      "voucher_types": [{"name": "OM Tax Invoice", "parent": "Sales"}, {"name": "OM Tax Invoice Export", "parent": "OM Tax Invoice"}],
      "name": "Qalvo Oman SPC", "vatin": "OM1100223344", "country": "Oman",
      "ledgers": [{"name": "Output VAT 5%", "parent": "Duties & Taxes"}],
      "vouchers": [
        {"number": "ZRC-0001", "type": "OM Tax Invoice", "date": "20260301", "party": "Cash",
         "items": [{"name": "A", "qty": "2 Nos", "amount": "2.000"}, {"name": "B", "qty": "1", "amount": "1.000"},
                   {"name": "C", "qty": "1 kgs", "amount": "1.000"}]},
        {"number": "INV-9", "type": "Sales", "date": "20260302", "party": "Cash",
         "items": [{"name": "A", "qty": "1 Nos", "amount": "1.000"}]},
        {"number": "ZRC-0002-LONG-NUMBER-X", "type": "OM Tax Invoice Export", "date": "20260303", "party": "Cash",
         "items": [{"name": "A", "qty": "1 Box", "amount": "1.000"}]}
      ]
    }]
  })");
}

class CliTest : public testing::Test {
 protected:
  void SetUp() override { sim.start(); }

  // Runs the program as a child process. The settings paths lead into the temporary folder, and
  // the period and key variables are passed without a value, so that the machine's own settings do
  // not decide the result.
  ProcessResult run(std::vector<std::string> args, const std::string& company = "Qalvo Oman SPC") {
    args.insert(args.begin(), testing_support::built_program("tally_connector").string());
    testing_support::ProcessOptions options;
    options.env = {{"APPDATA", home.path().string()},
                   {"QALVO_AGENT_CONFIG", (home / "agent.yaml").string()},
                   {"TALLY_URL", tally_url.empty() ? sim.url() : tally_url},
                   {"TALLY_COMPANY", company},
                   {"TALLY_PERIOD_FROM", std::nullopt},
                   {"TALLY_PERIOD_TO", std::nullopt},
                   {"QALVO_API_KEY", std::nullopt}};
    options.working_dir = home.path();
    return testing_support::run_process(args, options);
  }

  TempDir home;
  // When not empty, replaces the simulator's address in later runs.
  std::string tally_url;
  tally_sim::TallySim sim{dataset()};
};

TEST_F(CliTest, ProbePrintsGatewayCompanyAndPrefixedVouchers) {
  ProcessResult r = run({"probe", "--api-key", "ignored"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // INV-9 counts among the 3 but gets no row. The units of ZRC-0001 are listed in upper case and
  // sorted, the missing one first as an empty string before KGS and NOS. A type or number longer
  // than its column pushes the rest along and is not cut.
  EXPECT_EQ(r.out,
            "tally    : <RESPONSE>TallyPrime Server is Running</RESPONSE>\n"
            "company  : Qalvo Oman SPC  vatin=OM1100223344  country=Oman\n"
            "vouchers : 3 sales vouchers\n"
            "   OM Tax Invoice  ZRC-0001             3 lines  units=,KGS,NOS\n"
            "   OM Tax Invoice Export ZRC-0002-LONG-NUMBER-X 1 lines  units=BOX\n");
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(sim.requests_of(tally_sim::RequestKind::Unknown).empty());
}

// TallyPrime's STATUS 0 / LINEERROR reply is a failure, never an empty
// register; every command that reads TallyPrime stops with its text.
TEST_F(CliTest, CompanyNotOpenFailsWithTallyPrimesText) {
  sim.set_open_companies({"Someone Else LLC"});
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{{"probe"}, {"cim"}}) {
    ProcessResult r = run(args);
    EXPECT_EQ(r.exit_code, 1) << args[0];
    EXPECT_EQ(r.err, "TallyPrime: Could not set 'SVCurrentCompany' to 'Qalvo Oman SPC'\n") << args[0];
    EXPECT_THAT(r.out, testing::Not(HasSubstr("vouchers :"))) << args[0];
  }
}

// One voucher that cannot be read is named; the others are counted and
// can be mapped.
TEST_F(CliTest, UnreadableVoucherFailsAlone) {
  auto data = dataset();
  // Index 2 is ZRC-0002-LONG-NUMBER-X; only its amount is spoilt, so 2 of the 3 vouchers stay
  // readable.
  data["companies"][0]["vouchers"][2]["items"][0]["amount"] = "$ 3 = ? three";
  sim.set_dataset(data);
  const std::string error = "voucher ZRC-0002-LONG-NUMBER-X: amount '$ 3 = ? three' is not a number";
  ProcessResult probe = run({"probe"});
  EXPECT_EQ(probe.exit_code, 0) << probe.err;
  EXPECT_THAT(probe.out, HasSubstr("vouchers : 2 sales vouchers\n"));
  EXPECT_THAT(probe.out, testing::EndsWith("   ! " + error + "\n"));

  // Asked for by number, the voucher gives its own read error, not the "not found" of pick.
  ProcessResult bad = run({"cim", "--number", "ZRC-0002-LONG-NUMBER-X"});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_EQ(bad.err, error + "\n");
  EXPECT_EQ(run({"cim", "--number", "ZRC-0001"}).exit_code, 0);
}

// The count of 0 is printed even though the reply could not be parsed, so the status and the error
// text have to show the failure.
TEST_F(CliTest, ProbeFailsWhenTheRegisterCannotBeRead) {
  sim.set_fault(tally_sim::RequestKind::Vouchers, {tally_sim::Fault::Type::Malformed});
  ProcessResult r = run({"probe"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.out, testing::EndsWith("vouchers : 0 sales vouchers\n"));
  EXPECT_THAT(r.err, StartsWith("parse failed: "));
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
}

TEST_F(CliTest, ProbeFailsWhenTallyPrimeDoesNotTakeTheRequest) {
  sim.set_fault(tally_sim::RequestKind::Vouchers, {tally_sim::Fault::Type::UnknownRequest});
  ProcessResult r = run({"probe"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "TallyPrime: Unknown Request, cannot be processed\n");
}

TEST_F(CliTest, ProbeWithGatewayStopped) {
  sim.stop();
  // The port is still known after the stop, but the simulator no longer answers there. Setting the
  // address here also lets the expected message use the same text.
  tally_url = "http://127.0.0.1:" + std::to_string(sim.port());
  ProcessResult r = run({"probe"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, StartsWith("Tally gateway unreachable at " + tally_url + ": "));
  EXPECT_THAT(r.err, HasSubstr("onnect"));  // libcurl's own description of the refusal
}

TEST_F(CliTest, ProbeFailingAfterThePingKeepsWhatWasPrinted) {
  // Only voucher requests fail, so the ping and the company line go through first.
  sim.set_fault(tally_sim::RequestKind::Vouchers, {tally_sim::Fault::Type::ErrorStatus, 0, 500});
  ProcessResult r = run({"probe"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.out, HasSubstr("company  : Qalvo Oman SPC"));
  EXPECT_THAT(r.out, testing::Not(HasSubstr("vouchers :")));
  EXPECT_THAT(r.err, HasSubstr("500"));
}

TEST_F(CliTest, UsageErrorsExitWithTwo) {
  // No command, an unknown one, an unknown option, an option without its value, and a word too
  // many.
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {}, {"frobnicate"}, {"probe", "--bogus"}, {"probe", "--api-key"}, {"probe", "extra"}}) {
    ProcessResult r = run(args);
    EXPECT_EQ(r.exit_code, 2) << testing::PrintToString(args);
    EXPECT_THAT(r.err, HasSubstr("Usage:")) << testing::PrintToString(args);
    EXPECT_EQ(r.out, "");
  }
  // A mistyped command is named, with the ones there are.
  for (std::vector<std::string> args :
       std::vector<std::vector<std::string>>{{"reconcil"}, {"reconcil", "--number", "7"}}) {
    ProcessResult r = run(args);
    EXPECT_EQ(r.exit_code, 2) << testing::PrintToString(args);
    // The names follow the order of registration in run_cli, so a new command changes this text.
    // With --number 7 behind it, reconcil is still the first leftover word that is no option.
    EXPECT_THAT(r.err,
                testing::EndsWith("tally_connector: error: invalid choice: 'reconcil' (choose from probe, "
                                  "register, register-custom, cim, validate, xml, send, reconcile)\n"))
        << testing::PrintToString(args);
  }
  // Usage errors are found before TallyPrime is contacted.
  EXPECT_TRUE(sim.requests().empty());
}

TEST_F(CliTest, HelpShowsCommandsAndTheKeyVariable) {
  ProcessResult r = run({"--help"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_THAT(r.out, HasSubstr("probe"));
  EXPECT_THAT(r.out, HasSubstr("QALVO_API_KEY"));
  EXPECT_EQ(run({"probe", "--help"}).exit_code, 0);
}

// Sets just the two fields that pick looks at.
Voucher voucher(const std::string& number, const std::string& vtype) {
  Voucher v;
  v.number = number;
  v.vtype = vtype;
  return v;
}

TEST(Pick, ChoosesTheVoucherACommandWorksOn) {
  std::vector<Voucher> register_ = {voucher("INV-1", "Sales"), voucher("ZRC-1", "Sales"),
                                    voucher("ZRC-2", "OM Tax Invoice"), voucher("ZRC-3", "OM Tax Invoice")};
  // INV-1 fails on the prefix and ZRC-1 on the type, so ZRC-2 is the first to pass both.
  EXPECT_EQ(pick(register_, std::nullopt).number, "ZRC-2");
  EXPECT_EQ(pick(register_, std::string("")).number, "ZRC-2");
  EXPECT_EQ(pick(register_, std::string("ZRC-3")).number, "ZRC-3");
  // The type is compared with exact case, so nothing qualifies and the first voucher is taken. The
  // temporary vector lives until the statement ends, long enough for the returned reference.
  EXPECT_EQ(pick({voucher("INV-1", "Sales"), voucher("ZRC-1", "om tax invoice")}, std::nullopt).number,
            "INV-1");

  try {
    // The number differs only in case, yet pick neither matches it nor falls back to ZRC-2.
    pick(register_, std::string("zrc-3"));
    FAIL();
  } catch (const CommandError& e) {
    EXPECT_STREQ(e.what(), "voucher 'zrc-3' not found");
  }
  try {
    pick({}, std::nullopt);
    FAIL();
  } catch (const CommandError& e) {
    EXPECT_STREQ(e.what(), "no sales vouchers found in Tally");
  }
}

TEST(NeedKey, OptionThenEnvironmentNeverTheSettingsFile) {
  // need_key runs in this process, so the variable is set here and not through the child's
  // environment.
  ScopedEnv env("QALVO_API_KEY", " env-key ");
  EXPECT_EQ(need_key(std::string("opt-key")), "opt-key");
  EXPECT_EQ(need_key(std::string("")), " env-key ");  // unchanged, not trimmed
  EXPECT_EQ(need_key(std::nullopt), " env-key ");
  env.set("QALVO_API_KEY", std::nullopt);
  try {
    need_key(std::nullopt);
    FAIL();
  } catch (const CommandError& e) {
    EXPECT_STREQ(e.what(), "No API key. Pass --api-key or set QALVO_API_KEY.");
  }
}

}  // namespace
}  // namespace tally_connector
