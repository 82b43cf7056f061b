// The code lists the Item VAT tab picks from: Oman's VAT exemption and
// zero-rating reason codes, and common UN/ECE Recommendation 20 unit codes,
// each with what it means in plain words.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace agent_ui {

struct CodeEntry {
  const char* code;
  const char* name;  // English; shown translated (context "agent_ui")
};

// Oman's reasons for a line without VAT: VATZR-OM-nn for zero-rated lines,
// VATEX-OM-nn for exempt ones. The platform refuses any other code.
const std::vector<CodeEntry>& oman_exemption_codes();

// Whether `code` is offered for an item of `category`: zero-rated items
// take a zero-rating reason, exports one of the export reasons, exempt
// items an exemption reason; every other category takes none. The empty
// code (none) is offered only where no code is needed.
bool code_fits_category(std::string_view category, std::string_view code);

// The unit codes the units section offers.
const std::vector<CodeEntry>& unit_codes();

// "code – name" as the pickers show it; "" for an unknown code.
std::string code_label(const std::vector<CodeEntry>& list, std::string_view code);
bool is_listed(const std::vector<CodeEntry>& list, std::string_view code);

}  // namespace agent_ui
