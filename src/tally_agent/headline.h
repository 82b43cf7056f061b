// What stops sending, said once for the window's header and the page's
// headline: the first of the obstacles below that applies, or "Connected and
// sending" when none does. The same facts make the first-run checklist.
#pragma once

#include "tally_agent/key_check.h"
#include "tally_connector/party_directory.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace tally_agent {

struct SendingFacts {
  std::optional<bool> tally_reachable;  // nullopt before the first company check
  std::optional<bool> company_loaded;   // nullopt before the first company check
  std::string tally_url;
  std::string company;
  bool api_key_set = false;
  KeyCheck key;  // what the platform said about the key
  bool auto_send = false;
  bool seller_known = false;  // parties.json has the company under "seller"
};

struct Headline {
  std::string text;
  std::string level;  // "ok", "warn" or "starting"
};

Headline headline(const SendingFacts& facts);

// Whether parties.json has the company's own entry under "seller": without
// it invoices go out without the seller's address.
bool seller_known(const tally_connector::PartyDirectory& parties, const std::string& company);

// {"headline": {"text", "level"}, "checklist": [{"item", "done", "need"},
// ...]}: every condition for sending, in the headline's order. `need` is
// "blocks sending" for what the watcher will not send without, "advised"
// for what it sends without but the clerk should see to.
nlohmann::ordered_json sending_json(const SendingFacts& facts);

}  // namespace tally_agent
