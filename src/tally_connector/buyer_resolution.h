// Which of the names on a voucher is the buyer.
#pragma once

#include "tally_connector/records.h"
#include "tally_connector/tally_gateway.h"

namespace tally_connector {

// The buyer is whoever the voucher names in its party details; on a cash
// sale the party ledger is a cash ledger, not the customer. Tries
// party_name, basic_buyer and party (trimmed, empty ones skipped) and keeps
// the first whose TallyPrime ledger has a VAT number; failing that, the
// first non-empty one, fetched once more. Every try is one gateway request
// for the whole ledger list; nothing is cached and equal names are fetched
// again. All three empty: an empty BuyerInfo, without any request.
// Transport failures pass to the caller.
BuyerInfo resolve_buyer(const TallyGateway& gateway, const Voucher& voucher);

}  // namespace tally_connector
