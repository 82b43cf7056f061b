/*
 * Goes over the trimmed names twice: the first pass stops at a ledger with a VAT number, the
 * second settles for a name alone.
 */
#include "tally_connector/buyer_resolution.h"

#include "support/text.h"

#include <array>

namespace tally_connector {

BuyerInfo resolve_buyer(const TallyGateway& gateway, const Voucher& voucher) {
  const std::array<std::string, 3> candidates = {
      support::trim(voucher.party_name), support::trim(voucher.basic_buyer), support::trim(voucher.party)};
  for (const std::string& name : candidates) {
    if (name.empty()) continue;
    BuyerInfo buyer = get_buyer(gateway, name);
    if (!support::is_blank(buyer.vatin)) return buyer;
  }
  for (const std::string& name : candidates) {
    if (!name.empty()) return get_buyer(gateway, name);
  }
  // Reached only when all three names were blank.
  return BuyerInfo{"", "", ""};
}

}  // namespace tally_connector
