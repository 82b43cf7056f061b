// The companies TallyPrime has open, for a clerk who picks which one the
// connector reads.
#pragma once

#include "tally_connector/tally_gateway.h"

#include <string>
#include <vector>

namespace tally_connector {

// The names of the companies open in TallyPrime at the gateway's address,
// in TallyPrime's order, each once, as TallyPrime writes them (references
// decoded). Asks without naming a company, with the gateway's company-check
// time-out. Throws like tally_post when TallyPrime does not answer, and
// TallyLineError when it answers with a failure.
std::vector<std::string> open_companies(const TallyGateway& gateway);

}  // namespace tally_connector
