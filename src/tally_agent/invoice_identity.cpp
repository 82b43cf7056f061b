#include "tally_agent/invoice_identity.h"

#include "support/json_text.h"

namespace tally_agent {

namespace {

// The day a send was made, from its entry's UTC time.
std::string _sent_on(const ordered_json& sent) {
  const std::string at = support::json_text_member(sent, "at");
  return at.size() >= 10 ? at.substr(0, 10) : "an earlier day";
}

}  // namespace

bool is_same_voucher(const ordered_json& sent, const Voucher& voucher) {
  const ordered_json* date = support::json_member(sent, "date");
  return date == nullptr || !date->is_string() || date->get_ref<const std::string&>() == voucher.date;
}

const ordered_json* number_taken(const AgentState& state, const Voucher& voucher) {
  const std::string own_key = _key(voucher);
  for (const std::string& key : state.sent_keys(voucher.number)) {
    const ordered_json* sent = state.find(key);
    if (sent == nullptr || (key == own_key && is_same_voucher(*sent, voucher))) continue;
    return sent;
  }
  return nullptr;
}

std::string number_used_text(const Voucher& voucher, const ordered_json& sent) {
  const ordered_json* transaction = support::json_member(sent, "transaction_id");
  const std::string id =
      support::is_set(transaction) ? support::json_as_text(*transaction) : std::string("no transaction id");
  return "invoice number " + voucher.number + " was already used by the invoice sent on " + _sent_on(sent) +
         " (" + id +
         ") - invoice numbers must be unique; give this voucher a new number in TallyPrime (for example "
         "with the year in the prefix)";
}

std::string twin_text(const Voucher& voucher) {
  return "invoice number " + voucher.number + " is used by another " + voucher.vtype +
         " voucher in TallyPrime - invoice numbers must be unique; give this voucher a new number in "
         "TallyPrime";
}

std::string changed_after_sending_text(const Voucher& voucher, const ordered_json& sent) {
  return voucher.number +
         " was changed in TallyPrime after it was sent; the platform keeps the version sent on " +
         _sent_on(sent) + " - if the change matters, issue a credit note and a new invoice";
}

std::string gone_text(const std::string& number) {
  return number + " was sent but is no longer in TallyPrime - issue a credit note for it";
}

std::string hold_id(const Voucher& voucher) {
  return _key(voucher) + "|" + voucher.date;
}

}  // namespace tally_agent
