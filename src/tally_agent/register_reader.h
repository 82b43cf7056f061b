// Every read of TallyPrime's voucher register in the agent goes through
// here, the watcher's and the bridge's alike.
#pragma once

#include "tally_connector/records.h"
#include "tally_connector/tally_gateway.h"

#include <stdexcept>
#include <vector>

namespace tally_agent {

// A register reply that is not well-formed: an unreadable register, never
// an empty one. what() is "parse failed: {error}".
struct RegisterUnreadable : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The vouchers with inventory lines, in register order. Throws
// RegisterUnreadable, and passes gateway failures on.
std::vector<tally_connector::Voucher> read_register(const tally_connector::TallyGateway& gateway);

// For readers that only show the register (the bridge): an unreadable
// register reads as empty, with "parse failed: {error}" on the error stream.
std::vector<tally_connector::Voucher> read_register_or_empty(const tally_connector::TallyGateway& gateway);

}  // namespace tally_agent
