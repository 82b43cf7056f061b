// The voucher watcher: every POLL_SECONDS it checks that the company is open
// in TallyPrime, asks the company's change counter and, when something may
// have changed, reads the voucher register and decides, for each voucher
// whose number carries a configured prefix, whether it is new, corrected
// after a failure or due for a retry. Those it sends through the pipeline
// (or, with automatic sending off, only records as detected). Every decision
// is saved in agent_state.json before the next one, so no voucher is sent
// twice, also across crashes and restarts.
//
// The watcher thread is the only writer of the state, the status and the
// recent list, all under one lock that it never holds across a call to
// TallyPrime or the platform. Readers copy under the lock (snapshot) and
// format afterwards.
#pragma once

#include "tally_agent/agent_settings.h"
#include "tally_agent/agent_state.h"
#include "tally_agent/clock.h"
#include "tally_agent/data_files.h"
#include "tally_agent/key_check.h"
#include "tally_agent/register_keys.h"
#include "tally_agent/register_reader.h"
#include "tally_agent/send_pipeline.h"
#include "tally_agent/state_store.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>

namespace tally_agent {

using nlohmann::ordered_json;

inline constexpr std::size_t RECENT_LIMIT = 12;
inline constexpr std::size_t LOOP_ERROR_LIMIT = 300;

// What a voucher detected while automatic sending was off waits with.
inline constexpr const char* DETECTED_TEXT = "detected while automatic sending was off";

// The watcher's published progress; never saved.
struct WatchStatus {
  bool running = false;
  bool auto_send = false;
  long long poll_seconds = 0;
  std::string prefix;
  std::optional<std::string> last_poll;
  std::optional<std::string> last_error;
  std::optional<bool> company_loaded;
  long long polls = 0;
  long long sent = 0;
  long long failed = 0;
  std::deque<ordered_json> recent;  // newest first, at most RECENT_LIMIT
  // Not published as members of their own; they make the headline.
  std::optional<bool> tally_reachable;  // nullopt until the first company check
  KeyCheck api_key;                     // what the platform last said about the key
};

// The status as a JSON object, members in their published order.
ordered_json watch_status_json(const WatchStatus& status);

struct Watcher {
  Watcher(AgentSettings settings, SendPipeline pipeline, Clock clock);
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  const AgentSettings settings;
  SendPipeline pipeline;  // the watcher thread's own
  const Clock clock;

  // A stop was asked for: nothing is transmitted any more. Set without the
  // lock, so a stop never waits behind a save.
  std::atomic<bool> stopping = false;

  mutable std::mutex _state_lock;
  // Guarded by _state_lock:
  AgentState state;
  std::unique_ptr<StateStore> state_store;  // where `state` is saved; none while it cannot be opened
  WatchStatus status;
  std::optional<std::string> save_error;  // why the last save failed; nullopt when it succeeded
  std::set<std::string> in_flight;        // keys whose transmission is under way
  std::optional<double> _next_retry;      // the earliest retry_at after the last full read

  bool lock_held = true;  // false while the single-instance lock is not ours
  // Since when the watcher's own full register read is under way; nullopt
  // while none is. TallyPrime answers one request at a time meanwhile.
  std::optional<double> register_read_since;

  // The last register read, shared with the bridge; under its own lock.
  RegisterCache register_cache;
  // The watcher thread's own: the register it holds and up to which AlterID.
  RegisterFollower register_follower;
  // The watcher thread's own: where each key's vouchers are in that
  // register, and whether the next cycle decides over all of it (after a
  // cycle that did not end well, or a state read again) rather than over
  // what changed.
  RegisterKeys _register_keys;
  bool _decide_all = true;

  // The watcher thread's own: the counter and time of the last full read
  // whose cycle ended with every voucher decided and saved; nullopt before
  // the first and after a cycle that did not.
  std::optional<std::string> _read_counter;
  std::optional<double> _read_at;
  // Set while the single-instance lock is not ours: tries to take it; true
  // once it is. Called by the watcher thread at every cycle until then.
  std::function<bool()> take_lock;
  // Whether the lock held is still the lock file at its path (deleted or
  // replaced, a second agent can take a new one); none: always.
  std::function<bool()> lock_intact;

  // The customer's data files the pipeline's parties and items come from,
  // read again on the watcher thread when they change; the pipeline's
  // parties and items are replaced only under data_lock, which request
  // threads hold (shared) while they use them.
  WatchedDataFile parties_file;
  WatchedDataFile items_file;
  mutable std::shared_mutex data_lock;
  // The watcher thread's own: when a data file last changed to good
  // content; vouchers held by checks before it are looked at again.
  std::optional<double> _data_changed_at;

  // The settlement thread's own: when the transaction list was last asked
  // about interrupted transmissions.
  std::optional<double> _settled_at;
};

// Replaces the state with the database's content (importing an earlier
// version's file); a database that cannot be read is moved aside and
// noted. Before the watcher thread starts.
void load_state(Watcher& watcher);

// Saves what changed in the state; on failure records the reason in
// save_error and last_error and answers false. With the lock held.
bool save_state(Watcher& watcher);

// Puts a copy of the entry at the front of the recent list. With the lock
// held.
void _note(Watcher& watcher, ordered_json entry);

// Who transmits: the watcher for its fresh vouchers, or the bridge for a
// send the portal asked for.
enum class Sender { watcher, bridge };

// Why a transmission was not made.
enum class Refusal {
  busy,          // the voucher is being transmitted right now
  already_sent,  // a successful send is on record
  number_used,   // another invoice was sent under this number
  held,          // an interrupted transmission is on record (the watcher only)
  not_saved,     // the state cannot be saved, so the send could not be recorded
  stopping,      // the agent is stopping
  no_lock,       // the single-instance lock is not ours: another agent may send it too
};

struct TransmitResult {
  std::optional<SendOutcome> outcome;              // set when the transmission was made
  std::optional<tally_connector::ApiReply> reply;  // the platform's reply to it
  std::optional<Refusal> refusal;                  // set when it was not made
  ordered_json transaction_id;                     // already_sent: the stored transaction's id
  std::string reason;                              // number_used: what the clerk is told
};

// From now on nothing is transmitted: a transmission that has not begun is
// refused; one on the wire still records its outcome. Never waits.
void request_stop(Watcher& watcher);

// For the end of the process: stops transmissions and takes the state lock
// for good, so no save or record is under way when the process ends. Waits
// at most `patience` seconds for the lock; false when it did not get it.
bool hold_for_exit(Watcher& watcher, double patience);

// Every transmission to the platform's /invoices in the agent goes through
// here: the voucher is marked in flight and an "interrupted" entry is saved
// first, so a crash during the call leaves it held, never unrecorded; then
// the envelope is posted and the outcome stored. A successful send on
// record is never transmitted again nor replaced by anything but a newer
// success, and no other voucher goes out under its invoice number; an
// interrupted one is sent again only by the bridge (the clerk's explicit
// send). Nothing goes out while the lock file at its path is not the one
// this agent holds. The watcher stores every
// outcome with its retry plan. The bridge stores an accepted or unknown
// outcome the same way and otherwise puts back what was there before, so
// the watcher decides about that voucher as it would have. Takes the lock
// itself; never holds it across the call.
TransmitResult transmit_recorded(Watcher& watcher, Sender sender, const tally_connector::Voucher& voucher,
                                 const ordered_json& partial, const ordered_json& envelope,
                                 const std::string& api_key);

// Reads the data files again when they changed (see WatchedDataFile); a
// good new content replaces the pipeline's and has the next register read
// decide over every voucher. On the watcher thread, without the state lock.
void reread_data_files(Watcher& watcher);

// One cycle. Failures of the gateway reads and of the pipeline pass out.
// The register is read only when the counter cannot be read, holds no
// value or differs from the one of the last read; when the baseline is not
// done; when a stored retry has fallen due since; at the first cycle (and
// after one that did not end well); or when the last read is older than the
// safety interval. Otherwise the cycle found nothing new. A read is of the
// vouchers altered since the last one, merged into the register held, or a
// full one month by month (see follow_register).
void poll_once(Watcher& watcher);

// One cycle as the loop runs it: a failure that escapes lands in last_error.
void run_cycle(Watcher& watcher);

// Cycles for the life of the process: the first at once, then the pause
// after every cycle, failed or not.
[[noreturn]] void watcher_loop(Watcher& watcher);

// What readers show, copied under the lock.
struct WatchSnapshot {
  WatchStatus status;
  std::size_t tracked = 0;  // entries in `seen`
  ordered_json held;        // the first HELD_ROWS_SHOWN held_vouchers of the state
  std::size_t held_total = 0;
};
WatchSnapshot snapshot(const Watcher& watcher);

}  // namespace tally_agent
