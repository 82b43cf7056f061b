// Reading VOUCHER elements of TallyPrime's voucher register into records.
#pragma once

#include "support/xml_tree.h"
#include "tally_connector/records.h"

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tally_connector {

// TallyPrime unit words to UN/ECE Recommendation 20 codes.
extern const std::map<std::string, std::string, std::less<>> UNIT_MAP;

struct DispatchField {
  const char* key;
  std::vector<const char*> tags;  // tried in this order
  const char* label;
};
extern const std::vector<DispatchField> DISPATCH_FIELDS;

struct BilledQuantity {
  Decimal quantity;
  std::string tally_unit;
  std::string unit;
};

// "1,250.500 Kgs" -> 1250.500, KGS, KGM; "" -> 0, "", EA. Throws
// VoucherDataError when the number part is not a decimal ("1.2.3").
BilledQuantity parse_billed_qty(std::string_view text);

// The filled dispatch details of one VOUCHER element, in DISPATCH_FIELDS order.
std::vector<DispatchDetail> _dispatch_details(const support::XmlElement& voucher);

// One ledger entry of a voucher, before its ledger is known to be a tax
// ledger or not.
struct LedgerEntry {
  std::string ledger;
  std::string amount;  // AMOUNT text, trimmed
};

// A VOUCHER element read into a record, except for its tax, which needs the
// ledger parents. Ledger entries naming no ledger or the party are left out.
struct VoucherDraft {
  Voucher voucher;
  std::vector<LedgerEntry> ledger_entries;
};

// Reads a VOUCHER element. Returns false (and leaves `draft` unspecified)
// for a voucher without a number or without inventory lines. Throws
// VoucherDataError for a bad quantity or line amount.
bool read_voucher(const support::XmlElement& voucher, VoucherDraft& draft);

// Fills tax_amount and tax_ledgers from the ledger entries whose parent
// group (looked up with `parent_of`) names both "duties" and "taxes". A
// blank amount counts as 0; one that is not a decimal is left out of the
// total, and its ledger is still listed.
void apply_tax(VoucherDraft& draft, const std::function<std::string(const std::string&)>& parent_of);

}  // namespace tally_connector
