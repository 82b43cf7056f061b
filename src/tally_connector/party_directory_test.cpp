#include "tally_connector/party_directory.h"

#include "agent_config/data_dir.h"
#include "support/json_text.h"
#include "tally_connector/connector.h"
#include "test_support.h"

#include <gtest/gtest.h>

namespace tally_connector {
namespace {

using testing_support::TempDir;
using testing_support::write_file;

PartyDirectory directory_of(const std::string& text) {
  TempDir dir;
  write_file(dir / "parties.json", text);
  return _load_parties(dir / "parties.json");
}

const char* const PARTIES = R"({
  "_comment": "Parties keyed by their names in TallyPrime",
  "seller": {
    "_note": ["only the entry of the configured company is used"],
    "Qalvo Oman SPC": {"street": "Way 3012", "city": "Muscat", "postal_code": "133", "country": "OM",
                       "identifier": " 1234567 ", "identifier_scheme": "CR", "logo_url": " https://cdn.example/logo.png "},
    "Other Co": {"country": "AE", "identifier": "999", "identifier_scheme": "TIN"}
  },
  "buyers": {
    "_comment": ["a comment block is no record"],
    "Gulf Trading FZE": {"street": "Jebel Ali", "country": "ae", "identifier": "TRN-100", "identifier_scheme": "CR"},
    "China Co": {"country": "cn"},
    "Blank Country": {"street": "Way 1", "country": "   "},
    "Street City": {"street": "Way 2", "city": "Sohar"},
    "All Empty": {"street": "", "street2": null, "city": "", "country": ""},
    "Untrimmed": {"street": "  Way 3  ", "city": "Nizwa", "country": " ae "},
    "Numbers": {"postal_code": 133, "city": true, "country": "OM", "identifier": 42},
    "Not A Map": "OM",
    "Full": {"region": "Dhofar", "country": "OM", "street2": "Bldg 4", "street": "Way 5", "city": "Salalah",
             "postal_code": "211", "phone": "+968 2400"},
    "Ünïcode LLC": {"city": "Ṣuḥār", "country": "OM"}
  }
})";

TEST(PartyDirectory, AddressIsTheGivenFieldsInFixedOrder) {
  const PartyDirectory dir = directory_of(PARTIES);
  struct Case {
    const char* name;
    const char* role;
    const char* address;
  } cases[] = {
      {"Full", "buyer",
       R"({"street": "Way 5", "street2": "Bldg 4", "city": "Salalah", "postal_code": "211", "region": "Dhofar", )"
       R"("country": "OM"})"},
      {"Street City", "buyer", R"({"street": "Way 2", "city": "Sohar"})"},  // no country filled in
      {"China Co", "buyer", R"({"country": "cn"})"},                        // as stored
      {"Blank Country", "buyer", R"({"street": "Way 1", "country": "   "})"},
      {"Untrimmed", "buyer", R"({"street": "  Way 3  ", "city": "Nizwa", "country": " ae "})"},
      {"Ünïcode LLC", "buyer", R"({"city": "\u1e62u\u1e25\u0101r", "country": "OM"})"},
      {"All Empty", "buyer", R"({"country": "OM"})"},
      {"Numbers", "buyer", R"({"postal_code": 133, "country": "OM"})"},  // a number as stored; true is none
      {"Not A Map", "buyer", R"({"country": "OM"})"},
      {"_comment", "buyer", R"({"country": "OM"})"},
      {" \tChina Co  ", "buyer", R"({"country": "cn"})"},  // the looked-up name is trimmed
      {"china co", "buyer", R"({"country": "OM"})"},       // case matters
      {"Unlisted", "buyer", R"({"country": "OM"})"},
      {"", "buyer", R"({"country": "OM"})"},
      {"Qalvo Oman SPC", "buyer", R"({"country": "OM"})"},  // only in the seller map
      {"Qalvo Oman SPC", "seller",
       R"({"street": "Way 3012", "city": "Muscat", "postal_code": "133", "country": "OM"})"},
      {"Other Co", "seller", R"({"country": "AE"})"},
      {"China Co", "seller", R"({"country": "OM"})"},
      {"China Co", "customer", R"({"country": "cn"})"},  // any role but "seller" means the buyers
  };
  for (const auto& c : cases)
    EXPECT_EQ(support::json_compact_ascii(address_for(dir, c.name, c.role)), c.address)
        << c.name << " " << c.role;
}

TEST(PartyDirectory, CountryAndIdentifiers) {
  const PartyDirectory dir = directory_of(PARTIES);
  struct Case {
    const char* name;
    const char* country;
    const char* identifier;
    const char* scheme;
  } cases[] = {
      {"China Co", "CN", "", ""},       {"Gulf Trading FZE", "AE", "TRN-100", "CR"},
      {"Untrimmed", "AE", "", ""},      {"Blank Country", "OM", "", ""},  // only blanks: domestic
      {"Street City", "OM", "", ""},    {"All Empty", "OM", "", ""},
      {"Numbers", "OM", "42", ""},      {"Unlisted", "OM", "", ""},
      {"Qalvo Oman SPC", "OM", "", ""},  // the seller's record is not a buyer's
  };
  for (const auto& c : cases) {
    EXPECT_EQ(party_country(dir, c.name), c.country) << c.name;
    EXPECT_EQ(party_identifier(dir, c.name), c.identifier) << c.name;
    EXPECT_EQ(party_identifier_scheme(dir, c.name), c.scheme) << c.name;
  }
  EXPECT_EQ(party_identifier(dir, "Qalvo Oman SPC", "seller"), "1234567");
  EXPECT_EQ(party_identifier_scheme(dir, " Qalvo Oman SPC ", "seller"), "CR");
  EXPECT_EQ(party_attr(dir, "Qalvo Oman SPC", "seller", "logo_url"), "https://cdn.example/logo.png");
  EXPECT_EQ(party_attr(dir, "Other Co", "seller", "logo_url"), "");
  EXPECT_EQ(party_attr(dir, "Full", "buyer", "phone"), "+968 2400");
  EXPECT_EQ(party_attr(dir, "Not A Map", "buyer", "country"), "");
}

TEST(PartyDirectory, BuyerClasses) {
  const PartyDirectory dir = directory_of(PARTIES);
  struct Case {
    BuyerInfo buyer;
    bool export_buyer;
    bool b2c;
  } cases[] = {
      {{"Unlisted", "", ""}, false, true},
      {{"Unlisted", "OM1100456789", "Sundry Debtors"}, false, false},
      {{"Gulf Trading FZE", "OM1100456789", ""}, true, false},  // abroad, whatever TallyPrime holds
      {{"China Co", "", ""}, true, false},                      // no simplified export invoice
      {{"Blank Country", " \t", ""}, false, true},              // a blank VAT number is none
      {{"", "", ""}, false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_export_buyer(dir, c.buyer), c.export_buyer) << c.buyer.name;
    EXPECT_EQ(is_b2c(dir, c.buyer), c.b2c) << c.buyer.name;
  }
}

TEST(PartyDirectory, WrongTypesCountAsEmpty) {
  for (const char* doc : {
           R"([{"buyers": {"China Co": {"country": "cn"}}}])",
           R"({"buyers": [{"China Co": {"country": "cn"}}], "seller": "Qalvo Oman SPC"})",
           R"({"buyers": null, "seller": []})",
           R"({"buyers": {"China Co": ["cn"]}, "seller": {"Qalvo Oman SPC": "OM"}})",
           R"({"buyers": {"China Co": {"country": ["cn"], "identifier": {"id": "1"}}}})",
           R"("buyers")",
           R"(null)",
       }) {
    const PartyDirectory dir = directory_of(doc);
    EXPECT_EQ(support::json_compact_ascii(address_for(dir, "China Co", "buyer")), R"({"country": "OM"})")
        << doc;
    EXPECT_EQ(party_country(dir, "China Co"), "OM") << doc;
    EXPECT_EQ(party_identifier(dir, "China Co"), "") << doc;
    EXPECT_FALSE(is_export_buyer(dir, {"China Co", "", ""})) << doc;
    EXPECT_EQ(support::json_compact_ascii(address_for(dir, "Qalvo Oman SPC", "seller")),
              R"({"country": "OM"})");
  }
}

TEST(PartyDirectory, LoadFailureWarnsAndLeavesTheDirectoryEmpty) {
  TempDir dir;
  write_file(dir / "broken.json", R"({"buyers": {"China Co": {"country": "cn"}})");
  write_file(dir / "bad-utf8.json", "{\"buyers\": {\"China Co\": {\"country\": \"c\xffn\"}}}");
  const std::string prefix = "  ! parties.json not loaded (";
  const std::string suffix = "); addresses will be country-only\n";
  for (const auto& path : {dir / "missing.json", dir / "broken.json", dir / "bad-utf8.json", dir.path()}) {
    testing::internal::CaptureStderr();
    const PartyDirectory parties = _load_parties(path);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(err.starts_with(prefix) && err.ends_with(suffix) &&
                err.size() > prefix.size() + suffix.size() && err.find('\n') == err.size() - 1)
        << err;
    EXPECT_EQ(parties.doc, ordered_json::object()) << path;
    EXPECT_EQ(party_country(parties, "China Co"), "OM");
  }

  testing::internal::CaptureStderr();
  _load_parties(dir / "missing.json");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            prefix + "No such file or directory: " + (dir / "missing.json").string() + suffix);

  // A byte order mark, as Notepad writes one, is no part of the JSON.
  write_file(dir / "parties.json",
             "\xEF\xBB\xBF"
             R"({"buyers": {"China Co": {"country": "cn"}}})");
  testing::internal::CaptureStderr();
  const PartyDirectory loaded = _load_parties(dir / "parties.json");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(party_country(loaded, "China Co"), "CN");
}

TEST(PartyDirectory, ConnectorLoadsTheDataFileOnce) {
  testing::internal::CaptureStderr();
  const Connector c = make_connector();
  const std::string warning = testing::internal::GetCapturedStderr();
  EXPECT_EQ(c.parties_file, agent_config::resource("parties.json"));
  testing::internal::CaptureStderr();
  EXPECT_EQ(c.parties.doc, _load_parties(c.parties_file).doc);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), warning);
}

}  // namespace
}  // namespace tally_connector
