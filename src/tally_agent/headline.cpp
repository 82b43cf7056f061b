#include "tally_agent/headline.h"

#include "support/text.h"

namespace tally_agent {

namespace {

std::string _unreachable(const SendingFacts& f) {
  return "TallyPrime is not running or its gateway is off at " + f.tally_url;
}

std::string _not_loaded(const SendingFacts& f) {
  return "Company '" + f.company + "' is not loaded in TallyPrime";
}

const char* NO_KEY = "No API key - enter it in Settings";
const char* KEY_REFUSED = "The platform refused the API key - check it in Settings";
const char* AUTO_SEND_OFF = "Watching - automatic sending is off";
const char* NO_SELLER = "Your company's details are missing in Customers";
const char* BLOCKS = "blocks sending";
const char* ADVISED = "advised";

}  // namespace

Headline headline(const SendingFacts& f) {
  if (f.tally_reachable == false) return {_unreachable(f), "warn"};
  if (f.company_loaded == false) return {_not_loaded(f), "warn"};
  if (!f.company_loaded) return {"Starting up", "starting"};
  if (!f.api_key_set) return {NO_KEY, "warn"};
  if (f.key.state == KeyState::refused) return {KEY_REFUSED, "warn"};
  if (!f.auto_send) return {AUTO_SEND_OFF, "warn"};
  if (!f.seller_known) return {NO_SELLER, "warn"};
  return {"Connected and sending", "ok"};
}

bool seller_known(const tally_connector::PartyDirectory& parties, const std::string& company) {
  auto seller = parties.doc.find("seller");
  if (seller == parties.doc.end() || !seller->is_object()) return false;
  for (const auto& [name, record] : seller->items())
    if (record.is_object() && support::trim(name) == support::trim(company)) return true;
  return false;
}

nlohmann::ordered_json sending_json(const SendingFacts& f) {
  const Headline line = headline(f);
  auto item = [](std::string text, bool done, const char* need) {
    return nlohmann::ordered_json{{"item", std::move(text)}, {"done", done}, {"need", need}};
  };
  // One line for the key: what the platform said, or that none is stored.
  KeyCheck key = f.key;
  if (!f.api_key_set) key.state = KeyState::not_set;
  nlohmann::ordered_json checklist = nlohmann::ordered_json::array({
      item("TallyPrime running, its gateway on at " + f.tally_url, f.tally_reachable == true, BLOCKS),
      item("Company '" + f.company + "' loaded in TallyPrime", f.company_loaded == true, BLOCKS),
      item(key_words(key), key.state == KeyState::accepted, BLOCKS),
      item("Send automatically (Settings)", f.auto_send, BLOCKS),
      // Invoices go out without it, with the seller's address country-only.
      item("Your company's address and details (Customers)", f.seller_known, ADVISED),
  });
  return {{"headline", {{"text", line.text}, {"level", line.level}}}, {"checklist", std::move(checklist)}};
}

}  // namespace tally_agent
