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

// The same check, telling a TallyPrime that did not answer at all (not
// running, gateway off, time-out, error status) from one that answered
// without the company.
enum class CompanyCheck { loaded, not_loaded, unreachable };
CompanyCheck check_company(const tally_connector::TallyGateway& gateway);

}  // namespace tally_agent
