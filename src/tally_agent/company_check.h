// Whether the configured company is open in TallyPrime. When it is not,
// every gateway request still succeeds but returns nothing, so the watcher
// asks first.
#pragma once

#include "tally_connector/tally_gateway.h"

namespace tally_agent {

// True when TallyPrime lists the gateway's company among its open
// companies. Any failure (gateway down, time-out, error status) is false,
// except a reply in which TallyPrime reports a failure (STATUS 0 or a
// LINEERROR): that throws tally_connector::TallyLineError.
bool _company_loaded(const tally_connector::TallyGateway& gateway);

}  // namespace tally_agent
