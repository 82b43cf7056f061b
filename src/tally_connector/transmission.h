// What the platform's answer to a transmission (POST /invoices) means for
// the invoice: the one reading shared by the agent's watcher, its bridge,
// its held list and the command line.
#pragma once

namespace tally_connector {

enum class Transmission {
  accepted,         // the platform took the invoice
  outcome_unknown,  // it may have taken it: only its transaction list can tell; never sent again unasked
  try_later,        // it took nothing and asks to be tried again later (busy, maintenance, no connection)
  refused,          // it took nothing and will not take it as it is
};

// `status`: the HTTP status, 0 when no reply was obtained; `request_written`:
// whether the request may have reached the platform whole.
Transmission transmission_meaning(long status, bool request_written);

}  // namespace tally_connector
