// The connector component: where TallyPrime and the platform are, and which
// company is read. Fixed once at start-up, read freely afterwards.
#pragma once

#include "tally_connector/invoice_builder.h"
#include "tally_connector/party_directory.h"
#include "tally_connector/tally_gateway.h"

#include <filesystem>
#include <string>

namespace tally_connector {

struct Connector {
  TallyGateway gateway;                // TALLY_URL, COMPANY and its XML form, register period
  std::string platform;                // PLATFORM, the platform's base URL
  std::filesystem::path parties_file;  // parties.json in the data directory
  PartyDirectory parties;              // as loaded at start
  Payment payment;                     // invoice.payment_means, invoice.payment_terms
};

// Resolves the connector's settings on first use (the configuration must
// have been initialised) and returns the same record afterwards.
const Connector& connector();

// The record built from the current settings, without keeping it.
Connector make_connector();

}  // namespace tally_connector
