// The last check before an invoice leaves: the VAT the invoice document
// carries must be the VAT posted in TallyPrime. A VAT treatment set in
// items.json for one kind of sale (an export) applies to every sale of the
// item, so without this a domestic sale could go out at 0 %.
#pragma once

#include "tally_connector/item_treatment.h"
#include "tally_connector/records.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace tally_agent {

// The problem text when the invoice's VAT (its VAT total as carried by the
// lines it does not zero-rate) differs from the voucher's posted VAT by more
// than 0.001 per line; nullopt when they agree.
std::optional<std::string> vat_mismatch(const tally_connector::Voucher& voucher,
                                        const nlohmann::ordered_json& cim,
                                        const tally_connector::ItemTable& items);

}  // namespace tally_agent
