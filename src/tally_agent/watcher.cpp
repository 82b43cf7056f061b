#include "tally_agent/watcher.h"

#include "agent_config/settings.h"
#include "platform/platform.h"
#include "support/json_text.h"
#include "support/text.h"
#include "tally_agent/company_check.h"
#include "tally_agent/decision_figures.h"
#include "tally_agent/held_list.h"
#include "tally_agent/invoice_identity.h"
#include "tally_agent/register_reader.h"
#include "tally_agent/retry_after.h"
#include "tally_connector/invoice_builder.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace tally_agent {

using support::is_set;
using tally_connector::Voucher;

namespace {

constexpr const char* STATE_WRITE_FAILED = "state write failed: ";
// The most of a refusing reply the log keeps.
constexpr std::size_t LOGGED_REPLY_LIMIT = 500;
constexpr const char* NO_LOCK_PROBLEM =
    "running without the single-instance lock (.agent.lock cannot be taken) - another agent may be running; "
    "nothing is sent until the lock is taken";

long long _attempts(const ordered_json* entry) {
  if (entry == nullptr) return 0;
  const ordered_json* attempts = support::json_member(*entry, "attempts");
  return attempts && attempts->is_number_integer() ? attempts->get<long long>() : 0;
}

bool _has_prefix(const AgentSettings& settings, const std::string& number) {
  for (const std::string& prefix : settings.send_prefixes)
    if (support::starts_with(number, prefix)) return true;
  return false;
}

// The prefixes pick the invoices to send; a credit or debit note is known
// by its voucher type, whatever its number.
bool _watched(const AgentSettings& settings, const Voucher& voucher) {
  return _has_prefix(settings, voucher.number) || tally_connector::is_note(voucher);
}

bool _transmitted_nothing(const std::string& stage) {
  return stage == "precheck" || stage == "validate" || stage == "read";
}

// Whether a stored entry that is not a successful send lets the voucher run
// this cycle. `changed`: its content differs from the entry's.
bool _due(const Watcher& watcher, const ordered_json& entry, const std::string& fingerprint, double now,
          bool& changed) {
  changed = false;
  // The platform may hold it: whatever the clerk changes, it waits for the
  // transaction list or an explicit send. A voucher detected while
  // automatic sending was off waits for the clerk's send.
  if (is_interrupted(entry) || is_set(support::json_member(entry, "detected_only"))) return false;
  const ordered_json* stored = support::json_member(entry, "fingerprint");
  changed = is_set(stored) && *stored != fingerprint;
  if (changed) return true;
  // Held by the checks before the clerk corrected a data file: decided
  // again, its attempts counted afresh.
  if (watcher._data_changed_at && _transmitted_nothing(support::json_text_member(entry, "stage"))) {
    const std::optional<double> at = utc_seconds(support::json_text_member(entry, "at"));
    if (at && *at <= *watcher._data_changed_at) {
      changed = true;
      return true;
    }
  }
  const ordered_json* retry_at = support::json_member(entry, "retry_at");
  if (!is_set(retry_at) || !retry_at->is_number() || now < retry_at->get<double>()) return false;
  // Checks and validations transmitted nothing, so they keep being looked
  // at (hourly) after their attempts are used up.
  return _attempts(&entry) < watcher.settings.max_attempts ||
         _transmitted_nothing(support::json_text_member(entry, "stage"));
}

// The voucher's date as YYYY-MM-DD when it lies after `today`: a post-dated
// voucher is no invoice yet. nullopt for today, the past and a date that is
// not eight digits.
std::optional<std::string> _dated_later(const Voucher& voucher, std::chrono::year_month_day today) {
  const std::string& date = voucher.date;
  if (date.size() != 8 || date.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  char today_text[16];
  std::snprintf(today_text, sizeof today_text, "%04d%02u%02u", static_cast<int>(today.year()),
                static_cast<unsigned>(today.month()), static_cast<unsigned>(today.day()));
  if (date <= today_text) return std::nullopt;
  return date.substr(0, 4) + "-" + date.substr(4, 2) + "-" + date.substr(6, 2);
}

std::chrono::year_month_day _local_today(const Watcher& w) {
  const auto instant =
      std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::duration<double>(w.clock.now())));
  return platform::local_date(instant);
}

// Why a sent voucher must be undone in the books: it was cancelled or made
// optional in TallyPrime after the platform took it.
std::string _withdrawn_text(const Voucher& voucher) {
  return voucher.number + (voucher.cancelled ? " was cancelled" : " was made optional") +
         " in TallyPrime after it was sent - issue a credit note for it";
}

// A sent voucher that is cancelled or optional now is marked once, so the
// held list asks for a credit note; restored in TallyPrime, the mark goes.
// With the lock held.
void _mark_withdrawn(Watcher& w, const std::string& key, const ordered_json& entry, const Voucher& voucher,
                     bool withdrawn) {
  const ordered_json* marked = support::json_member(entry, WITHDRAWN_FIELD);
  ordered_json changed = entry;
  if (!withdrawn) {
    if (marked == nullptr) return;
    changed.erase(WITHDRAWN_FIELD);
    w.state.store(key, std::move(changed));
    save_state(w);
    return;
  }
  const std::string text = _withdrawn_text(voucher);
  if (marked != nullptr && *marked == text) return;
  changed[WITHDRAWN_FIELD] = text;
  w.state.store(key, changed);
  save_state(w);
  _note(w, with_figures({{"voucher", voucher.number},
                         {"type", voucher.vtype},
                         {"at", utc_timestamp(w.clock.now())},
                         {"ok", false},
                         {"stage", "withdrawn"},
                         {"http_status", 0},
                         {"transaction_id", changed.contains("transaction_id") ? changed["transaction_id"]
                                                                               : ordered_json(nullptr)},
                         {"error", text}},
                        voucher, w.pipeline.items));
}

// A post-dated voucher waits for its date, held with the date it goes out
// on; not counted as a failure.
void _hold_dated(Watcher& w, const Voucher& voucher, const std::string& date, const std::string& at) {
  std::lock_guard lock(w._state_lock);
  const std::string key = _key(voucher);
  const ordered_json* stored = w.state.find(key);
  if (stored && (is_set(support::json_member(*stored, "ok")) || is_interrupted(*stored))) return;
  ordered_json entry = {{"voucher", voucher.number},
                        {"type", voucher.vtype},
                        {"at", at},
                        {"ok", false},
                        {"stage", "dated"},
                        {"http_status", 0},
                        {"transaction_id", nullptr},
                        {"error", "dated " + date + " - it will be sent on that day"},
                        {"attempts", 0},
                        {"fingerprint", _fingerprint(voucher)},
                        {"dated", date}};
  add_figures(entry, voucher, w.pipeline.items);
  w.state.store(key, entry);
  save_state(w);
  _note(w, std::move(entry));
}

// When the planned retry of a failed result falls due, or nullopt for a
// final result.
std::optional<double> _retry_at(const Watcher& watcher, const ordered_json& entry, const SendOutcome& outcome,
                                long long attempts, double now) {
  using tally_connector::Transmission;
  if (is_set(support::json_member(entry, "ok"))) return std::nullopt;
  const bool attempts_left = attempts < watcher.settings.max_attempts;
  // Nothing reached the platform: trying again cannot issue the number
  // twice, so once the attempts are used up it is tried hourly.
  if (_transmitted_nothing(support::json_text_member(entry, "stage")))
    return now + (attempts_left ? RETRY_AFTER_SECONDS : RESTING_RETRY_SECONDS);
  if (outcome.meaning == Transmission::try_later)
    return now + (attempts_left ? retry_delay(outcome.retry_after, now) : RESTING_RETRY_SECONDS);
  if (outcome.meaning == Transmission::outcome_unknown || !attempts_left) return std::nullopt;
  // A refusal of the key: it may be corrected in the settings.
  const ordered_json* status = support::json_member(entry, "http_status");
  const long long code = status && status->is_number_integer() ? status->get<long long>() : -1;
  if (code == 401 || code == 403) return now + RETRY_AFTER_SECONDS;
  return std::nullopt;
}

// A voucher whose invoice number is taken is held under its own hold,
// which stays (across restarts too) until the voucher is renumbered or the
// clerk dismisses it. With the lock held.
void _hold_number(Watcher& w, const Voucher& voucher, const std::string& why, const std::string& at) {
  const std::string id = hold_id(voucher);
  const ordered_json* existing = w.state.find_hold(id);
  if (existing != nullptr && support::json_text_member(*existing, "error") == why) return;
  const bool dismissed = existing != nullptr && is_set(support::json_member(*existing, "dismissed"));
  ordered_json hold = {{"voucher", voucher.number},
                       {"type", voucher.vtype},
                       {"date", voucher.date},
                       {"at", at},
                       {"ok", false},
                       {"stage", NUMBER_USED_STAGE},
                       {"http_status", 0},
                       {"transaction_id", nullptr},
                       {"error", why}};
  add_figures(hold, voucher, w.pipeline.items);
  if (dismissed) hold["dismissed"] = true;
  w.state.store_hold(id, hold);
  save_state(w);
  if (!dismissed) _note(w, std::move(hold));
}

// Holds whose voucher is no longer in the register (renumbered, deleted,
// cancelled) have nothing left to say. With the lock held.
void _drop_holds_except(Watcher& w, const std::set<std::string>& still_held) {
  std::vector<std::string> gone;
  for (const auto& [id, hold] : w.state.holds().items())
    if (!still_held.count(id)) gone.push_back(id);
  for (const std::string& id : gone) w.state.erase_hold(id);
  if (!gone.empty()) save_state(w);
}

// A sent voucher edited in TallyPrime afterwards: the platform keeps what
// was sent, so the clerk is told once per new content, and the row goes
// when the voucher is put back as it was sent or the clerk dismisses it.
// With the lock held.
void _mark_changed(Watcher& w, const std::string& key, const ordered_json& entry, const Voucher& voucher,
                   const std::string& fingerprint, const std::string& at) {
  const ordered_json* stored = support::json_member(entry, "fingerprint");
  ordered_json changed = entry;
  if (!is_set(stored) || *stored == fingerprint) {
    // The date of a send made before dates were kept, from its voucher.
    const bool learn_date = is_set(stored) && !entry.contains("date");
    if (learn_date) changed["date"] = voucher.date;
    const bool unchanged = changed.erase(CHANGED_FIELD) > 0;
    if (!learn_date && !unchanged) return;
    w.state.store(key, std::move(changed));
    save_state(w);
    return;
  }
  const ordered_json* warned = support::json_member(entry, "duplicate_number_warned");
  if (warned != nullptr && *warned == fingerprint) return;
  const std::string text = changed_after_sending_text(voucher, entry);
  changed["duplicate_number_warned"] = fingerprint;
  changed[CHANGED_FIELD] = text;
  w.state.store(key, changed);
  save_state(w);
  _note(w, with_figures({{"voucher", voucher.number},
                         {"type", voucher.vtype},
                         {"at", at},
                         {"ok", false},
                         {"stage", CHANGED_STAGE},
                         {"http_status", 0},
                         {"transaction_id", changed.contains("transaction_id") ? changed["transaction_id"]
                                                                               : ordered_json(nullptr)},
                         {"error", text}},
                        voucher, w.pipeline.items));
}

// The entry of a voucher detected while automatic sending was off.
ordered_json _detected_entry(const Voucher& voucher, const std::string& at) {
  return {{"detected_only", true},
          {"voucher", voucher.number},
          {"type", voucher.vtype},
          {"date", voucher.date},
          {"at", at},
          {"stage", "detected"},
          {"error", DETECTED_TEXT}};
}

// Versions before this one recorded a detected voucher as a bare mark; the
// held list needs its number, type and date. With the lock held.
void _complete_detected(Watcher& w, const std::string& key, const ordered_json& entry, const Voucher& voucher,
                        const std::string& at) {
  if (!is_set(support::json_member(entry, "detected_only")) || entry.contains("voucher")) return;
  w.state.store(key, _detected_entry(voucher, at));
  save_state(w);
}

// A sent invoice of the period read whose number the register no longer
// shows (deleted, renumbered, no sale any more) asks for a credit note;
// one that comes back is marked no more. Sends made before the voucher's
// date was kept cannot be placed in a period and are left alone. The entry
// as it must now be, or nullopt when it stays as it is.
std::optional<ordered_json> _gone_mark(const ordered_json& entry, bool gone,
                                       const std::pair<std::string, std::string>& period) {
  if (!is_set(support::json_member(entry, "ok"))) return std::nullopt;
  const std::string date = support::json_text_member(entry, "date");
  if (date.empty() || date < period.first || date > period.second) return std::nullopt;
  if (gone == (entry.contains(GONE_FIELD) || entry.contains(GONE_DISMISSED))) return std::nullopt;
  ordered_json changed = entry;
  if (gone) {
    changed[GONE_FIELD] = gone_text(support::json_text_member(entry, "voucher"));
  } else {
    changed.erase(GONE_FIELD);
    changed.erase(GONE_DISMISSED);
  }
  return changed;
}

// Stores the entries `_gone_mark` changed and notes those now gone. With
// the lock held.
void _store_gone_marks(Watcher& w, std::vector<std::pair<std::string, ordered_json>>& marked,
                       const std::string& at) {
  for (auto& [key, entry] : marked) {
    w.state.store(key, entry);
    if (!entry.contains(GONE_FIELD)) continue;
    _note(w, {{"voucher", entry["voucher"]},
              {"type", entry["type"]},
              {"at", at},
              {"ok", false},
              {"stage", GONE_STAGE},
              {"http_status", 0},
              {"transaction_id",
               entry.contains("transaction_id") ? entry["transaction_id"] : ordered_json(nullptr)},
              {"error", entry[GONE_FIELD]}});
  }
  if (!marked.empty()) save_state(w);
}

// Judges every send after a full read. A register with no voucher at all is
// more likely a reply that lost them than a company whose every voucher was
// deleted; one that can no longer be read is there all the same: its row
// says so. With the lock held.
void _mark_gone(Watcher& w, const std::vector<Voucher>& vouchers,
                const std::vector<tally_connector::UnreadableVoucher>& unreadable, const std::string& at) {
  if (vouchers.empty()) return;
  const auto period = tally_connector::register_period(w.pipeline.gateway);
  std::unordered_set<std::string> numbers;
  numbers.reserve(vouchers.size());
  for (const Voucher& voucher : vouchers) numbers.insert(voucher.number);
  for (const auto& bad : unreadable) numbers.insert(bad.number);
  std::vector<std::pair<std::string, ordered_json>> marked;
  for (const auto& [key, entry] : w.state.document().at("seen").items())
    if (auto changed = _gone_mark(entry, !numbers.count(support::json_text_member(entry, "voucher")), period))
      marked.emplace_back(key, std::move(*changed));
  _store_gone_marks(w, marked, at);
}

// Judges the sends of the numbers a read of what changed altered, added or
// took away, as _mark_gone does. With the lock held.
void _mark_gone_changed(Watcher& w, const std::vector<Voucher>& vouchers,
                        const std::set<std::string>& numbers,
                        const std::vector<tally_connector::UnreadableVoucher>& unreadable,
                        const std::string& at) {
  if (vouchers.empty()) return;
  const auto period = tally_connector::register_period(w.pipeline.gateway);
  std::vector<std::pair<std::string, ordered_json>> marked;
  for (const std::string& number : numbers) {
    const bool gone = !w._register_keys.has_number(number) &&
                      std::none_of(unreadable.begin(), unreadable.end(),
                                   [&](const auto& bad) { return bad.number == number; });
    for (const std::string& key : w.state.sent_keys(number))
      if (auto changed = _gone_mark(*w.state.find(key), gone, period))
        marked.emplace_back(key, std::move(*changed));
  }
  _store_gone_marks(w, marked, at);
}

// The vouchers a cycle decides over: all of them, or after a read of what
// changed those whose decision can have changed: of the keys the read
// altered, of the entries stored since the last cycle (the bridge's sends
// among them), of the entries the held list shows (retries and dated
// vouchers come due) and of the holds. With the lock held.
std::vector<const Voucher*> _looked_at(Watcher& w, const std::vector<Voucher>& vouchers,
                                       const RegisterKeyChanges* changed) {
  std::set<std::string> touched = w.state.take_touched();
  std::vector<const Voucher*> looked_at;
  if (!changed) {
    looked_at.reserve(vouchers.size());
    for (const Voucher& voucher : vouchers) looked_at.push_back(&voucher);
    return looked_at;
  }
  std::set<std::string> keys = changed->keys;
  keys.merge(touched);
  for (std::string& key : w.state.listed_keys()) keys.insert(std::move(key));
  for (const auto& [id, hold] : w.state.holds().items())
    keys.insert(support::json_text_member(hold, "type") + "|" + support::json_text_member(hold, "voucher"));
  std::vector<std::size_t> positions;
  for (const std::string& key : keys) {
    const std::vector<std::size_t>& at = w._register_keys.positions(key);
    positions.insert(positions.end(), at.begin(), at.end());
  }
  std::sort(positions.begin(), positions.end());
  for (std::size_t position : positions) looked_at.push_back(&vouchers.at(position));
  return looked_at;
}

// The scan's verdict for the prefixed vouchers among `looked_at`, which
// holds, for each key it has, all of that key's vouchers in register order.
std::vector<const Voucher*> _scan(Watcher& w, const std::vector<const Voucher*>& looked_at) {
  std::vector<const Voucher*> fresh;
  std::unordered_map<std::string, std::string> met;  // key -> fingerprint of its first voucher this cycle
  std::set<std::string> still_held;                  // holds of vouchers this read still shows
  const double now = w.clock.now();
  const std::string at = utc_timestamp(now);
  const std::chrono::year_month_day today = _local_today(w);
  auto hold = [&](const Voucher& voucher, const std::string& why) {
    still_held.insert(hold_id(voucher));
    _hold_number(w, voucher, why, at);
  };
  for (const Voucher* looked : looked_at) {
    const Voucher& voucher = *looked;
    if (!_watched(w.settings, voucher)) continue;
    const std::string key = _key(voucher);
    // Stays valid: `store` replaces an entry in its place.
    const ordered_json* entry = w.state.find(key);
    if (entry != nullptr) _complete_detected(w, key, *entry, voucher, at);
    const bool sent = entry != nullptr && is_set(support::json_member(*entry, "ok"));
    const bool same = sent && is_same_voucher(*entry, voucher);
    // An optional or cancelled voucher is not (or no longer) one of the
    // books: never sent, and one already sent needs a credit note.
    const bool withdrawn = voucher.optional || voucher.cancelled;
    if (same) _mark_withdrawn(w, key, *entry, voucher, withdrawn);
    if (withdrawn) continue;
    const std::string fingerprint = _fingerprint(voucher);
    auto [first, is_first] = met.emplace(key, fingerprint);
    if (!is_first) {
      // A second voucher under the same type and number (manual numbering
      // allows it): one invoice number, so only the first ever runs. Old
      // twins recorded at the baseline stay as they were.
      if (entry == nullptr || !support::json_member(*entry, "baseline"))
        hold(voucher, sent ? number_used_text(voucher, *entry) : twin_text(voucher));
      continue;
    }
    if (same) {
      _mark_changed(w, key, *entry, voucher, fingerprint, at);
      continue;
    }
    if (sent) {
      // The number was sent for another voucher of this type (numbering
      // restarted with the year): never sent again under it.
      hold(voucher, number_used_text(voucher, *entry));
      continue;
    }

    bool changed = false;
    bool due = false;
    if (entry != nullptr && support::json_text_member(*entry, "stage") == "dated") {
      // Waiting for its date: due once the date has come, or when the clerk
      // changed it.
      const std::optional<std::string> later = _dated_later(voucher, today);
      changed = support::json_text_member(*entry, "dated") != later.value_or("");
      due = changed || !later;
    } else {
      due = entry == nullptr || _due(w, *entry, fingerprint, now, changed);
    }
    if (!due) continue;
    if (const ordered_json* taken = number_taken(w.state, voucher)) {
      hold(voucher, number_used_text(voucher, *taken));
      continue;
    }
    if (changed) {
      ordered_json restarted = *entry;
      restarted["attempts"] = 0;
      w.state.store(key, std::move(restarted));
    }
    fresh.push_back(&voucher);
  }
  _drop_holds_except(w, still_held);
  return fresh;
}

// While the state cannot be saved nothing is transmitted: a send that is
// not on disk would be sent again after a restart. Nor while another agent
// may be running beside this one.
bool _may_transmit(Watcher& w) {
  std::lock_guard lock(w._state_lock);
  return !w.save_error && w.lock_held;
}

// An agent that runs without the single-instance lock tries to take it at
// every cycle.
void _retake_lock(Watcher& w) {
  {
    std::lock_guard lock(w._state_lock);
    if (w.lock_held || !w.take_lock) return;
  }
  if (!w.take_lock()) return;
  // Whoever held the lock meanwhile may have sent and recorded vouchers:
  // nothing is decided from the state read before.
  load_state(w);
  std::lock_guard lock(w._state_lock);
  w.lock_held = true;
}

// With automatic sending off a new voucher is only recorded: it waits in
// the held list for the clerk's own "Send", also after sending is turned
// on.
void _record_detected(Watcher& w, const Voucher& voucher, const std::string& at) {
  std::lock_guard lock(w._state_lock);
  w.state.store(_key(voucher), _detected_entry(voucher, at));
  save_state(w);
  _note(w, with_figures({{"voucher", voucher.number},
                         {"type", voucher.vtype},
                         {"ok", true},
                         {"error", "detected \u2014 auto-send disabled (set QALVO_AUTOSEND=1)"},
                         {"at", at},
                         {"stage", "detected"}},
                        voucher, w.pipeline.items));
}

// Completes a pipeline result with its attempts, fingerprint and retry
// plan, stores it, saves, counts and notes it. With the lock held.
void _store_result(Watcher& w, const std::string& key, const std::string& fingerprint, SendOutcome outcome,
                   long long attempts) {
  const bool ok = is_set(support::json_member(outcome.entry, "ok"));
  const ordered_json* stored = w.state.find(key);
  if (!ok && stored && is_set(support::json_member(*stored, "ok")))
    return;  // a success is never replaced by a failure
  ordered_json entry = std::move(outcome.entry);
  entry["attempts"] = attempts;
  entry["fingerprint"] = fingerprint;
  // Held since its first failure, however often it was tried since; an
  // entry of an earlier version knows only its last try.
  if (!ok) {
    std::string since = support::json_text_member(entry, "at");
    if (stored && stored->is_object() && !is_set(support::json_member(*stored, "ok"))) {
      const std::string earlier = support::json_text_member(*stored, HELD_SINCE_FIELD);
      since = !earlier.empty() ? earlier : support::json_text_member(*stored, "at");
    }
    entry[HELD_SINCE_FIELD] = since;
  }
  if (auto retry_at = _retry_at(w, entry, outcome, attempts, w.clock.now())) {
    entry["retry_at"] = *retry_at;
    if (!w._next_retry || *retry_at < *w._next_retry) w._next_retry = *retry_at;
  }
  w.state.store(key, entry);
  save_state(w);
  ++(ok ? w.status.sent : w.status.failed);
  _note(w, std::move(entry));
}

// A prefixed voucher whose figures cannot be read is held with the reason
// and looked at again like a pre-check problem. With the lock held.
void _hold_unreadable(Watcher& w, const std::vector<tally_connector::UnreadableVoucher>& unreadable,
                      const std::string& at) {
  const double now = w.clock.now();
  for (const auto& bad : unreadable) {
    if (!_has_prefix(w.settings, bad.number)) continue;
    Voucher named;
    named.number = bad.number;
    named.vtype = bad.vtype;
    const std::string key = _key(named);
    const std::string fingerprint = "unreadable|" + bad.error;
    const ordered_json* entry = w.state.find(key);
    if (entry != nullptr && is_set(support::json_member(*entry, "ok"))) continue;
    bool changed = false;
    if (entry != nullptr && !_due(w, *entry, fingerprint, now, changed)) continue;
    const long long attempts = entry == nullptr || changed ? 1 : _attempts(entry) + 1;
    _store_result(w, key, fingerprint,
                  SendOutcome{{{"voucher", bad.number},
                               {"type", bad.vtype},
                               {"at", at},
                               {"ok", false},
                               {"stage", "read"},
                               {"http_status", 0},
                               {"transaction_id", nullptr},
                               {"error", bad.error}}},
                  attempts);
  }
}

// A version that looks at vouchers its predecessors never looked at finds
// those of the past among them: they are recorded, never sent, once, and
// the state says so with `set_done`. With the lock held.
void _baseline_unwatched(Watcher& w, const std::vector<Voucher>& vouchers,
                         const std::function<bool(const Voucher&)>& unwatched_before,
                         void (AgentState::*set_done)(), const std::string& what, const std::string& at) {
  std::size_t recorded = 0;
  for (const Voucher& voucher : vouchers) {
    if (!unwatched_before(voucher) || w.state.find(_key(voucher)) != nullptr) continue;
    w.state.store(_key(voucher), ordered_json{{"baseline", true}});
    ++recorded;
  }
  (w.state.*set_done)();
  save_state(w);
  if (recorded == 0) return;
  _note(w, {{"voucher", "baselined " + std::to_string(recorded) + " " + what},
            {"type", "-"},
            {"ok", true},
            {"at", at},
            {"stage", "baseline"}});
}

// The upgrades of the state: vouchers saved in accounting mode, and credit
// and debit notes whatever their number, are watched since versions that
// did not. With the lock held.
void _baseline_upgrades(Watcher& w, const std::vector<Voucher>& vouchers, const std::string& at) {
  if (!w.state.accounting_baselined())
    _baseline_unwatched(
        w, vouchers, [](const Voucher& v) { return v.lines.empty(); }, &AgentState::set_accounting_baselined,
        "voucher(s) saved in accounting mode before this version read them", at);
  if (!w.state.notes_baselined())
    _baseline_unwatched(
        w, vouchers,
        [&](const Voucher& v) { return tally_connector::is_note(v) && !_has_prefix(w.settings, v.number); },
        &AgentState::set_notes_baselined,
        "credit or debit note(s) without a send prefix, made before this version sent such notes", at);
}

// Whether the voucher's outcome is on record: false when the transmission
// was called off because the voucher was in flight or the state could not
// be saved.
bool _send_fresh(Watcher& w, const Voucher& voucher) {
  bool transmitted = false;
  std::optional<Refusal> refusal;
  std::string reason;
  auto transmit = [&](const ordered_json& partial, const ordered_json& envelope,
                      const std::string& api_key) -> std::optional<SendOutcome> {
    TransmitResult result = transmit_recorded(w, Sender::watcher, voucher, partial, envelope, api_key);
    transmitted = result.outcome.has_value();
    refusal = result.refusal;
    reason = std::move(result.reason);
    return std::move(result.outcome);
  };
  std::optional<SendOutcome> outcome = _send_one(w.pipeline, voucher, transmit);
  if (!outcome && refusal == Refusal::number_used) {
    // The portal sent another voucher under this number meanwhile.
    std::lock_guard lock(w._state_lock);
    _hold_number(w, voucher, reason, utc_timestamp(w.clock.now()));
    return true;
  }
  // Called off: settled when the record already says sent or held.
  if (!outcome) return refusal == Refusal::already_sent || refusal == Refusal::held;
  if (transmitted) return true;  // stored with the transmission

  const std::string key = _key(voucher);
  std::lock_guard lock(w._state_lock);
  // The bridge may have sent it meanwhile: a check that failed here must not
  // replace that record.
  const ordered_json* stored = w.state.find(key);
  if (stored && (is_set(support::json_member(*stored, "ok")) || is_interrupted(*stored))) return true;
  _store_result(w, key, _fingerprint(voucher), std::move(*outcome), _attempts(stored) + 1);
  return true;
}

// The earliest retry_at later than `after`. Only entries the held list may
// show wait for a retry.
std::optional<double> _earliest_retry_after(const AgentState& state, double after) {
  std::optional<double> earliest;
  for (const std::string& key : state.listed_keys()) {
    const ordered_json* entry = state.find(key);
    const ordered_json* retry_at =
        entry && entry->is_object() ? support::json_member(*entry, "retry_at") : nullptr;
    if (retry_at == nullptr || !retry_at->is_number()) continue;
    const double at = retry_at->get<double>();
    if (at > after && (!earliest || at < *earliest)) earliest = at;
  }
  return earliest;
}

// Whether this cycle reads the register in full (see poll_once).
bool _full_read_due(Watcher& w, const std::optional<std::string>& counter, double now, double max_age) {
  if (!w._read_at || !counter || counter != w._read_counter) return true;
  if (now - *w._read_at >= max_age || now < *w._read_at) return true;
  std::lock_guard lock(w._state_lock);
  return !w.state.baselined() || (w._next_retry && *w._next_retry <= now);
}

// The register as of `counter`: only what changed since the last read when
// that explains the counter, else a full read (see follow_register).
RegisterRead _register(Watcher& w, const std::optional<std::string>& counter, double now, double max_age) {
  {
    std::lock_guard lock(w._state_lock);
    w.register_read_since = now;
  }
  struct ReadDone {
    Watcher& w;
    ~ReadDone() {
      std::lock_guard lock(w._state_lock);
      w.register_read_since.reset();
    }
  } done{w};
  return follow_register(w.register_follower, w.register_cache, w.pipeline.gateway, counter, now, max_age);
}

}  // namespace

ordered_json watch_status_json(const WatchStatus& s) {
  auto optional_text = [](const std::optional<std::string>& text) {
    return text ? ordered_json(*text) : ordered_json(nullptr);
  };
  ordered_json recent = ordered_json::array();
  for (const ordered_json& entry : s.recent) recent.push_back(entry);
  return {{"running", s.running},
          {"auto_send", s.auto_send},
          {"poll_seconds", s.poll_seconds},
          {"prefix", s.prefix},
          {"last_poll", optional_text(s.last_poll)},
          {"last_error", optional_text(s.last_error)},
          {"company_loaded", s.company_loaded ? ordered_json(*s.company_loaded) : ordered_json(nullptr)},
          {"polls", s.polls},
          {"sent", s.sent},
          {"failed", s.failed},
          {"recent", std::move(recent)}};
}

Watcher::Watcher(AgentSettings settings_, SendPipeline pipeline_, Clock clock_)
    : settings(std::move(settings_)), pipeline(std::move(pipeline_)), clock(std::move(clock_)) {
  status.auto_send = settings.auto_send;
  status.poll_seconds = settings.poll_seconds;
  status.prefix = settings.send_prefix_label;
}

void _set_save_error(Watcher& w, std::string error) {
  w.status.last_error = STATE_WRITE_FAILED + error;
  w.save_error = std::move(error);
}

void load_state(Watcher& w) {
  OpenedState opened = open_state(w.settings.state_file, w.clock.now, w.clock.sleep);
  std::lock_guard lock(w._state_lock);
  w.state = std::move(opened.state);
  w.state_store = std::move(opened.store);
  w._decide_all = true;
  for (const std::string& note : opened.notes) {
    // A load note: the start-up banner, and with it the log, shows it.
    agent_config::add_note(note);
    _note(w, {{"voucher", platform::path_to_utf8(w.settings.state_file.filename())},
              {"type", "-"},
              {"ok", false},
              {"stage", "state"},
              {"error", note},
              {"at", utc_timestamp(w.clock.now())}});
  }
  if (opened.error) _set_save_error(w, *opened.error);
}

bool save_state(Watcher& w) {
  std::optional<std::string> error;
  std::error_code ec;
  if (w.state_store) {
    error = w.state_store->save(w.state);
  } else if (std::filesystem::exists(w.settings.state_file, ec)) {
    // There but not read: never written over with what it did not say.
    error = w.save_error.value_or("the state could not be read - restart the connector");
  } else {
    // Its folder could not be written at the start and can now: the new
    // database gets everything decided since.
    try {
      w.state_store = std::make_unique<StateStore>(w.settings.state_file);
      error = w.state_store->save(w.state);
    } catch (const std::exception& e) {
      error = e.what();
    }
  }
  if (error) {
    _set_save_error(w, *error);
    return false;
  }
  if (w.save_error) {
    w.save_error.reset();
    if (w.status.last_error && support::starts_with(*w.status.last_error, STATE_WRITE_FAILED))
      w.status.last_error.reset();
  }
  return true;
}

void _note(Watcher& w, ordered_json entry) {
  // The history is read by day: every decision says when it was made.
  if (!is_set(support::json_member(entry, "at"))) entry["at"] = utc_timestamp(w.clock.now());
  // A retry that ends as the last one did is the same news: it takes the
  // earlier row's place instead of adding one.
  if (!is_set(support::json_member(entry, "ok")) && !support::json_text_member(entry, "stage").empty()) {
    for (ordered_json& shown : w.status.recent) {
      if (is_set(support::json_member(shown, "ok"))) continue;
      bool same = true;
      for (const char* name : {"voucher", "type", "stage", "error"})
        same = same && support::json_text_member(shown, name) == support::json_text_member(entry, name);
      if (!same) continue;
      shown = std::move(entry);
      return;
    }
  }
  w.state.record(entry);
  // Kept at once: most decisions are noted after their entry was saved, and
  // the last one before a stop would otherwise never reach the history.
  if (w.state_store) save_state(w);
  w.status.recent.push_front(std::move(entry));
  while (w.status.recent.size() > RECENT_LIMIT) w.status.recent.pop_back();
}

void reread_data_files(Watcher& w) {
  std::optional<ordered_json> parties = reread_when_changed(w.parties_file);
  std::optional<ordered_json> items = reread_when_changed(w.items_file);
  if (!parties && !items) return;
  {
    std::unique_lock lock(w.data_lock);
    if (parties) w.pipeline.parties = tally_connector::PartyDirectory{std::move(*parties)};
    if (items) w.pipeline.items = tally_connector::ItemTable{std::move(*items)};
  }
  w._data_changed_at = w.clock.now();
  // The next cycle reads the register and decides over all of it.
  std::lock_guard lock(w._state_lock);
  w._read_counter.reset();
  w._read_at.reset();
  w._decide_all = true;
}

void poll_once(Watcher& w) {
  const double now = w.clock.now();
  const std::string started = utc_timestamp(now);
  {
    std::lock_guard lock(w._state_lock);
    ++w.status.polls;
    w.status.last_poll = started;
    // A state that could not be saved is saved again before anything else.
    if (w.save_error) save_state(w);
  }
  _retake_lock(w);

  const CompanyCheck check = check_company(w.pipeline.gateway);
  const bool loaded = check == CompanyCheck::loaded;
  {
    std::lock_guard lock(w._state_lock);
    w.status.company_loaded = loaded;
    w.status.tally_reachable = check != CompanyCheck::unreachable;
    if (check == CompanyCheck::unreachable) {
      w.status.last_error = "TallyPrime is not running or its gateway is off at " + w.pipeline.gateway.url;
      return;
    }
    if (!loaded) {
      w.status.last_error =
          "company '" + w.pipeline.gateway.company +
          "' is not loaded in TallyPrime \u2014 Alt+F3 -> Select Company. Nothing can be read "
          "until it is.";
      return;
    }
    if (w.save_error)
      w.status.last_error = STATE_WRITE_FAILED + *w.save_error;
    else if (!w.lock_held)
      w.status.last_error = NO_LOCK_PROBLEM;
    else
      w.status.last_error.reset();
  }

  reread_data_files(w);
  {
    std::lock_guard lock(w._state_lock);
    // What the clerk must mend in a data file, unless something above is worse.
    std::string problems;
    for (const WatchedDataFile* file : {&w.parties_file, &w.items_file})
      if (!file->problem.empty()) problems += (problems.empty() ? "" : "; ") + file->problem;
    if (!problems.empty() && !w.status.last_error) w.status.last_error = problems;
  }

  // The counter costs TallyPrime next to nothing; the register is an export
  // of the whole year.
  const double max_age = full_read_seconds(w.settings);
  std::optional<std::string> counter;
  if (max_age > 0) {
    counter = read_counter(w.pipeline.gateway);
    if (!_full_read_due(w, counter, now, max_age)) return;
  }
  // Until this cycle has ended well, the next one reads again.
  w._read_at.reset();
  w._read_counter.reset();
  const RegisterRead read = _register(w, counter, now, max_age);
  const std::vector<Voucher>& vouchers = *read.vouchers;
  const std::optional<RegisterKeyChanges> changed = w._register_keys.follow(read);

  std::vector<const Voucher*> fresh;
  {
    std::lock_guard lock(w._state_lock);
    if (!w.state.baselined()) {
      // The vouchers that existed before the connector first ran are
      // recorded, never sent.
      for (const Voucher& voucher : vouchers) w.state.store(_key(voucher), ordered_json{{"baseline", true}});
      for (const auto& bad : read.unreadable) {
        Voucher named;
        named.number = bad.number;
        named.vtype = bad.vtype;
        w.state.store(_key(named), ordered_json{{"baseline", true}});
      }
      w.state.set_baselined();
      w.state.set_accounting_baselined();
      w.state.set_notes_baselined();
      save_state(w);
      const size_t existing = vouchers.size() + read.unreadable.size();
      _note(w, {{"voucher", "baselined " + std::to_string(existing) + " existing voucher(s)"},
                {"type", "-"},
                {"ok", true},
                {"at", started},
                {"stage", "baseline"}});
    } else {
      _baseline_upgrades(w, vouchers, started);
      // After a cycle that did not end well, all over again.
      const RegisterKeyChanges* only = w._decide_all || !changed ? nullptr : &*changed;
      fresh = _scan(w, _looked_at(w, vouchers, only));
      _hold_unreadable(w, read.unreadable, started);
      if (only)
        _mark_gone_changed(w, vouchers, only->numbers, read.unreadable, started);
      else
        _mark_gone(w, vouchers, read.unreadable, started);
    }
    // Until this cycle has ended well, the next one decides over all.
    w._decide_all = true;
  }

  bool settled = true;
  const std::chrono::year_month_day today = _local_today(w);
  for (const Voucher* voucher : fresh) {
    if (!w.settings.auto_send) {
      _record_detected(w, *voucher, started);
    } else if (std::optional<std::string> later = _dated_later(*voucher, today)) {
      _hold_dated(w, *voucher, *later, started);
    } else if (_may_transmit(w)) {
      settled = _send_fresh(w, *voucher) && settled;
    } else {
      settled = false;
    }
  }

  std::lock_guard lock(w._state_lock);
  if (!settled || w.save_error) return;
  w._decide_all = false;
  w._read_at = read.read_at;
  w._read_counter = read.counter;
  // Retries due by now were looked at in this cycle.
  w._next_retry = _earliest_retry_after(w.state, now);
}

TransmitResult transmit_recorded(Watcher& w, Sender sender, const Voucher& voucher,
                                 const ordered_json& partial, const ordered_json& envelope,
                                 const std::string& api_key) {
  const std::string key = _key(voucher);
  const std::string fingerprint = _fingerprint(voucher);
  auto refused = [](Refusal why, ordered_json transaction_id = nullptr, std::string reason = {}) {
    TransmitResult result;
    result.refusal = why;
    result.transaction_id = std::move(transaction_id);
    result.reason = std::move(reason);
    return result;
  };
  // What identifies the invoice on record: its date, and the company named
  // to the platform, so the transaction list can confirm exactly this one.
  ordered_json sent_as = partial;
  if (!sent_as.contains("date")) sent_as["date"] = voucher.date;
  const ordered_json* metadata = support::json_member(envelope, "metadata");
  sent_as["company"] = metadata ? support::json_text_member(*metadata, "source_company") : std::string();
  std::optional<ordered_json> previous;
  long long attempts = 0;
  {
    std::lock_guard lock(w._state_lock);
    const ordered_json* stored = w.state.find(key);
    if (w.stopping) return refused(Refusal::stopping);
    if (w.in_flight.count(key)) return refused(Refusal::busy);
    if (stored && is_set(support::json_member(*stored, "ok")) && is_same_voucher(*stored, voucher)) {
      const ordered_json* id = support::json_member(*stored, "transaction_id");
      return refused(Refusal::already_sent, id ? *id : ordered_json(nullptr));
    }
    if (const ordered_json* taken = number_taken(w.state, voucher))
      return refused(Refusal::number_used, nullptr, number_used_text(voucher, *taken));
    if (sender == Sender::watcher && stored && is_interrupted(*stored)) return refused(Refusal::held);
    if (w.lock_held && w.lock_intact && !w.lock_intact()) {
      // The lock file was deleted or replaced under us: another agent may
      // hold the new one. Nothing goes out until the lock is taken again.
      w.lock_held = false;
    }
    if (!w.lock_held) return refused(Refusal::no_lock);
    if (w.save_error) return refused(Refusal::not_saved);
    if (stored) previous = *stored;
    attempts = _attempts(stored) + 1;
    ordered_json marker = sent_as;
    marker["ok"] = false;
    marker["stage"] = "send";
    marker["http_status"] = 0;
    marker["transaction_id"] = nullptr;
    marker["error"] = INTERRUPTED_TEXT;
    marker[OUTCOME_FIELD] = OUTCOME_UNKNOWN;
    marker["attempts"] = attempts;
    marker["fingerprint"] = fingerprint;
    w.state.store(key, std::move(marker));
    if (!save_state(w)) {
      w.state.restore(key, std::move(previous));
      return refused(Refusal::not_saved);
    }
    w.in_flight.insert(key);
  }

  if (w.stopping) {
    // Asked to stop while the marker was saved: nothing has gone out.
    std::lock_guard lock(w._state_lock);
    w.in_flight.erase(key);
    w.state.restore(key, std::move(previous));
    save_state(w);
    return refused(Refusal::stopping);
  }
  std::optional<SendOutcome> outcome;
  std::optional<tally_connector::ApiReply> reply;
  try {
    reply = tally_connector::api(w.pipeline.api_base, "/invoices", api_key, "POST", envelope, false,
                                 w.pipeline.platform_timeout);
    outcome = send_outcome(sent_as, *reply);
  } catch (...) {
    // The request may have gone out: the saved marker stays as the record.
    std::lock_guard lock(w._state_lock);
    w.in_flight.erase(key);
    throw;
  }
  // The reply as it came, for whoever looks into it; the clerk reads its
  // message in the entry.
  if (reply->status != 0 && reply->status / 100 != 2)
    std::cerr << "  ! the platform answered HTTP " << reply->status << " to voucher " << voucher.number
              << ": " << tally_connector::_cut_text(support::json_as_text(reply->body), LOGGED_REPLY_LIMIT)
              << std::endl;

  std::lock_guard lock(w._state_lock);
  w.in_flight.erase(key);
  // Every answer says something about the key: a refusal for it, or a
  // call it was good for.
  if (reply->status == 401 || reply->status == 403 || reply->status / 100 == 2)
    w.status.api_key = judge_key_reply(*reply, api_key, w.clock.now());
  using tally_connector::Transmission;
  if (sender == Sender::watcher || outcome->meaning == Transmission::accepted ||
      outcome->meaning == Transmission::outcome_unknown) {
    _store_result(w, key, fingerprint, *outcome, attempts);
  } else {
    w.state.restore(key, std::move(previous));
    save_state(w);
  }
  TransmitResult result;
  result.outcome = std::move(outcome);
  result.reply = std::move(reply);
  return result;
}

void request_stop(Watcher& w) {
  w.stopping = true;
}

bool hold_for_exit(Watcher& w, double patience) {
  request_stop(w);
  const double until = w.clock.now() + patience;
  for (;;) {
    // Never released: the process ends holding it.
    if (w._state_lock.try_lock()) return true;
    if (w.clock.now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void run_cycle(Watcher& w) {
  std::optional<std::string> failure;
  try {
    poll_once(w);
  } catch (const std::exception& e) {
    failure = support::decode_utf8_lossy(e.what());
  } catch (...) {
    failure = "unexpected failure";
  }
  if (!failure) return;
  std::lock_guard lock(w._state_lock);
  w.status.last_error = tally_connector::_cut_text(*failure, LOOP_ERROR_LIMIT);
}

void watcher_loop(Watcher& w) {
  {
    std::lock_guard lock(w._state_lock);
    w.status.running = true;
  }
  for (;;) {
    run_cycle(w);
    w.clock.sleep(static_cast<double>(w.settings.poll_seconds));
  }
}

WatchSnapshot snapshot(const Watcher& w) {
  std::lock_guard lock(w._state_lock);
  HeldList held = held_vouchers(w.state, HELD_ROWS_SHOWN);
  return {w.status, w.state.size(), std::move(held.rows), held.total};
}

}  // namespace tally_agent
