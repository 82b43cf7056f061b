#include "tally_agent/settlement.h"

#include "support/json_text.h"
#include "tally_connector/platform_client.h"
#include "tally_connector/transaction_list.h"

#include <algorithm>
#include <vector>

namespace tally_agent {

using tally_connector::field_text;

namespace {

struct Held {
  std::string key;
  std::string number;
};

// Our timestamps and the platform's are UTC; their first 19 characters
// ("2026-06-01T09:15:00") compare as times.
std::string _instant(const std::string& timestamp) {
  return timestamp.substr(0, 19);
}

std::vector<Held> _held(const Watcher& w) {
  std::vector<Held> held;
  auto seen = w.state.document().find("seen");
  if (seen == w.state.document().end() || !seen->is_object()) return held;
  for (const auto& [key, entry] : seen->items()) {
    if (!is_interrupted(entry) || w.in_flight.count(key)) continue;
    held.push_back({key, field_text(entry, "voucher")});
  }
  return held;
}

// The oldest created_at of the list; empty when none is given.
std::string _oldest(const ordered_json& reply) {
  std::string oldest;
  if (const ordered_json* transactions = tally_connector::transaction_list(reply)) {
    for (const ordered_json& transaction : *transactions) {
      if (!transaction.is_object()) continue;
      const std::string at = _instant(field_text(transaction, "created_at"));
      if (!at.empty() && (oldest.empty() || at < oldest)) oldest = at;
    }
  }
  return oldest;
}

// The newest of a number's transactions.
const ordered_json& _newest(std::vector<const ordered_json*> transactions) {
  std::stable_sort(transactions.begin(), transactions.end(),
                   [](const ordered_json* a, const ordered_json* b) {
                     return field_text(*a, "created_at") > field_text(*b, "created_at");
                   });
  return *transactions.front();
}

}  // namespace

void settle_interrupted(Watcher& w) {
  const double now = w.clock.now();
  if (w._settled_at && now >= *w._settled_at && now - *w._settled_at < SETTLE_INTERVAL_SECONDS) return;
  // Also the look for held entries waits a minute: the state may hold tens
  // of thousands.
  w._settled_at = now;
  {
    std::lock_guard lock(w._state_lock);
    if (w.stopping || _held(w).empty()) return;
  }
  const std::string key = w.pipeline.api_key();
  if (key.empty()) return;
  const tally_connector::ApiReply reply =
      tally_connector::api(w.pipeline.api_base, tally_connector::TRANSACTIONS_PATH, key, "GET", std::nullopt,
                           false, w.pipeline.platform_timeout);
  if (reply.status != 200 || !reply.body.is_object()) return;
  const auto by_number = tally_connector::transactions_by_number(reply.body);
  const std::string oldest = _oldest(reply.body);
  const std::string not_found_before = _instant(utc_timestamp(now - NOT_FOUND_AFTER_SECONDS));

  std::lock_guard lock(w._state_lock);
  for (const Held& held : _held(w)) {
    ordered_json* stored = w.state.find(held.key);
    if (stored == nullptr) continue;
    auto found = by_number.find(held.number);
    if (found != by_number.end()) {
      ordered_json entry = *stored;
      entry["ok"] = true;
      entry["transaction_id"] = _newest(found->second).value("id", ordered_json(nullptr));
      entry["error"] = "";
      entry["note"] = CONFIRMED_NOTE;
      entry.erase("retry_at");
      w.state.store(held.key, entry);
      save_state(w);
      ++w.status.sent;
      _note(w, std::move(entry));
      continue;
    }
    // Not in the list: believed only when the list reaches back past the
    // transmission and the platform has had time to record it.
    const std::string at = _instant(field_text(*stored, "at"));
    if (at.empty() || oldest.empty() || !(oldest < at) || !(at <= not_found_before)) continue;
    if (field_text(*stored, "error") == NOT_FOUND_TEXT) continue;
    (*stored)["error"] = NOT_FOUND_TEXT;
    save_state(w);
    _note(w, *stored);
  }
}

}  // namespace tally_agent
