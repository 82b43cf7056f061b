// Puts TallyPrime's vouchers beside the platform's transactions: nothing can
// be written back into a voucher, so this report is where the two meet.
#include "support/text.h"
#include "tally_connector/cli.h"
#include "tally_connector/platform_client.h"
#include "tally_connector/transaction_list.h"

#include <algorithm>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <utility>
#include <vector>

namespace tally_connector {

namespace {

// cmd_reconcile reads the vouchers and the company name from Tally, then the transaction list from
// the platform, and joins the two by voucher number. For each voucher _sent_as narrows the
// transactions with that number to those naming the same company and type; if none is left, the
// voucher is printed as not sent. After the totals, _of_other_companies gathers transactions that
// share a number but do not name this company. The lists hold bare pointers and own nothing, so
// the JSON they point to must stay alive until the last row is printed.
const std::string SEPARATOR(104, '-');

using TransactionsByNumber = std::map<std::string, std::vector<const ordered_json*>>;

// Width is measured in characters, so Arabic text with two bytes a letter still lines up. Testing
// length first also keeps the unsigned subtraction from wrapping round.
std::string pad(const std::string& text, size_t width) {
  size_t length = support::utf8_length(text);
  return length >= width ? text : text + std::string(width - length, ' ');
}

void print_row(std::ostream& out, const std::string& voucher, const std::string& type,
               const std::string& status, const std::string& receiver, const std::string& transaction) {
  // The four padded columns and their blanks take 23 + 17 + 15 + 23 = 78 characters, so the
  // transaction starts at the 79th. A longer cell pushes the rest of its row to the right.
  out << pad(voucher, 22) << " " << pad(type, 16) << " " << pad(status, 14) << " " << pad(receiver, 22) << " "
      << transaction << "\n";
}

using Transactions = std::vector<const ordered_json*>;

// Newest first by the instant created_at names, whatever its form; one that
// cannot be read sorts last; equals keep the reply's order.
void _newest_first(Transactions& transactions) {
  // Each instant is worked out once here instead of at each comparison of the sort.
  std::vector<std::pair<std::optional<double>, const ordered_json*>> keyed;
  keyed.reserve(transactions.size());
  for (const ordered_json* transaction : transactions) {
    auto created_at = transaction->find("created_at");
    keyed.emplace_back(created_at == transaction->end() ? std::nullopt : transaction_instant(*created_at),
                       transaction);
  }
  // An entry without an instant comes before nothing, so two of them count as equal, as a valid
  // ordering requires. Instants 5, none, 7 come out as 7, 5, none.
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first && (!b.first || *a.first > *b.first); });
  for (size_t i = 0; i < keyed.size(); ++i) transactions[i] = keyed[i].second;
}

// A transaction without a metadata object counts as not of this company and so can turn up in the
// separate list.
bool _of_company(const ordered_json& transaction, const std::string& company) {
  auto metadata = transaction.find("metadata");
  return metadata != transaction.end() && metadata->is_object() &&
         field_text(*metadata, "source_company") == company;
}

std::string _metadata_text(const ordered_json& transaction, const char* key) {
  auto metadata = transaction.find("metadata");
  return metadata != transaction.end() && metadata->is_object() ? field_text(*metadata, key) : "";
}

// A voucher's own transactions: sent by this company as this voucher type.
Transactions _sent_as(const Transactions& with_number, const VoucherIdentity& voucher) {
  Transactions sent;
  for (const ordered_json* transaction : with_number)
    if (names_voucher(*transaction, voucher)) sent.push_back(transaction);
  _newest_first(sent);
  return sent;
}

// The transactions that carry a voucher's number but come from another
// company: shown apart, so that a number used elsewhere is seen and never
// counted as sent. Each once, in the order the vouchers' numbers come.
Transactions _of_other_companies(const std::vector<Voucher>& vouchers, const TransactionsByNumber& by_number,
                                 const std::string& company) {
  Transactions others;
  std::set<std::string> listed;
  for (const Voucher& voucher : vouchers) {
    auto found = by_number.find(voucher.number);
    // Two vouchers may share a number; insert reports false for the second, so its transactions
    // are not listed twice.
    if (found == by_number.end() || !listed.insert(voucher.number).second) continue;
    Transactions of_number;
    // A transaction of this company under another voucher type is left out here and by _sent_as
    // too, so it appears in neither list.
    for (const ordered_json* transaction : found->second)
      if (!_of_company(*transaction, company)) of_number.push_back(transaction);
    // Sorted within one number only; the numbers themselves keep the order of the vouchers.
    _newest_first(of_number);
    others.insert(others.end(), of_number.begin(), of_number.end());
  }
  return others;
}

void _print_other_companies(std::ostream& out, const Transactions& others) {
  if (others.empty()) return;
  out << "\ntransactions of other companies with these numbers:\n";
  for (const ordered_json* transaction : others)
    print_row(out, invoice_number(*transaction), _metadata_text(*transaction, "source_voucher_type"),
              field_text(*transaction, "status"), _metadata_text(*transaction, "source_company"),
              field_text(*transaction, "id"));
}

}  // namespace

void cmd_reconcile(const Connector& connector, const std::string& key, std::ostream& out) {
  std::vector<Voucher> vouchers = get_vouchers(connector.gateway);
  // The name every envelope carries as metadata.source_company.
  const std::string company = get_company(connector.gateway).name;
  ApiReply reply = api(api_base(connector.platform), TRANSACTIONS_PATH, key);
  // Without a usable list each voucher would look unsent, so the command stops before printing the
  // table.
  if (reply.status != 200 || !reply.body.is_object()) {
    out << "could not list transactions: HTTP " << reply.status << "\n";
    print_reply(reply.body, out);
    return;
  }
  const TransactionsByNumber by_number = transactions_by_number(reply.body);

  print_row(out, "TALLY VOUCHER", "TYPE", "QALVO STATUS", "RECEIVER", "TRANSACTION");
  out << SEPARATOR << "\n";
  size_t matched = 0;
  size_t never_sent = 0;
  for (const Voucher& voucher : vouchers) {
    auto found = by_number.find(voucher.number);
    const Transactions sent = found == by_number.end()
                                  ? Transactions{}
                                  : _sent_as(found->second, {company, voucher.vtype, voucher.number});
    if (sent.empty()) {
      // This counts vouchers, while matched counts transactions: a voucher sent four times adds 4
      // to matched and nothing here.
      ++never_sent;
      print_row(out, voucher.number, voucher.vtype, "not sent", "-", "-");
      continue;
    }
    for (size_t i = 0; i < sent.size(); ++i) {
      ++matched;
      // Number and type stand on the first row alone, so the blank cells below mark further
      // transactions of the same voucher.
      print_row(out, i == 0 ? voucher.number : "", i == 0 ? voucher.vtype : "",
                field_text(*sent[i], "status"), field_text(*sent[i], "receiver_peppol_id"),
                field_text(*sent[i], "id"));
    }
  }
  out << SEPARATOR << "\n"
      << matched << " transaction(s) matched to Tally vouchers, " << never_sent << " voucher(s) never sent\n";
  // Printed after the totals, which do not include these rows.
  _print_other_companies(out, _of_other_companies(vouchers, by_number, company));
}

}  // namespace tally_connector
