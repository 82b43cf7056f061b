/*
 * Settles transmissions whose outcome is unknown by looking for their vouchers in the platform's
 * transaction list. Held entries are copied under the state lock, the list is fetched with the
 * lock released, judge compares the two without touching the watcher, and _record takes the lock's
 * protection again to write the verdict. Because the state can change in between, _record checks
 * the entry afresh. settlement_loop does this periodically for all held entries,
 * look_before_sending_again at once for a single one.
 */
#include "tally_agent/settlement.h"

#include "support/json_text.h"
#include "tally_connector/platform_client.h"
#include "tally_connector/transaction_list.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace tally_agent {

using tally_connector::transaction_instant;

namespace {

using Held = std::vector<std::pair<std::string, ordered_json>>;

// The interrupted entries no transmission is under way for. With the lock held.
Held _held(const Watcher& w) {
  Held held;
  auto seen = w.state.document().find("seen");
  if (seen == w.state.document().end() || !seen->is_object()) return held;
  for (const auto& [key, entry] : seen->items())
    if (is_interrupted(entry) && !w.in_flight.count(key)) held.emplace_back(key, entry);
  return held;
}

// Must be called without the state lock, since the request can last as long as platform_timeout.
// No key, a status other than 200 and a body that is not an object all give nullopt, so callers
// treat them alike as "cannot tell".
std::optional<tally_connector::ApiReply> _transaction_list(const Watcher& w) {
  const std::string key = w.pipeline.api_key();
  if (key.empty()) return std::nullopt;
  tally_connector::ApiReply reply =
      tally_connector::api(w.pipeline.api_base, tally_connector::TRANSACTIONS_PATH, key, "GET", std::nullopt,
                           false, w.pipeline.platform_timeout);
  if (reply.status != 200 || !reply.body.is_object()) return std::nullopt;
  return reply;
}

// Records a lookup's verdict on the stored entry; whether it changed. With
// the lock held.
bool _record(Watcher& w, const std::string& key, const Lookup& lookup, double now) {
  const ordered_json* stored = w.state.find(key);
  // Sent again or settled meanwhile: that record stands.
  if (stored == nullptr || !is_interrupted(*stored) || w.in_flight.count(key)) return false;
  if (lookup.verdict == Verdict::found) {
    ordered_json entry = *stored;
    entry["ok"] = true;
    entry["transaction_id"] = lookup.transaction_id;
    // Entries without the outcome mark are recognised by their error text, so the text has to go
    // as well as the mark, or a confirmed entry could still be held.
    entry["error"] = "";
    entry["note"] = CONFIRMED_NOTE;
    for (const char* gone : {"retry_at", OUTCOME_FIELD, NOT_FOUND_FIELD}) entry.erase(gone);
    w.state.store(key, entry);
    ++w.status.sent;
    _note(w, std::move(entry));
    return true;
  }
  // An entry already marked missing is left alone, so it keeps the time of the first finding and
  // does not cause a save at every pass. A later list may still turn it into found.
  if (lookup.verdict == Verdict::missing && !shown_missing(*stored)) {
    ordered_json entry = *stored;
    entry[NOT_FOUND_FIELD] = utc_timestamp(now);
    entry["error"] = NOT_FOUND_TEXT;
    w.state.store(key, entry);
    _note(w, std::move(entry));
    return true;
  }
  return false;
}

}  // namespace

Lookup judge(const ordered_json& entry, const std::string& company, const ordered_json& page, double now) {
  const std::optional<double> sent_at =
      transaction_instant(ordered_json(support::json_text_member(entry, "at")));
  // Without the time of sending, neither an earlier transaction of the same voucher nor the page's
  // reach can be judged.
  if (!sent_at) return {};
  const std::string recorded_company = support::json_text_member(entry, "company");
  const tally_connector::VoucherIdentity voucher{recorded_company.empty() ? company : recorded_company,
                                                 support::json_text_member(entry, "type"),
                                                 support::json_text_member(entry, "voucher")};
  const ordered_json* transactions = tally_connector::transaction_list(page);
  if (transactions == nullptr) return {};

  Lookup found;
  std::optional<double> found_at, oldest, newest;
  // A transaction whose time cannot be read might be the one sought, so a single one rules out the
  // verdict missing, though not found.
  bool every_time_read = true;
  for (const ordered_json& transaction : *transactions) {
    if (!transaction.is_object()) continue;
    const ordered_json* created_at = support::json_member(transaction, "created_at");
    const std::optional<double> created = created_at ? transaction_instant(*created_at) : std::nullopt;
    if (!created) {
      every_time_read = false;
      continue;
    }
    // The page's span is measured over all readable transactions, before the voucher is compared,
    // because it tells how far the page reaches.
    if (!oldest || *created < *oldest) oldest = created;
    if (!newest || *created > *newest) newest = created;
    if (*created < *sent_at - CLOCK_SKEW_SECONDS || !tally_connector::names_voucher(transaction, voucher))
      continue;
    const std::optional<std::string> id = tally_connector::transaction_id_text(transaction);
    // Of several matches the latest wins; at equal times the first one listed stays.
    if (!id || (found_at && *created <= *found_at)) continue;
    found = {Verdict::found, *id};
    found_at = created;
  }
  if (found.verdict == Verdict::found) return found;
  // A page shows only a stretch of the list, in an order it does not say:
  // only one that reaches from before the transmission to well after it
  // can tell that the invoice is not there.
  const bool covers = every_time_read && oldest &&
                      *oldest<*sent_at - CLOCK_SKEW_SECONDS&& * newest> * sent_at + STORED_WITHIN_SECONDS;
  if (covers && now - *sent_at >= NOT_FOUND_AFTER_SECONDS) return {Verdict::missing, ""};
  return {};
}

void settle_interrupted(Watcher& w) {
  const double now = w.clock.now();
  // If the clock was set back, now lies before _settled_at and the wait is skipped; otherwise
  // settling could stall until the clock caught up.
  if (w._settled_at && now >= *w._settled_at && now - *w._settled_at < SETTLE_INTERVAL_SECONDS) return;
  Held held;
  {
    std::lock_guard lock(w._state_lock);
    if (w.stopping) return;
    held = _held(w);
  }
  // The look for held entries waits a minute too: the state may hold tens
  // of thousands.
  if (held.empty()) {
    w._settled_at = now;
    return;
  }
  const std::optional<tally_connector::ApiReply> list = _transaction_list(w);
  // A list that could not be read is asked again at the next turn.
  if (!list) return;
  w._settled_at = now;
  std::vector<std::pair<std::string, Lookup>> verdicts;
  for (const auto& [key, entry] : held)
    verdicts.emplace_back(key, judge(entry, w.pipeline.gateway.company, list->body, now));

  std::lock_guard lock(w._state_lock);
  bool changed = false;
  // _record stands on the left of the || so that it runs for every verdict; the other way round,
  // the first change would skip the rest.
  for (const auto& [key, lookup] : verdicts) changed = _record(w, key, lookup, now) || changed;
  if (changed) save_state(w);
}

void settlement_loop(Watcher& w) {
  for (;;) {
    settle_interrupted(w);
    // At least one second passes between turns, even with poll_seconds at 0, so the loop cannot
    // spin.
    w.clock.sleep(static_cast<double>(std::max<long long>(w.settings.poll_seconds, 1)));
  }
}

Verdict look_before_sending_again(Watcher& w, const std::string& key) {
  ordered_json entry;
  {
    std::lock_guard lock(w._state_lock);
    const ordered_json* stored = w.state.find(key);
    if (stored == nullptr || !is_interrupted(*stored)) return Verdict::undecided;
    entry = *stored;
  }
  const std::optional<tally_connector::ApiReply> list = _transaction_list(w);
  if (!list) return Verdict::undecided;
  const double now = w.clock.now();
  const Lookup lookup = judge(entry, w.pipeline.gateway.company, list->body, now);
  std::lock_guard lock(w._state_lock);
  if (_record(w, key, lookup, now)) save_state(w);
  // The verdict is returned even when _record changed nothing, for example for an entry already
  // marked missing.
  return lookup.verdict;
}

}  // namespace tally_agent
