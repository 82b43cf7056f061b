// The XML request envelopes sent to TallyPrime's gateway. Lines are joined
// by a single line feed, with no XML declaration and no final line feed.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tally_connector {

// The company name as it stands in element content: & < > escaped, in that
// order; quotes are left alone.
std::string company_xml(std::string_view company);

// A collection export of `object_type` objects with the given native
// methods, for the company (already XML-escaped).
std::string collection_envelope(std::string_view company_xml, std::string_view collection_name,
                                std::string_view object_type, const std::vector<std::string>& native_methods);

// Ledgers with their parent and VAT number (collection "LB").
std::string ledgers_envelope(std::string_view company_xml);
// Ledgers with their parent only (collection "LP").
std::string ledger_parents_envelope(std::string_view company_xml);
// Groups with their parent (collection "GP"): the group tree.
std::string groups_envelope(std::string_view company_xml);
// Voucher types with their parent (collection "VT"); a predefined type
// carries its base type in the RESERVEDNAME attribute.
std::string voucher_types_envelope(std::string_view company_xml);
// The voucher register between two YYYYMMDD dates, both included.
std::string voucher_register_envelope(std::string_view company_xml, std::string_view from_date,
                                      std::string_view to_date);
// The collection the altered-voucher request names (its ID).
inline constexpr const char* ALTERED_VOUCHERS_COLLECTION = "QalvoAlteredVouchers";
// Every voucher whose ALTERID is above `after_alter_id` (created, altered or
// deleted since), fetching what the register reader reads and the flags
// that say what became of it: an inline TDL collection of vouchers with a
// system-formula FILTER.
std::string altered_vouchers_envelope(std::string_view company_xml, long long after_alter_id);
// The company's voucher change counter (AltVchId, collection "VchCounter").
std::string voucher_counter_envelope(std::string_view company_xml);
// The companies open in TallyPrime; names no company.
extern const char* const OPEN_COMPANIES_ENVELOPE;

}  // namespace tally_connector
