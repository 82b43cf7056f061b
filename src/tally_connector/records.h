// Records read from TallyPrime.
#pragma once

#include "support/decimal.h"

#include <optional>
#include <string>
#include <vector>

namespace tally_connector {

using support::Decimal;

// One inventory line of a voucher.
struct VoucherLine {
  std::string description;  // STOCKITEMNAME
  Decimal quantity;         // number part of BILLEDQTY, commas removed; 0 when none
  std::string tally_unit;   // unit word of BILLEDQTY, upper-cased; empty when none
  std::string unit;         // UN/ECE code of tally_unit, else tally_unit, else "EA"
  Decimal amount;           // AMOUNT with its sign; 0 when missing or blank
};

// One filled dispatch detail ("Dispatch Doc No." and its value).
struct DispatchDetail {
  std::string key;  // delivery_note, dispatch_doc_no, ...
  std::string label;
  std::string value;
};

// A voucher of the register that has at least one inventory line.
struct Voucher {
  // |sum of the tax-ledger entries|; the register reader always sets it (0
  // when nothing was posted to a tax ledger). A record without it is taxed
  // at the fallback rate by the invoice builder.
  std::optional<Decimal> tax_amount;
  std::vector<std::string> tax_ledgers;  // tax ledger names, in document order
  std::string number;
  std::string vtype;
  std::string date;        // as TallyPrime gives it, normally YYYYMMDD
  std::string party;       // PARTYLEDGERNAME
  std::string party_name;  // PARTYNAME, else PARTYMAILINGNAME
  std::string basic_buyer;
  std::string consignee;
  std::vector<DispatchDetail> dispatch;  // only filled details, in a fixed order
  std::vector<VoucherLine> lines;
};

// A voucher of the register whose figures cannot be read (an amount that
// is not a number): it is named, never left out in silence.
struct UnreadableVoucher {
  std::string number;
  std::string vtype;
  std::string error;  // "voucher {number}: amount '...' is not a number"
};

struct CompanyInfo {
  std::string name;  // always the configured company, unchanged
  std::string vatin;
  std::string country;
};

struct BuyerInfo {
  std::string name;  // the ledger name asked for
  std::string vatin;
  std::string parent;
};

}  // namespace tally_connector
