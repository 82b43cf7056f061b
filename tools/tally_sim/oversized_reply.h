// The replies of the simulator's LargeVoucher and PaddedReply faults: a
// reply grown past what a client should hold, streamed as it is made so
// the simulator never holds it either.
#pragma once

#include "support/http_server.h"
#include "tally_sim/gateway_transport.h"
#include "tally_sim/tally_sim.h"

#include <cstddef>
#include <functional>
#include <string>

namespace tally_sim {

// Writes `reply` grown as `fault` says into `response`, encoded as the
// request asks. `stopping` ends an endless reply (the simulator stops);
// `sent` is told every piece's size once it is made. A LargeVoucher fault
// whose voucher is not in the reply leaves the reply as it is.
void write_oversized_reply(const RequestText& request, const std::string& reply, const Fault& fault,
                           std::function<bool()> stopping, std::function<void(std::size_t)> sent,
                           support::ServerResponse& response);

}  // namespace tally_sim
