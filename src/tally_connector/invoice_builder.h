// One TallyPrime voucher as the platform's invoice document (the CIM), and
// the InvoiceCreateRequest envelope it travels in.
//
// Every figure is computed as an exact decimal and becomes a double only as
// it is placed into the document. Both operations are pure functions of
// their arguments: the same inputs always give the same document, on any
// thread, without a lock.
#pragma once

#include "agent_config/settings_table.h"

#include "support/decimal.h"
#include "tally_connector/item_treatment.h"
#include "tally_connector/party_directory.h"
#include "tally_connector/records.h"
#include "tally_connector/sale_kind.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tally_connector {

using nlohmann::ordered_json;

// The fallback rate, per cent, for a voucher record that carries no tax at
// all.
inline const Decimal VAT_RATE{5};

// Voucher type name to document type, for a record that carries no base
// type; any other name is an "invoice".
extern const std::map<std::string, std::string, std::less<>> DOC_TYPE;
std::string document_type(std::string_view vtype);
// The document type of a voucher: by its base type (a custom type under
// Credit Note is a credit note), else by DOC_TYPE.
std::string document_type(const Voucher& voucher);

// Whether the voucher is a credit or a debit note.
bool is_note(const Voucher& voucher);

// The lines the invoice bills, in this order: the item lines, then the
// ledger lines that do not round the voucher off. A credit or debit note's
// lines come with positive quantities, and with their amounts turned
// positive when they add up below zero (as a credit note's debited items
// do).
std::vector<VoucherLine> invoice_lines(const Voucher& voucher, const ItemTable& items);
// The ledger lines that round the voucher off: no invoice has a place for
// them.
std::vector<VoucherLine> rounding_lines(const Voucher& voucher, const ItemTable& items);

// The VAT rate, per cent, of the lines whose category carries VAT: the
// posted tax over their net, quantised to 0.01; 0 when either is zero.
Decimal standard_rate(const Decimal& tax, const Decimal& standard_net);

// Quantised to 0.001 (the rial has 1000 baisa), half to even, then the
// nearest double: 1.0005 -> 1.0, 1.0015 -> 1.002.
double q3(const Decimal& value);

// The exact figures of the invoice a voucher makes, its lines treated as
// an export's or a domestic sale's: the net of the billed lines, the VAT (the posted tax, or the fallback
// rate on the lines that carry VAT; none when every line is zero-rated or exempt) and their sum. The
// document's totals are these, quantised to 0.001.
struct InvoiceTotals {
  std::vector<LineTreatment> treatments;  // of the billed lines, in their order
  Decimal net;
  Decimal standard_net;  // of the lines whose category carries VAT
  Decimal tax;
  Decimal rate;  // per cent
  Decimal gross;
};
InvoiceTotals invoice_totals(const Voucher& voucher, const ItemTable& items, bool export_sale);

// The CIM document of a voucher, its seller company and its resolved buyer.
// The lines that carry VAT carry the posted tax over their own net; the
// zero-rated and exempt ones 0. A buyer abroad (buyer_country) makes every
// line a zero-rated export; a credit or debit note names the invoice it
// corrects under "original_invoice" {"number"} when it names exactly one. Every division is guarded; a
// voucher that is unfit to send still gives a document (the pre-checks and the platform decide). A figure too
// large to be written as a JSON number throws VoucherDataError.
// What every invoice says of its payment (invoice.payment_means and
// invoice.payment_terms).
struct Payment {
  std::string means = agent_config::DEFAULT_PAYMENT_MEANS;
  std::string terms = agent_config::DEFAULT_PAYMENT_TERMS;
};

ordered_json to_cim(const Voucher& voucher, const CompanyInfo& company, const BuyerInfo& buyer,
                    const PartyDirectory& parties, const ItemTable& items, const Payment& payment = {});

// {"invoice": cim, "metadata": {...}}: where the document came from, the
// voucher's dispatch details and the seller's logo. `voucher` must be the
// one the document was built from; `tally_url` is the configured gateway
// address (trailing slashes are dropped).
ordered_json wrap(const ordered_json& cim, const Voucher& voucher, const std::string& tally_url,
                  const PartyDirectory& parties);

}  // namespace tally_connector
