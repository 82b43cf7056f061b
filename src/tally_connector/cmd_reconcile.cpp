// Puts TallyPrime's vouchers beside the platform's transactions: nothing can
// be written back into a voucher, so this report is where the two meet.
#include "support/text.h"
#include "tally_connector/cli.h"
#include "tally_connector/platform_client.h"
#include "tally_connector/transaction_list.h"

#include <algorithm>
#include <map>
#include <ostream>

namespace tally_connector {

namespace {

const std::string SEPARATOR(104, '-');

std::string pad(const std::string& text, size_t width) {
  size_t length = support::utf8_length(text);
  return length >= width ? text : text + std::string(width - length, ' ');
}

void print_row(std::ostream& out, const std::string& voucher, const std::string& type,
               const std::string& status, const std::string& receiver, const std::string& transaction) {
  out << pad(voucher, 22) << " " << pad(type, 16) << " " << pad(status, 14) << " " << pad(receiver, 22) << " "
      << transaction << "\n";
}

}  // namespace

void cmd_reconcile(const Connector& connector, const std::string& key, std::ostream& out) {
  std::vector<Voucher> vouchers = get_vouchers(connector.gateway);
  ApiReply reply = api(api_base(connector.platform), TRANSACTIONS_PATH, key);
  if (reply.status != 200 || !reply.body.is_object()) {
    out << "could not list transactions: HTTP " << reply.status << "\n";
    print_reply(reply.body, out);
    return;
  }
  const std::map<std::string, std::vector<const ordered_json*>> by_number =
      transactions_by_number(reply.body);

  print_row(out, "TALLY VOUCHER", "TYPE", "QALVO STATUS", "RECEIVER", "TRANSACTION");
  out << SEPARATOR << "\n";
  size_t matched = 0;
  size_t never_sent = 0;
  for (const Voucher& voucher : vouchers) {
    auto found = by_number.find(voucher.number);
    if (found == by_number.end()) {
      ++never_sent;
      print_row(out, voucher.number, voucher.vtype, "not sent", "-", "-");
      continue;
    }
    std::vector<const ordered_json*> sent = found->second;
    // Newest first; a missing time sorts last, equal times keep the reply's order.
    std::stable_sort(sent.begin(), sent.end(), [](const ordered_json* a, const ordered_json* b) {
      return field_text(*a, "created_at") > field_text(*b, "created_at");
    });
    for (size_t i = 0; i < sent.size(); ++i) {
      ++matched;
      print_row(out, i == 0 ? voucher.number : "", i == 0 ? voucher.vtype : "",
                field_text(*sent[i], "status"), field_text(*sent[i], "receiver_peppol_id"),
                field_text(*sent[i], "id"));
    }
  }
  out << SEPARATOR << "\n"
      << matched << " transaction(s) matched to Tally vouchers, " << never_sent << " voucher(s) never sent\n";
}

}  // namespace tally_connector
