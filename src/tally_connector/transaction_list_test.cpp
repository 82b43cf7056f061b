#include "tally_connector/transaction_list.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tally_connector {
namespace {

// 2026-06-01T09:15:00Z
constexpr double INSTANT = 1780305300;

TEST(TransactionInstant, ReadsEveryFormAListHasBeenSeenIn) {
  struct Case {
    ordered_json created_at;
    double seconds;
  };
  const std::vector<Case> cases = {
      {"2026-06-01T09:15:00Z", INSTANT},
      {"2026-06-01T09:15:00.250Z", INSTANT + 0.25},
      {"2026-06-01T09:15:00.123456+00:00", INSTANT + 0.123456},
      {"2026-06-01T13:15:00+04:00", INSTANT},
      {"2026-06-01T04:15:00-05:00", INSTANT},
      {"2026-06-01T13:15:00+0400", INSTANT},
      {"2026-06-01T13:15:00+04", INSTANT},
      {"2026-06-01 09:15:00", INSTANT},
      {"2026-06-01T09:15:00", INSTANT},
      {"2026-06-01T09:15", INSTANT},
      {"2026-06-01t09:15:00z", INSTANT},
      // The offset carries the instant across midnight and a month's end.
      {"2026-05-31T23:15:00-10:00", INSTANT},
      {"2024-02-29T00:00:00Z", 1709164800},
      {1780305300, INSTANT},
      {1780305300.5, INSTANT + 0.5},
      {ordered_json(1780305300u), INSTANT},
  };
  for (const Case& c : cases) {
    const std::optional<double> seconds = transaction_instant(c.created_at);
    ASSERT_TRUE(seconds.has_value()) << c.created_at.dump();
    EXPECT_DOUBLE_EQ(*seconds, c.seconds) << c.created_at.dump();
  }
}

TEST(TransactionInstant, GivesNoInstantForWhatItCannotRead) {
  const std::vector<ordered_json> refused = {
      "yesterday",
      "",
      "2026-02-30T10:00:00Z",  // no such day
      "2025-02-29T10:00:00Z",  // not a leap year
      "2026-13-01T10:00:00Z",
      "2026-06-01T25:00:00Z",
      "2026-06-01T24:00:00Z",
      "2026-06-01T09:60:00Z",
      "2026-06-01T09:15:60Z",
      "2026-06-01T09:15:00+24:00",
      "2026-06-01T09:15:00+04:60",
      "2026-06-01T09:15:00+4",
      "2026-06-01T09:15:00.Z",
      "2026-06-01T09:15:00Z ",
      " 2026-06-01T09:15:00Z",
      "2026-06-01",  // a day is no instant
      "2026-6-1T09:15:00Z",
      "0000-01-01T00:00:00Z",
      "1780305300",  // epoch seconds as text
      nullptr,
      true,
      ordered_json::object({{"seconds", 1780305300}}),
      ordered_json::array({1780305300}),
      1780305300000,  // milliseconds would be read as the year 58000
      -1e300,
  };
  for (const ordered_json& created_at : refused)
    EXPECT_EQ(transaction_instant(created_at), std::nullopt) << created_at.dump();
}

TEST(TransactionIdText, KeepsTextAndDigitsRefusesTheRest) {
  const std::string thirty_digits = "123456789012345678901234567890";
  std::string arabic;  // two bytes a character
  for (int i = 0; i < 200; ++i) arabic += "\xD8\xB4";
  struct Case {
    ordered_json transaction;
    std::optional<std::string> id;
  };
  const std::vector<Case> cases = {
      {{{"id", "txn-000001"}}, "txn-000001"},
      {{{"id", thirty_digits}}, thirty_digits},
      {{{"id", 42}}, "42"},
      {{{"id", 18446744073709551615u}}, "18446744073709551615"},
      {{{"id", std::string(200, 'x')}}, std::string(200, 'x')},
      {{{"id", arabic}}, arabic},
      {{{"id", arabic + "\xD8\xB4"}}, std::nullopt},
      {{{"id", std::string(201, 'x')}}, std::nullopt},
      {{{"id", ""}}, std::nullopt},
      {{{"id", "txn\n-1"}}, std::nullopt},
      {{{"id", nullptr}}, std::nullopt},
      {{{"id", 4.5}}, std::nullopt},
      {{{"id", {{"value", "txn-1"}}}}, std::nullopt},
      {{{"status", "accepted"}}, std::nullopt},
      {"txn-1", std::nullopt},
  };
  for (const Case& c : cases) {
    const std::string shown = c.transaction.dump().substr(0, 60);
    EXPECT_EQ(transaction_id_text(c.transaction), c.id) << shown;
  }
  ordered_json huge = ordered_json::object();
  huge["id"] = std::string(12 * 1024 * 1024, '7');
  EXPECT_EQ(transaction_id_text(huge), std::nullopt);
}

TEST(NamesVoucher, NeedsCompanyTypeAndNumberAlike) {
  const VoucherIdentity voucher{"Qalvo Oman SPC", "OM Tax Invoice", "ZRC-0007"};
  const ordered_json metadata = {{"source_company", "Qalvo Oman SPC"},
                                 {"source_voucher_type", "OM Tax Invoice"},
                                 {"source_voucher_number", "ZRC-0007"}};
  auto with = [&](const char* key, ordered_json value) {
    ordered_json changed = metadata;
    if (value.is_discarded()) {
      changed.erase(key);
    } else {
      changed[key] = std::move(value);
    }
    return ordered_json{{"id", "t1"}, {"metadata", changed}};
  };
  EXPECT_TRUE(names_voucher({{"metadata", metadata}}, voucher));
  // The number may come from the older members, as invoice_number() reads it.
  ordered_json older = with("source_voucher_number", ordered_json(ordered_json::value_t::discarded));
  older["metadata"]["original_invoice"] = {{"number", "ZRC-0007"}};
  EXPECT_TRUE(names_voucher(older, voucher));

  const std::vector<std::pair<const char*, ordered_json>> others = {
      {"source_company", "Al Noor Trading LLC"},
      {"source_company", "qalvo oman spc"},
      {"source_company", nullptr},
      {"source_company", ordered_json(ordered_json::value_t::discarded)},
      {"source_voucher_type", "Sales"},
      {"source_voucher_type", ordered_json(ordered_json::value_t::discarded)},
      {"source_voucher_number", "ZRC-0008"},
      {"source_voucher_number", "ZRC-0007 "},
  };
  for (const auto& [key, value] : others)
    EXPECT_FALSE(names_voucher(with(key, value), voucher)) << key << " " << value.dump();
  EXPECT_FALSE(names_voucher({{"metadata", "Qalvo Oman SPC"}}, voucher));
  EXPECT_FALSE(names_voucher({{"id", "t1"}}, voucher));
  EXPECT_FALSE(names_voucher(ordered_json::array(), voucher));
}

}  // namespace
}  // namespace tally_connector
