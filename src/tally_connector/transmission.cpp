#include "tally_connector/transmission.h"

namespace tally_connector {

Transmission transmission_meaning(long status, bool request_written) {
  if (status == 0) return request_written ? Transmission::outcome_unknown : Transmission::try_later;
  if (status == 200 || status == 201 || status == 202) return Transmission::accepted;
  // Too many requests, or down for maintenance: nothing was stored.
  if (status == 429 || status == 503) return Transmission::try_later;
  // A gateway or server failure may come after the invoice was stored, and
  // so may an unusual success; the transaction list settles them.
  if (status >= 500 || (status >= 200 && status < 300)) return Transmission::outcome_unknown;
  return Transmission::refused;
}

}  // namespace tally_connector
