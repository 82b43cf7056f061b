#include "tally_sim/tally_sim.h"

#include "support/http_client.h"
#include "support/text_decoder.h"
#include "test_support.h"

#include <expat.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>

namespace tally_sim {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The envelopes exactly as the connector sends them; {company} is already
// XML-escaped.
std::string collection_envelope(const std::string& id, const std::string& company, const std::string& what) {
  return "<ENVELOPE><HEADER><VERSION>1</VERSION>\n"
         "<TALLYREQUEST>Export</TALLYREQUEST><TYPE>Collection</TYPE><ID>" +
         id +
         "</ID></HEADER>\n"
         "<BODY><DESC><STATICVARIABLES><SVCURRENTCOMPANY>" +
         company +
         "</SVCURRENTCOMPANY>\n"
         "<SVEXPORTFORMAT>$$SysName:XML</SVEXPORTFORMAT></STATICVARIABLES><TDL><TDLMESSAGE>\n"
         "<COLLECTION NAME=\"" +
         id + "\" ISINITIALIZE=\"Yes\">" + what;
}

std::string company_envelope(const std::string& company) {
  return collection_envelope(
      "C", company,
      "<TYPE>Company</TYPE><NATIVEMETHOD>Name</NATIVEMETHOD><NATIVEMETHOD>VATTINNumber</"
      "NATIVEMETHOD><NATIVEMETHOD>CountryName</NATIVEMETHOD><NATIVEMETHOD>Address</"
      "NATIVEMETHOD>\n</COLLECTION></TDLMESSAGE></TDL></DESC></BODY></ENVELOPE>");
}

std::string ledgers_envelope(const std::string& company) {
  return collection_envelope("LB", company,
                             "<TYPE>Ledger</TYPE>\n<FETCH>Name,Parent,VATTINNumber</FETCH></COLLECTION></"
                             "TDLMESSAGE></TDL></DESC></BODY></ENVELOPE>");
}

std::string ledger_parents_envelope(const std::string& company) {
  return collection_envelope("LP", company,
                             "<TYPE>Ledger</TYPE>\n<FETCH>Name,Parent</FETCH></COLLECTION></TDLMESSAGE></"
                             "TDL></DESC></BODY></ENVELOPE>");
}

std::string groups_envelope(const std::string& company) {
  return collection_envelope("GP", company,
                             "<TYPE>Group</TYPE>\n<FETCH>Name,Parent</FETCH></COLLECTION></TDLMESSAGE></"
                             "TDL></DESC></BODY></ENVELOPE>");
}

std::string voucher_types_envelope(const std::string& company) {
  return collection_envelope(
      "VT", company,
      "<TYPE>VoucherType</TYPE>\n<FETCH>Name,Parent</FETCH></COLLECTION></TDLMESSAGE></"
      "TDL></DESC></BODY></ENVELOPE>");
}

std::string vouchers_envelope(const std::string& company, const std::string& from = "20260101",
                              const std::string& to = "20261231") {
  return "<ENVELOPE><HEADER><VERSION>1</VERSION>\n"
         "<TALLYREQUEST>Export</TALLYREQUEST><TYPE>Data</TYPE><ID>Voucher Register</ID></HEADER>\n"
         "<BODY><DESC><STATICVARIABLES><SVCURRENTCOMPANY>" +
         company + "</SVCURRENTCOMPANY>\n<SVFROMDATE>" + from + "</SVFROMDATE><SVTODATE>" + to +
         "</SVTODATE>\n<SVEXPORTFORMAT>$$SysName:XML</SVEXPORTFORMAT></STATICVARIABLES></DESC></BODY></"
         "ENVELOPE>";
}

std::string counter_envelope(const std::string& company) {
  return collection_envelope("VchCounter", company,
                             "<TYPE>Company</TYPE><NATIVEMETHOD>AltVchId</NATIVEMETHOD>\n</COLLECTION></"
                             "TDLMESSAGE></TDL></DESC></BODY></ENVELOPE>");
}

const std::string OPEN_COMPANIES_ENVELOPE =
    "<ENVELOPE><HEADER><VERSION>1</VERSION><TALLYREQUEST>Export</TALLYREQUEST><TYPE>Collection</TYPE><ID>C</"
    "ID>"
    "</HEADER><BODY><DESC><STATICVARIABLES><SVIsSimpleCompany>No</SVIsSimpleCompany></STATICVARIABLES><TDL>"
    "<TDLMESSAGE><COLLECTION NAME=\"C\" "
    "ISINITIALIZE=\"Yes\"><TYPE>Company</TYPE><NATIVEMETHOD>Name</NATIVEMETHOD>"
    "</COLLECTION></TDLMESSAGE></TDL></DESC></BODY></ENVELOPE>";

const std::string UNKNOWN_REPLY = "<RESPONSE>Unknown Request, cannot be processed</RESPONSE>";

support::HttpResponse post(const std::string& url, const std::string& body, double timeout = 10) {
  support::HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.headers = {{"Content-Type", "text/xml;charset=utf-8"}};
  request.body = body;
  request.timeout_seconds = timeout;
  return support::http_request(request);
}

support::HttpResponse post(const TallySim& sim, const std::string& body, double timeout = 10) {
  return post(sim.url(), body, timeout);
}

support::HttpResponse get(const TallySim& sim) {
  support::HttpRequest request;
  request.url = sim.url();
  request.timeout_seconds = 10;
  return support::http_request(request);
}

// As the connector sends: UTF-16LE after its byte order mark, declared so
// (or, with declared false, without the declaration).
support::HttpResponse post_utf16(const TallySim& sim, const std::string& body, bool declared = true) {
  support::HttpRequest request;
  request.method = "POST";
  request.url = sim.url();
  request.headers = {{"Content-Type", declared ? "text/xml; charset=utf-16" : "text/xml"}};
  request.body = "\xFF\xFE" + support::encode_utf16le(body);
  request.timeout_seconds = 10;
  return support::http_request(request);
}

// What the connector does before parsing: drop the control characters that
// XML 1.0 forbids (the simulator writes &#4; references and raw U+0004 and
// U+0005).
std::string parse_error(std::string xml) {
  for (auto pos = xml.find("&#4;"); pos != std::string::npos; pos = xml.find("&#4;", pos)) xml.erase(pos, 4);
  std::erase_if(xml, [](char c) { return c == '\x04' || c == '\x05'; });
  XML_Parser parser = XML_ParserCreate("UTF-8");
  const bool ok = XML_Parse(parser, xml.data(), static_cast<int>(xml.size()), 1) == XML_STATUS_OK;
  std::string error = ok ? "" : XML_ErrorString(XML_GetErrorCode(parser));
  XML_ParserFree(parser);
  return error;
}

int count(const std::string& text, const std::string& what) {
  int n = 0;
  for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

// The VOUCHER element whose VOUCHERNUMBER is `number`, from its start tag
// to its end tag; empty when there is none.
std::string voucher_element(const std::string& reply, const std::string& number) {
  const auto at = reply.find("<VOUCHERNUMBER>" + number + "</VOUCHERNUMBER>");
  if (at == std::string::npos) return "";
  const auto start = reply.rfind("<VOUCHER ", at);
  const auto end = reply.find("</VOUCHER>", at);
  return reply.substr(start, end + 10 - start);
}

// The sample company plus a second one whose name needs escaping.
ordered_json two_companies() {
  ordered_json data = sample_dataset();
  data["companies"].push_back(
      {{"name", "A & B LLC"},
       {"vatin", "OM1109999999"},
       {"country", "Oman"},
       {"ledgers",
        {{{"name", "Zeta <Trading>"}, {"parent", "\x04 Sundry Debtors"}, {"vatin", "OM1108888888"}}}},
       {"vouchers",
        {{{"number", "ZRC-0901"},
          {"type", "OM Tax Invoice"},
          {"date", "20260610"},
          {"party", "Zeta <Trading>"},
          {"items", {{{"name", "Widget"}, {"qty", " 1 Nos"}, {"amount", "10.000"}}}},
          {"ledgers", {{{"name", "Zeta <Trading>"}, {"amount", "-10.000"}}}}}}}});
  return data;
}

TEST(TallySim, AnswersEachRequestKindWithTheNamedCompanysData) {
  TallySim sim(two_companies());
  sim.start();
  const std::string ab = "A &amp; B LLC";
  struct Case {
    RequestKind kind;
    std::string body;  // empty: GET
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  const Case cases[] = {
      {RequestKind::Ping, "", {"<RESPONSE>TallyPrime Server is Running</RESPONSE>"}, {}},
      {RequestKind::Company,
       company_envelope(ab),
       {"<COMPANY NAME=\"A &amp; B LLC\" RESERVEDNAME=\"\">", "<NAME TYPE=\"String\">A &amp; B LLC</NAME>",
        "<VATTINNUMBER TYPE=\"String\">OM1109999999</VATTINNUMBER>"},
       {}},
      {RequestKind::Ledgers,
       ledgers_envelope(ab),
       {"<LEDGER NAME=\"Zeta &lt;Trading&gt;\" RESERVEDNAME=\"\">",
        "<PARENT TYPE=\"String\">Sundry Debtors</PARENT>",
        "<VATTINNUMBER TYPE=\"String\">OM1108888888</VATTINNUMBER>"},
       {"Al Noor", "&#4;"}},
      {RequestKind::LedgerParents,
       ledger_parents_envelope("Qalvo Oman SPC"),
       {"<LEDGER NAME=\"Al Noor &amp; Sons LLC\"", "<PARENT TYPE=\"String\">VAT</PARENT>",
        "<PARENT TYPE=\"String\">Cash-in-Hand</PARENT>"},
       {"VATTINNUMBER", "Zeta", "&#4;"}},
      // &#4; only before TallyPrime's reserved values.
      {RequestKind::Groups,
       groups_envelope("Qalvo Oman SPC"),
       {"<GROUP NAME=\"VAT\" RESERVEDNAME=\"\">", "<PARENT TYPE=\"String\">Duties &amp; Taxes</PARENT>",
        "<PARENT TYPE=\"String\">&#4; Primary</PARENT>"},
       {"&#4; Duties", "LEDGER"}},
      {RequestKind::VoucherTypes,
       voucher_types_envelope(ab),
       {"<VOUCHERTYPE NAME=\"Sales\" RESERVEDNAME=\"Sales\">",
        "<VOUCHERTYPE NAME=\"OM Tax Invoice\" RESERVEDNAME=\"\">"},
       {"LEDGER", "&#4;"}},
      {RequestKind::Vouchers,
       vouchers_envelope(ab),
       {"<SVCURRENTCOMPANY>A &amp; B LLC</SVCURRENTCOMPANY>", "<VOUCHERNUMBER>ZRC-0901</VOUCHERNUMBER>",
        "<PARTYLEDGERNAME>Zeta &lt;Trading&gt;</PARTYLEDGERNAME>"},
       {"ZRC-0001", "<PARTYNAME>", "<RATE>"}},
      {RequestKind::OpenCompanies,
       OPEN_COMPANIES_ENVELOPE,
       {"<COMPANY NAME=\"Qalvo Oman SPC\" RESERVEDNAME=\"\">",
        "<COMPANY NAME=\"A &amp; B LLC\" RESERVEDNAME=\"\">"},
       {"VATTINNUMBER"}},
      {RequestKind::VoucherCounter,
       counter_envelope(ab),
       {"<COMPANY NAME=\"A &amp; B LLC\" RESERVEDNAME=\"\">", "<ALTVCHID TYPE=\"Number\"> 1</ALTVCHID>",
        "<COMPANY NAME=\"Qalvo Oman SPC\""},
       {"VATTINNUMBER"}},
      // Answered with UNKNOWN_REPLY exactly, below.
      {RequestKind::Unknown, "<ENVELOPE><HEADER><ID>Day Book</ID></HEADER></ENVELOPE>", {}, {}},
      {RequestKind::Unknown, "<ENVELOPE><HEADER><VERSION>1</VERSION></HEADER></ENVELOPE>", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(to_string(c.kind));
    sim.clear_requests();
    const auto reply = c.body.empty() ? get(sim) : post(sim, c.body);
    EXPECT_EQ(reply.status, 200);
    // TallyPrime's own words, with no envelope around them.
    if (c.kind == RequestKind::Unknown) {
      EXPECT_EQ(reply.body, UNKNOWN_REPLY);
    }
    for (const auto& text : c.present) EXPECT_THAT(reply.body, HasSubstr(text));
    for (const auto& text : c.absent) EXPECT_THAT(reply.body, Not(HasSubstr(text)));
    if (c.kind != RequestKind::Ping) {
      EXPECT_EQ(parse_error(reply.body), "");
    }
    ASSERT_EQ(sim.requests().size(), 1u);
    EXPECT_EQ(sim.requests()[0].kind, c.kind);
  }
}

TEST(TallySim, SampleRepliesAreWellFormedTallyShapedXml) {
  TallySim sim(sample_dataset());
  sim.start();
  for (const auto& body : {company_envelope("Qalvo Oman SPC"), ledgers_envelope("Qalvo Oman SPC"),
                           ledger_parents_envelope("Qalvo Oman SPC"),
                           voucher_types_envelope("Qalvo Oman SPC"), vouchers_envelope("Qalvo Oman SPC")}) {
    const auto reply = post(sim, body);
    EXPECT_EQ(parse_error(reply.body), "") << reply.body;
    // CRLF line ends throughout, one blank of indentation per level.
    EXPECT_EQ(count(reply.body, "\n"), count(reply.body, "\r\n"));
    EXPECT_THAT(reply.body, HasSubstr("<ENVELOPE>\r\n <"));
  }
  const std::string vouchers = post(sim, vouchers_envelope("Qalvo Oman SPC")).body;
  EXPECT_EQ(count(vouchers, "<VOUCHER "), 20);
  // What real exports carry: foreign-currency figures, a placeholder list,
  // pairs. Asked over UTF-8, as here, the rial's Arabic symbol arrives as
  // "?" the way TallyPrime writes it then.
  EXPECT_THAT(vouchers, HasSubstr("<AMOUNT>-$ 2080.0000 @ ?.?. 0.3846/$ = -?.?. 800.000</AMOUNT>"));
  EXPECT_THAT(vouchers, HasSubstr("<RATE>$ 104.0000 = ?.?. 40.000/Nos</RATE>"));
  EXPECT_THAT(vouchers, HasSubstr("<ALLINVENTORYENTRIES.LIST>      </ALLINVENTORYENTRIES.LIST>"));
  EXPECT_THAT(vouchers, HasSubstr("<BILLEDQTY> 12 Pair</BILLEDQTY>"));
  // The delivery note sits nested, the way TallyPrime writes it.
  EXPECT_THAT(vouchers, HasSubstr("<INVOICEDELNOTES.LIST>\r\n       <BASICSHIPPINGDATE/>\r\n       "
                                  "<BASICSHIPDELIVERYNOTE>DN-0417</BASICSHIPDELIVERYNOTE>"));
  EXPECT_THAT(vouchers, HasSubstr("<BILLEDQTY> 1,250.500 Kgs</BILLEDQTY>"));
  // What the connector must leave alone or read with care: a purchase, an
  // optional and a cancelled sale, a service line without quantity, a type
  // made under a custom type.
  EXPECT_THAT(voucher_element(vouchers, "ZRC-0201"), HasSubstr("VCHTYPE=\"Local Purchase\""));
  EXPECT_THAT(voucher_element(vouchers, "ZRC-0202"),
              HasSubstr("<ISOPTIONAL TYPE=\"Logical\">Yes</ISOPTIONAL>"));
  EXPECT_THAT(voucher_element(vouchers, "ZRC-0203"),
              HasSubstr("<ISCANCELLED TYPE=\"Logical\">Yes</ISCANCELLED>"));
  const std::string service = voucher_element(vouchers, "ZRC-0206");
  EXPECT_THAT(service, HasSubstr("<STOCKITEMNAME>Site Inspection</STOCKITEMNAME>"));
  EXPECT_THAT(service, Not(HasSubstr("QTY>")));
  EXPECT_THAT(service, Not(HasSubstr("<RATE>")));
  EXPECT_THAT(voucher_element(vouchers, "ZRC-0208"), HasSubstr("<PARTYNAME>Walk-in Customer</PARTYNAME>"));
  const std::string types = post(sim, voucher_types_envelope("Qalvo Oman SPC")).body;
  EXPECT_THAT(types, HasSubstr("<VOUCHERTYPE NAME=\"OM Cash Sale\" RESERVEDNAME=\"\">\r\n     <PARENT "
                               "TYPE=\"String\">OM Tax Invoice</PARENT>"));
  EXPECT_THAT(types, HasSubstr("<VOUCHERTYPE NAME=\"Local Purchase\" RESERVEDNAME=\"\">\r\n     <PARENT "
                               "TYPE=\"String\">Purchase</PARENT>"));
}

// The sample's second company is named with an apostrophe: TallyPrime
// writes it &apos;, and the connector names it so in SVCURRENTCOMPANY.
TEST(TallySim, SampleCompanyWithAnApostropheIsWrittenAndSelectedEscaped) {
  TallySim sim(sample_dataset());
  sim.start();
  const std::string escaped = "Al Waha Trader&apos;s LLC";
  const std::string open = post(sim, OPEN_COMPANIES_ENVELOPE).body;
  EXPECT_THAT(open, HasSubstr("<COMPANY NAME=\"" + escaped +
                              "\" RESERVEDNAME=\"\">\r\n     <NAME "
                              "TYPE=\"String\">" +
                              escaped + "</NAME>"));
  EXPECT_THAT(open, HasSubstr("<COMPANY NAME=\"Qalvo Oman SPC\""));

  const std::string vouchers = post(sim, vouchers_envelope(escaped)).body;
  EXPECT_THAT(vouchers, HasSubstr("<SVCURRENTCOMPANY>" + escaped + "</SVCURRENTCOMPANY>"));
  EXPECT_THAT(vouchers, HasSubstr("<VOUCHERNUMBER>ZRW-0001</VOUCHERNUMBER>"));
  EXPECT_EQ(count(vouchers, "<VOUCHER "), 1);
  EXPECT_EQ(parse_error(vouchers), "");
  EXPECT_THAT(post(sim, company_envelope(escaped)).body,
              HasSubstr("<VATTINNUMBER TYPE=\"String\">OM1100555666</VATTINNUMBER>"));
  // Without a list of its own it has the types its voucher names.
  EXPECT_THAT(post(sim, voucher_types_envelope(escaped)).body,
              HasSubstr("<VOUCHERTYPE NAME=\"OM Tax Invoice\" RESERVEDNAME=\"\">"));
}

// Every voucher says whether it is optional and whether it is cancelled, as
// direct children of VOUCHER.
TEST(TallySim, VouchersCarryTheirOptionalAndCancelledFlags) {
  const auto voucher = [](const char* number, const char* flag) {
    ordered_json one = {{"number", number}, {"type", "OM Tax Invoice"}, {"date", "20260420"}};
    if (flag) one[flag] = true;
    return one;
  };
  ordered_json company = {{"name", "Qalvo Oman SPC"}};
  company["vouchers"] = {voucher("V-1", nullptr), voucher("V-2", "optional"), voucher("V-3", "cancelled")};
  TallySim sim(ordered_json{{"companies", {company}}});
  sim.start();
  const std::string reply = post(sim, vouchers_envelope("Qalvo Oman SPC")).body;
  EXPECT_EQ(parse_error(reply), "");
  const std::string child = "\r\n      <";  // VOUCHER sits five levels deep
  struct Case {
    const char* number;
    const char* optional;
    const char* cancelled;
  };
  for (const Case& c : {Case{"V-1", "No", "No"}, Case{"V-2", "Yes", "No"}, Case{"V-3", "No", "Yes"}}) {
    SCOPED_TRACE(c.number);
    const std::string element = voucher_element(reply, c.number);
    EXPECT_THAT(element,
                HasSubstr(child + "ISOPTIONAL TYPE=\"Logical\">" + c.optional + "</ISOPTIONAL>\r\n"));
    EXPECT_THAT(element,
                HasSubstr(child + "ISCANCELLED TYPE=\"Logical\">" + c.cancelled + "</ISCANCELLED>\r\n"));
  }
}

// NAME, RESERVEDNAME and PARENT (nullopt when absent) of a VOUCHERTYPE.
using VoucherType = std::tuple<std::string, std::string, std::optional<std::string>>;

std::vector<VoucherType> voucher_types_in(const std::string& reply) {
  struct State {
    std::vector<VoucherType> types;
    bool in_parent = false;
  } state;
  XML_Parser parser = XML_ParserCreate("UTF-8");
  XML_SetUserData(parser, &state);
  XML_SetElementHandler(
      parser,
      [](void* data, const XML_Char* name, const XML_Char** attributes) {
        auto& state = *static_cast<State*>(data);
        if (std::string(name) == "VOUCHERTYPE") {
          VoucherType type;
          for (int i = 0; attributes[i]; i += 2) {
            if (std::string(attributes[i]) == "NAME") std::get<0>(type) = attributes[i + 1];
            if (std::string(attributes[i]) == "RESERVEDNAME") std::get<1>(type) = attributes[i + 1];
          }
          state.types.push_back(type);
        } else if (std::string(name) == "PARENT" && !state.types.empty()) {
          state.in_parent = true;
          std::get<2>(state.types.back()) = "";
        }
      },
      [](void* data, const XML_Char*) { static_cast<State*>(data)->in_parent = false; });
  XML_SetCharacterDataHandler(parser, [](void* data, const XML_Char* text, int size) {
    auto& state = *static_cast<State*>(data);
    if (state.in_parent) *std::get<2>(state.types.back()) += std::string(text, size);
  });
  EXPECT_EQ(XML_Parse(parser, reply.data(), static_cast<int>(reply.size()), 1), XML_STATUS_OK) << reply;
  XML_ParserFree(parser);
  return state.types;
}

// TallyPrime lists its predefined types first, each its own parent and
// reserved name, then the company's own in their order; a predefined type
// the company renamed shows under its new name with the old reserved one.
TEST(TallySim, ListsVoucherTypesAsTallyPrimeDoes) {
  const std::vector<std::string> predefined = {"Attendance",
                                               "Contra",
                                               "Credit Note",
                                               "Debit Note",
                                               "Delivery Note",
                                               "Job Work In Order",
                                               "Job Work Out Order",
                                               "Journal",
                                               "Material In",
                                               "Material Out",
                                               "Memorandum",
                                               "Payment",
                                               "Payroll",
                                               "Physical Stock",
                                               "Purchase",
                                               "Purchase Order",
                                               "Receipt",
                                               "Receipt Note",
                                               "Rejections In",
                                               "Rejections Out",
                                               "Reversing Journal",
                                               "Sales",
                                               "Sales Order",
                                               "Stock Journal"};
  const ordered_json own = {
      // Sales renamed, and its old name given to a new type under it.
      {{"name", "Sales (Old)"}, {"reserved_name", "Sales"}, {"parent", "Sales (Old)"}},
      {{"name", "Sales"}, {"parent", "Sales (Old)"}},
      {{"name", "OM Tax Invoice"}, {"parent", "Sales"}},
      {{"name", "OM Cash Sale"}, {"parent", "OM Tax Invoice"}},
      {{"name", "Site Memo"}},
  };
  ordered_json data = {{"companies", ordered_json::array()}};
  data["companies"].push_back({{"name", "Own Types LLC"}, {"voucher_types", own}});
  data["companies"].push_back({{"name", "None Of Its Own LLC"}, {"voucher_types", ordered_json::array()}});
  data["companies"].push_back({{"name", "Older Dataset LLC"}});
  TallySim sim(data);
  sim.start();

  const auto predefined_but = [&](const std::string& left_out) {
    std::vector<VoucherType> types;
    for (const auto& name : predefined)
      if (name != left_out) types.emplace_back(name, name, name);
    return types;
  };
  std::vector<VoucherType> expected = predefined_but("Sales");
  expected.insert(expected.end(), {{"Sales (Old)", "Sales", "Sales (Old)"},
                                   {"Sales", "", "Sales (Old)"},
                                   {"OM Tax Invoice", "", "Sales"},
                                   {"OM Cash Sale", "", "OM Tax Invoice"},
                                   {"Site Memo", "", std::nullopt}});
  EXPECT_EQ(voucher_types_in(post(sim, voucher_types_envelope("Own Types LLC")).body), expected);

  EXPECT_EQ(voucher_types_in(post(sim, voucher_types_envelope("None Of Its Own LLC")).body),
            predefined_but(""));

  // A dataset without the key keeps the custom types older datasets invoice with.
  const std::string older = post(sim, voucher_types_envelope("Older Dataset LLC")).body;
  expected = predefined_but("");
  expected.insert(expected.end(), {{"OM Tax Invoice", "", "Sales"},
                                   {"OM Credit Note", "", "Credit Note"},
                                   {"OM Debit Note", "", "Debit Note"}});
  EXPECT_EQ(voucher_types_in(older), expected);
  EXPECT_THAT(older, HasSubstr("\r\n    <VOUCHERTYPE NAME=\"Sales\" RESERVEDNAME=\"Sales\">\r\n     "
                               "<PARENT TYPE=\"String\">Sales</PARENT>\r\n    </VOUCHERTYPE>\r\n"));
  EXPECT_THAT(older, HasSubstr("\r\n    <VOUCHERTYPE NAME=\"OM Tax Invoice\" RESERVEDNAME=\"\">\r\n     "
                               "<PARENT TYPE=\"String\">Sales</PARENT>\r\n    </VOUCHERTYPE>\r\n"));
  ASSERT_EQ(sim.requests_of(RequestKind::VoucherTypes).size(), 3u);
}

// TallyPrime cannot switch to a company it has not loaded and says so.
TEST(TallySim, CompanyThatIsNotOpenGetsTallyPrimesLineError) {
  TallySim sim(two_companies());
  sim.start();
  sim.set_open_companies({"A & B LLC"});
  for (const std::string name : {"Qalvo Oman SPC", "Nobody Trading"}) {
    SCOPED_TRACE(name);
    const std::string expected =
        "<ENVELOPE><HEADER><VERSION>1</VERSION><STATUS>0</STATUS></HEADER><BODY><DATA><LINEERROR>Could not "
        "set &apos;SVCurrentCompany&apos; to &apos;" +
        name + "&apos;</LINEERROR></DATA></BODY></ENVELOPE>";
    for (const auto& body : {company_envelope(name), ledgers_envelope(name), ledger_parents_envelope(name),
                             groups_envelope(name), voucher_types_envelope(name), vouchers_envelope(name),
                             counter_envelope(name)}) {
      const auto reply = post(sim, body);
      EXPECT_EQ(reply.status, 200);
      EXPECT_EQ(reply.body, expected);
    }
  }
  const std::string open = post(sim, OPEN_COMPANIES_ENVELOPE).body;
  EXPECT_THAT(open, HasSubstr("<COMPANY NAME=\"A &amp; B LLC\""));
  EXPECT_THAT(open, Not(HasSubstr("Qalvo")));
  EXPECT_THAT(post(sim, vouchers_envelope("A &amp; B LLC")).body, HasSubstr("ZRC-0901"));
}

// The Voucher collection filtered on AlterID, as the connector asks it.
std::string altered_envelope(const std::string& company, long long after) {
  return collection_envelope(
      "QalvoAlteredVouchers", company,
      "<TYPE>Voucher</TYPE>\n<FETCH>MasterID, AlterID, IsDeleted, VoucherNumber</FETCH>\n"
      "<FILTER>QalvoAlteredAfter</FILTER></COLLECTION>\n"
      "<SYSTEM TYPE=\"Formulae\" NAME=\"QalvoAlteredAfter\">$AlterID &gt; " +
          std::to_string(after) + "</SYSTEM></TDLMESSAGE></TDL></DESC></BODY></ENVELOPE>");
}

// The numbers of the VOUCHER elements of a reply, in order.
std::vector<std::string> numbers_in(const std::string& reply) {
  std::vector<std::string> numbers;
  const std::string open = "<VOUCHERNUMBER TYPE=\"String\">";
  for (auto at = reply.find(open); at != std::string::npos; at = reply.find(open, at + 1)) {
    const auto from = at + open.size();
    numbers.push_back(reply.substr(from, reply.find('<', from) - from));
  }
  return numbers;
}

// The counter is the company's highest AlterID: every voucher created,
// altered or deleted by a reload takes the next one, an unchanged reload
// moves nothing. It can be set (lower too) or left out of the reply; a
// company that is not open gets TallyPrime's line error.
TEST(TallySim, VoucherCounterIsTheHighestAlterId) {
  ordered_json data = sample_dataset();
  TallySim sim(data);
  sim.start();
  const auto counter = [&] { return post(sim, counter_envelope("Qalvo Oman SPC")).body; };
  const long long loaded = static_cast<long long>(data["companies"][0]["vouchers"].size());
  EXPECT_EQ(sim.voucher_counter(), loaded);
  EXPECT_THAT(counter(), HasSubstr("<ALTVCHID TYPE=\"Number\"> " + std::to_string(loaded) + "</ALTVCHID>"));
  // Each company keeps its own count.
  EXPECT_THAT(counter(), HasSubstr("<ALTVCHID TYPE=\"Number\"> 1</ALTVCHID>"));
  sim.set_dataset(data);
  EXPECT_EQ(sim.voucher_counter(), loaded);

  ordered_json& vouchers = data["companies"][0]["vouchers"];
  vouchers[1]["narration"] = "edited";  // altered: loaded + 1
  vouchers.erase(vouchers.begin());     // deleted: loaded + 2
  sim.set_dataset(data);
  const CompanyBook book = sim.book("Qalvo Oman SPC");
  EXPECT_EQ(book.counter, loaded + 2);
  ASSERT_EQ(book.ids.size(), vouchers.size());
  EXPECT_EQ(book.ids[0].master_id, 2);
  EXPECT_EQ(book.ids[0].alter_id, loaded + 1);
  EXPECT_EQ(book.ids[1].alter_id, 3);  // untouched
  ASSERT_EQ(book.deleted.size(), 1u);
  EXPECT_EQ(book.deleted[0].ids.master_id, 1);
  EXPECT_EQ(book.deleted[0].ids.alter_id, loaded + 2);

  sim.set_voucher_counter(2);
  EXPECT_THAT(counter(), HasSubstr("<ALTVCHID TYPE=\"Number\"> 2</ALTVCHID>"));
  vouchers.push_back(vouchers[0]);
  vouchers.back()["number"] = "ZRC-NEW";
  sim.set_dataset(data);
  EXPECT_EQ(sim.book("Qalvo Oman SPC").ids.back().alter_id, 3);  // after the counter set
  EXPECT_EQ(sim.book("Qalvo Oman SPC").ids.back().master_id, loaded + 1);

  sim.set_counter_without_value(true);
  const std::string without = counter();
  EXPECT_THAT(without, HasSubstr("<COMPANY NAME=\"Qalvo Oman SPC\""));
  EXPECT_THAT(without, Not(HasSubstr("ALTVCHID")));
  EXPECT_EQ(parse_error(without), "");
  sim.set_counter_without_value(false);

  sim.set_open_companies({"Other Co"});
  EXPECT_THAT(counter(), HasSubstr("<LINEERROR>"));
  // Reply bodies are counted, in all and per request, so a benchmark can
  // tell what a cycle received.
  sim.clear_requests();
  EXPECT_EQ(sim.reply_bytes(), 0u);
  const std::size_t size = counter().size();
  EXPECT_EQ(sim.reply_bytes(), size);
  ASSERT_EQ(sim.requests().size(), 1u);
  EXPECT_EQ(sim.requests()[0].reply_bytes, size);
}

// The filtered collection lists the vouchers altered after the AlterID
// asked, deleted ones with ISDELETED Yes, in a collection reply's shape.
TEST(TallySim, AnswersTheAlteredVoucherCollection) {
  ordered_json data = sample_dataset();
  TallySim sim(data);
  sim.start();
  const long long before = sim.voucher_counter();
  EXPECT_TRUE(numbers_in(post(sim, altered_envelope("Qalvo Oman SPC", before)).body).empty());

  ordered_json& vouchers = data["companies"][0]["vouchers"];
  const std::string edited = vouchers[2]["number"];
  const std::string removed = vouchers[0]["number"];
  vouchers[2]["cancelled"] = true;
  vouchers.push_back(vouchers[3]);
  vouchers.back()["number"] = "ZRC-0999";
  vouchers.erase(vouchers.begin());
  sim.set_dataset(data);

  const std::string reply = post(sim, altered_envelope("Qalvo Oman SPC", before)).body;
  EXPECT_EQ(parse_error(reply), "");
  EXPECT_EQ(numbers_in(reply), (std::vector<std::string>{edited, "ZRC-0999", removed}));
  EXPECT_THAT(reply, HasSubstr("<ENVELOPE>\r\n <HEADER>\r\n  <VERSION>1</VERSION>\r\n  <STATUS>1</STATUS>\r\n"
                               " </HEADER>\r\n <BODY>\r\n  <DESC>\r\n   <CMPINFO>\r\n"));
  EXPECT_THAT(reply, HasSubstr("</DESC>\r\n  <DATA>\r\n   <COLLECTION>\r\n    <VOUCHER "));
  EXPECT_THAT(reply, HasSubstr("<ALTERID TYPE=\"Number\"> " + std::to_string(before + 1) + "</ALTERID>"));
  EXPECT_THAT(reply, HasSubstr("<DATE TYPE=\"Date\">"));
  EXPECT_THAT(reply, HasSubstr("<ISCANCELLED TYPE=\"Logical\">Yes</ISCANCELLED>"));
  EXPECT_EQ(count(reply, "<ISDELETED TYPE=\"Logical\">Yes</ISDELETED>"), 1);
  EXPECT_EQ(count(reply, "<ISDELETED TYPE=\"Logical\">No</ISDELETED>"), 2);
  EXPECT_THAT(reply, Not(HasSubstr("TALLYMESSAGE")));
  // Only what changed after the one asked.
  EXPECT_EQ(numbers_in(post(sim, altered_envelope("Qalvo Oman SPC", before + 2)).body),
            std::vector<std::string>{removed});
  EXPECT_EQ(sim.requests_of(RequestKind::AlteredVouchers).size(), 3u);
}

TEST(TallySim, FaultsApplyPerKindOrToEveryKind) {
  TallySim sim(sample_dataset());
  sim.start();
  const std::string company = "Qalvo Oman SPC";

  sim.set_fault(RequestKind::Vouchers, {Fault::Type::ErrorStatus, 0, 503});
  EXPECT_EQ(post(sim, vouchers_envelope(company)).status, 503);
  EXPECT_EQ(post(sim, ledgers_envelope(company)).status, 200);

  sim.set_fault(RequestKind::Company, {Fault::Type::Malformed});
  const auto malformed = post(sim, company_envelope(company));
  EXPECT_EQ(malformed.status, 200);
  EXPECT_NE(parse_error(malformed.body), "");

  // A fault for one kind wins over the one for every kind.
  sim.set_fault(std::nullopt, {Fault::Type::CloseConnection});
  sim.set_fault(RequestKind::Ping, {});
  EXPECT_THROW(post(sim, ledgers_envelope(company)), support::HttpTransportError);
  EXPECT_THROW(post(sim, OPEN_COMPANIES_ENVELOPE), support::HttpTransportError);
  EXPECT_EQ(get(sim).status, 200);

  // A delayed reply comes late but whole.
  sim.set_fault(RequestKind::LedgerParents, {Fault::Type::Delay, 0.4});
  const auto asked = std::chrono::steady_clock::now();
  const auto delayed = post(sim, ledger_parents_envelope(company));
  EXPECT_GE(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(400));
  EXPECT_EQ(delayed.status, 200);
  EXPECT_THAT(delayed.body, HasSubstr("<LEDGER NAME=\"Cash\""));

  sim.clear_faults();
  const auto vouchers = post(sim, vouchers_envelope(company));
  EXPECT_EQ(vouchers.status, 200);
  EXPECT_EQ(parse_error(vouchers.body), "");
  // Faulted requests are recorded too.
  EXPECT_EQ(sim.requests_of(RequestKind::Vouchers).size(), 2u);
}

TEST(TallySim, RecordsRequestsByteForByte) {
  TallySim sim(sample_dataset());
  sim.start();
  const std::string envelope = vouchers_envelope("A &amp; B &lt;LLC&gt;");
  post(sim, envelope);
  get(sim);

  const auto recorded = sim.requests();
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_EQ(recorded[0].kind, RequestKind::Vouchers);
  EXPECT_EQ(recorded[0].method, "POST");
  EXPECT_EQ(recorded[0].target, "/");
  EXPECT_EQ(recorded[0].body, envelope);
  EXPECT_THAT(recorded[0].headers, ::testing::Contains(std::pair<std::string, std::string>(
                                       "Content-Type", "text/xml;charset=utf-8")));
  EXPECT_EQ(recorded[1].kind, RequestKind::Ping);
  EXPECT_EQ(recorded[1].method, "GET");
  EXPECT_EQ(sim.requests_of(RequestKind::Ping).size(), 1u);
  sim.clear_requests();
  EXPECT_TRUE(sim.requests().empty());
}

// TallyPrime answers in the character set of the request.
TEST(TallySim, AnswersInTheCharacterSetOfTheRequest) {
  TallySim sim(sample_dataset());
  sim.start();
  const std::string arabic =
      "\xD9\x85\xD8\xA4\xD8\xB3\xD8\xB3\xD8\xA9 \xD8\xA7\xD9\x84\xD9\x88\xD8\xA7\xD8\xAD\xD8\xA9";
  const std::string envelope = vouchers_envelope("Qalvo Oman SPC");

  const auto utf16 = post_utf16(sim, envelope);
  EXPECT_EQ(utf16.status, 200);
  EXPECT_EQ(utf16.header("Content-Type"), "text/xml; charset=utf-16");
  ASSERT_GE(utf16.body.size(), 4u);
  EXPECT_EQ(utf16.body.substr(0, 4), std::string("<\0E\0", 4)) << "UTF-16LE without byte order mark";
  const std::string text = support::decode_text_lossy(utf16.body, support::TextForm::utf16le);
  EXPECT_THAT(text, HasSubstr("<PARTYLEDGERNAME>" + arabic));
  EXPECT_THAT(text, HasSubstr("<STATKEY>2026\x05"
                              "1036\x05Outward Invoice\x05ZRC-0021</STATKEY>"));
  EXPECT_EQ(sim.requests()[0].body, envelope);
  EXPECT_EQ(sim.requests()[0].kind, RequestKind::Vouchers);

  // Over UTF-8 every character outside ASCII is "?": the same reply, one
  // byte per character where UTF-16 has two.
  const auto utf8 = post(sim, envelope);
  EXPECT_EQ(utf8.header("Content-Type"), "text/xml; charset=utf-8");
  EXPECT_THAT(utf8.body, HasSubstr("<PARTYLEDGERNAME>????? ??????"));
  EXPECT_THAT(utf8.body, Not(HasSubstr(arabic)));
  EXPECT_EQ(utf16.body.size(), 2 * utf8.body.size());

  // UTF-16 without the declaration is not understood; the ping stays plain.
  const auto undeclared = post_utf16(sim, envelope, false);
  EXPECT_EQ(undeclared.status, 200);
  EXPECT_EQ(undeclared.body, UNKNOWN_REPLY);
  EXPECT_EQ(sim.requests().back().kind, RequestKind::Unknown);
  EXPECT_EQ(get(sim).body, "<RESPONSE>TallyPrime Server is Running</RESPONSE>");
}

// One request at a time, in arrival order: a slow export holds up the ping.
TEST(TallySim, AnswersOneRequestAtATimeInArrivalOrder) {
  using Clock = std::chrono::steady_clock;
  TallySim sim(sample_dataset());
  sim.start();
  sim.set_fault(RequestKind::Vouchers, {Fault::Type::Delay, 0.5});
  std::thread slow([&] { post_utf16(sim, vouchers_envelope("Qalvo Oman SPC")); });
  while (sim.requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const auto slow_arrived = Clock::now();
  EXPECT_EQ(get(sim).status, 200);
  EXPECT_GE(Clock::now() - slow_arrived, std::chrono::milliseconds(450)) << "the ping waited its turn";
  slow.join();

  // Stopping does not wait for the queue to drain behind a long delay.
  sim.set_fault(RequestKind::Vouchers, {Fault::Type::Delay, 30});
  std::thread stuck([&] { EXPECT_NO_THROW(post_utf16(sim, vouchers_envelope("Qalvo Oman SPC"))); });
  while (sim.requests_of(RequestKind::Vouchers).size() < 2)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::thread queued([&] { EXPECT_NO_THROW(get(sim)); });
  while (sim.requests_of(RequestKind::Ping).size() < 2)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  sim.stop();
  stuck.join();
  queued.join();
}

TEST(TallySim, VoucherPeriodIsInclusiveAlsoWithACachedReply) {
  ordered_json data = {{"companies", ordered_json::array()}};
  ordered_json company = {{"name", "Qalvo Oman SPC"}, {"vouchers", ordered_json::array()}};
  for (const char* date : {"20251231", "20260101", "20260615", "20261231", "20270101"}) {
    company["vouchers"].push_back({{"number", std::string("V-") + date}, {"date", date}});
  }
  data["companies"].push_back(company);
  TallySim sim(data);
  sim.start();

  for (bool cached : {false, true}) {
    SCOPED_TRACE(cached ? "cached" : "rendered");
    if (cached) sim.cache_voucher_reply("Qalvo Oman SPC");
    const std::string year = post(sim, vouchers_envelope("Qalvo Oman SPC")).body;
    EXPECT_EQ(count(year, "<VOUCHER "), 3);
    EXPECT_THAT(year, HasSubstr("V-20260101"));
    EXPECT_THAT(year, HasSubstr("V-20261231"));
    EXPECT_THAT(year, Not(HasSubstr("V-20251231")));
    EXPECT_THAT(year, Not(HasSubstr("V-20270101")));
    const std::string one_day = post(sim, vouchers_envelope("Qalvo Oman SPC", "20260615", "20260615")).body;
    EXPECT_EQ(count(one_day, "<VOUCHER "), 1);
    EXPECT_THAT(one_day, HasSubstr("V-20260615"));
  }
  // Without a period the whole register comes back.
  const std::string all =
      post(sim, "<ID>Voucher Register</ID><SVCURRENTCOMPANY>Qalvo Oman SPC</SVCURRENTCOMPANY>").body;
  EXPECT_EQ(count(all, "<VOUCHER "), 5);
}

TEST(TallySim, ServesConcurrentRequestsWhileTheDatasetIsReplaced) {
  TallySim sim(sample_dataset());
  sim.start();
  std::vector<std::thread> clients;
  std::atomic<int> good{0};
  for (int t = 0; t < 4; ++t) {
    clients.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        const auto reply = post(sim, vouchers_envelope("Qalvo Oman SPC"));
        if (reply.status == 200 && parse_error(reply.body).empty() && count(reply.body, "<VOUCHER ") == 20)
          ++good;
      }
    });
  }
  for (int i = 0; i < 20; ++i) {
    sim.set_dataset(i % 2 ? sample_dataset() : two_companies());
    sim.cache_voucher_reply("Qalvo Oman SPC");
  }
  for (auto& client : clients) client.join();
  EXPECT_EQ(good, 40);
  EXPECT_EQ(sim.requests_of(RequestKind::Vouchers).size(), 40u);
}

// Amounts in baisa; a voucher balances when all its entries and lines add
// up to zero (party debit negative, credits positive).
std::int64_t milli(std::string text) {
  // A foreign-currency figure counts in the base currency, after the "=".
  if (const auto equals = text.rfind('='); equals != std::string::npos) {
    const bool minus = text.find('-', equals) != std::string::npos;
    text = (minus ? "-" : "") + text.substr(text.find_first_of("0123456789", equals));
  }
  const auto point = text.find('.');
  EXPECT_NE(point, std::string::npos) << text;
  EXPECT_EQ(text.size() - point, 4u) << text;
  const bool negative = text[0] == '-';
  const std::int64_t value =
      std::stoll(text.substr(negative, point - negative)) * 1000 + std::stoll(text.substr(point + 1));
  return negative ? -value : value;
}

TEST(TallySim, DatasetsBalanceAndLargeOneHasTheAskedShape) {
  for (const auto& data : {sample_dataset(), large_dataset(300)}) {
    validate_dataset(data);
    for (const auto& company : data["companies"]) {
      // Every voucher names ledgers and a type its company has, and every
      // ledger sits in one of its groups.
      std::set<std::string> ledgers, groups, types;
      for (const auto& ledger : company["ledgers"]) ledgers.insert(ledger["name"].get<std::string>());
      for (const auto& group : company["groups"]) groups.insert(group["name"].get<std::string>());
      for (const auto& type : voucher_types_in(render_voucher_types_reply(company)))
        types.insert(std::get<0>(type));
      for (const auto& ledger : company["ledgers"]) {
        std::string parent = ledger["parent"];
        EXPECT_TRUE(groups.contains(parent.substr(parent.find_first_not_of("\x04 ")))) << ledger.dump();
      }
      for (const auto& voucher : company["vouchers"]) {
        SCOPED_TRACE(voucher["number"].get<std::string>());
        EXPECT_TRUE(types.contains(voucher["type"]));
        std::int64_t sum = 0;
        for (const auto& entry : voucher["ledgers"]) {
          sum += milli(entry["amount"]);
          EXPECT_TRUE(ledgers.contains(entry["name"])) << entry.dump();
        }
        if (voucher.contains("items")) {
          for (const auto& item : voucher["items"]) {
            sum += milli(item["amount"]);
            EXPECT_TRUE(ledgers.contains(item["sales_ledger"])) << item.dump();
          }
        }
        EXPECT_EQ(sum, 0);
        EXPECT_EQ(voucher["ledgers"][0]["name"], voucher["party"]);
        EXPECT_EQ(voucher["date"].get<std::string>().substr(0, 4), "2026");
      }
    }
  }
  const ordered_json large = large_dataset(300);
  EXPECT_EQ(large, large_dataset(300));
  const auto& vouchers = large["companies"][0]["vouchers"];
  ASSERT_EQ(vouchers.size(), 300u);
  for (const auto& voucher : vouchers) {
    SCOPED_TRACE(voucher["number"].get<std::string>());
    // VAT at 5 % of the standard-rated lines and the freight, rounded half up.
    std::int64_t taxable = 0, vat = 0;
    for (const auto& item : voucher["items"])
      if (item["sales_ledger"] == "Sales") taxable += milli(item["amount"]);
    for (const auto& entry : voucher["ledgers"]) {
      if (entry["name"] == "Freight Charges") taxable += milli(entry["amount"]);
      if (entry["name"] == "Output VAT 5%") vat = milli(entry["amount"]);
    }
    EXPECT_EQ(vat, (taxable * 5 + 50) / 100);
    EXPECT_GE(voucher["items"].size(), 3u);
    EXPECT_LE(voucher["items"].size(), 6u);
    EXPECT_GE(voucher["ledgers"].size(), 2u);
    EXPECT_LE(voucher["ledgers"].size(), 3u);
  }
  EXPECT_EQ(vouchers.front()["date"], "20260101");
  EXPECT_GE(vouchers.back()["date"].get<std::string>(), "20261201");
}

TEST(TallySim, RejectsADatasetOfTheWrongShape) {
  const ordered_json cases[] = {
      {{"company", ordered_json::array()}},
      {{"companies", {{{"vatin", "OM1"}}}}},
      {{"companies", {{{"name", "X"}, {"vouchers", {{{"items", "none"}}}}}}}},
      {{"companies", {{{"name", "X"}, {"vouchers", {{{"dispatch", {{"BAD TAG", "1"}}}}}}}}}},
      {{"companies", {{{"name", "X"}, {"vouchers", {{{"optional", "Yes"}}}}}}}},
      {{"companies", {{{"name", "X"}, {"voucher_types", "Sales"}}}}},
      {{"companies", {{{"name", "X"}, {"voucher_types", {{{"parent", "Sales"}}}}}}}},
      {{"companies", {{{"name", "X"}, {"voucher_types", {{{"name", "A"}, {"reserved_name", {1, 2}}}}}}}}},
  };
  for (const auto& data : cases) {
    EXPECT_THROW(TallySim{data}, std::invalid_argument) << data.dump();
  }
}

TEST(TallySimProgram, AnswersTheCounterWithoutValueWhenTold) {
  testing_support::TempDir dir;
  const auto port_file = dir / "port";
  testing_support::BackgroundProcess sim({testing_support::built_program("tally_sim").string(), "--sample",
                                          "--no-voucher-counter", "--port", "0", "--port-file",
                                          port_file.string()});
  ASSERT_TRUE(testing_support::wait_until([&] { return std::filesystem::exists(port_file); })) << sim.err();
  std::string port = testing_support::read_file(port_file);
  port.pop_back();
  const std::string body = post("http://127.0.0.1:" + port, counter_envelope("Qalvo Oman SPC")).body;
  EXPECT_THAT(body, HasSubstr("<COMPANY NAME=\"Qalvo Oman SPC\""));
  EXPECT_THAT(body, Not(HasSubstr("ALTVCHID")));
  // Wine delivers no Ctrl+Break to a program without a console.
  if (!testing_support::running_under_wine()) {
    EXPECT_EQ(sim.terminate(), 0);
  }
}

TEST(TallySimProgram, ReportsBadArgumentsAndBadData) {
  testing_support::TempDir dir;
  const std::string program = testing_support::built_program("tally_sim").string();
  testing_support::write_file(dir / "bad.json", "{\"companies\": [");
  EXPECT_EQ(testing_support::run_process({program}).exit_code, 2);
  EXPECT_EQ(testing_support::run_process({program, "--sample", "--vouchers", "5"}).exit_code, 2);
  const auto bad =
      testing_support::run_process({program, "--data", (dir / "bad.json").string(), "--port", "0"});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_THAT(bad.err, HasSubstr("not JSON"));
}

// A dataset file of one company "Qalvo Oman SPC" with vouchers of these numbers.
std::string dataset_text(const std::vector<std::string>& numbers) {
  ordered_json company = {{"name", "Qalvo Oman SPC"}, {"vouchers", ordered_json::array()}};
  for (const auto& number : numbers)
    company["vouchers"].push_back({{"number", number}, {"date", "20260301"}});
  return ordered_json{{"companies", {company}}}.dump(2);
}

TEST(TallySimProgram, FollowsTheDataFileAndKeepsTheLastGoodDataset) {
  using testing_support::wait_until;
  using testing_support::write_file;
  using Numbers = std::vector<std::string>;
  testing_support::TempDir dir;
  const auto data = dir / "data.json";
  const auto port_file = dir / "port";
  write_file(data, dataset_text({"V-A1"}));
  testing_support::BackgroundProcess sim({testing_support::built_program("tally_sim").string(), "--data",
                                          data.string(), "--port", "0", "--port-file", port_file.string()});
  ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(port_file); })) << sim.err();
  std::string port = testing_support::read_file(port_file);
  port.pop_back();
  const std::string url = "http://127.0.0.1:" + port;

  // The register's voucher numbers in order: one dataset's, never a mix.
  const auto served = [&] {
    const std::string body = post(url, vouchers_envelope("Qalvo Oman SPC")).body;
    Numbers numbers;
    const std::string open = "<VOUCHERNUMBER>", close = "</VOUCHERNUMBER>";
    for (auto at = body.find(open); at != std::string::npos; at = body.find(open, at)) {
      at += open.size();
      numbers.push_back(body.substr(at, body.find(close, at) - at));
    }
    return numbers;
  };
  const auto comes_to_serve = [&](const Numbers& expected) {
    return wait_until([&] { return served() == expected; });
  };
  EXPECT_EQ(served(), Numbers{"V-A1"});
  const auto served_counter = [&] {
    const std::string body = post(url, counter_envelope("Qalvo Oman SPC")).body;
    const auto at = body.find("<ALTVCHID TYPE=\"Number\">");
    return at == std::string::npos ? std::string() : body.substr(at + 24, body.find("</", at) - at - 24);
  };
  const std::string first_counter = served_counter();
  EXPECT_EQ(first_counter, " 1");

  // Written aside and renamed over the file, then rewritten in place.
  write_file(dir / "data.json.tmp", dataset_text({"V-B1", "V-B2"}));
  std::filesystem::rename(dir / "data.json.tmp", data);
  EXPECT_TRUE(comes_to_serve({"V-B1", "V-B2"})) << sim.err();
  write_file(data, dataset_text({"V-C1"}));
  EXPECT_TRUE(comes_to_serve({"V-C1"})) << sim.err();
  EXPECT_NE(served_counter(), first_counter);

  struct Broken {
    const char* reason;
    std::function<void()> make;
  };
  const Broken broken[] = {
      {"not JSON", [&] { write_file(data, "{\"companies\": ["); }},
      {"wrong shape", [&] { write_file(data, R"({"companies": [{"vatin": "OM1100223344"}]})"); }},
      {"cannot be read", [&] { std::filesystem::remove(data); }},
  };
  for (const auto& b : broken) {
    SCOPED_TRACE(b.reason);
    const int before = count(sim.err(), b.reason);
    b.make();
    EXPECT_TRUE(wait_until([&] { return count(sim.err(), b.reason) > before; })) << sim.err();
    EXPECT_EQ(served(), Numbers{"V-C1"});
  }

  write_file(dir / "data.json.tmp", dataset_text({"V-D1"}));
  std::filesystem::rename(dir / "data.json.tmp", data);
  EXPECT_TRUE(comes_to_serve({"V-D1"})) << sim.err();

  // One line per rejected version, naming the file and the reason.
  const std::string err = sim.err();
  EXPECT_THAT(err, HasSubstr("tally_sim: cannot reload " + data.string() +
                             " (wrong shape: dataset companies[0]: missing \"name\"); "
                             "still serving the previous dataset\n"));
  EXPECT_EQ(count(err, "wrong shape"), 1) << err;
  EXPECT_EQ(count(err, "cannot be read"), 1) << err;
  // Wine delivers no Ctrl+Break to a program without a console.
  if (!testing_support::running_under_wine()) {
    EXPECT_EQ(sim.terminate(), 0);
  }
}

}  // namespace
}  // namespace tally_sim
