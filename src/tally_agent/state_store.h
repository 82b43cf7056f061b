// Where the agent's state lives: a SQLite database (agent_state.db) beside
// the settings. A decision writes only what it changed, in one transaction,
// so its cost does not grow with the years of vouchers the state holds, and
// a crash leaves either the decision or nothing. Entries, holds and the
// other members are kept as the JSON they are in memory.
#pragma once

#include "tally_agent/agent_state.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tally_agent {

class SqliteDatabase;

// A state database written by a newer version of the agent: not read, and
// not written over.
struct NewerStateVersion : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class StateStore {
 public:
  // Opens the database, making it (owner-only) when there is none. Throws
  // SqliteError when it cannot be opened or is damaged, NewerStateVersion.
  explicit StateStore(const std::filesystem::path& path);
  ~StateStore();
  StateStore(const StateStore&) = delete;
  StateStore& operator=(const StateStore&) = delete;

  AgentState load();
  // Writes what changed in `state` since its last save, all or nothing,
  // and marks it saved. The failure's description, or nullopt when saved;
  // after a failure the changes are still to be written.
  std::optional<std::string> save(AgentState& state);
  // The newest `limit` decisions kept, newest first. Throws SqliteError.
  std::vector<ordered_json> history(std::size_t limit);

 private:
  std::unique_ptr<SqliteDatabase> db_;
};

struct OpenedState {
  AgentState state;
  std::unique_ptr<StateStore> store;  // none when the database cannot be opened or made
  // What was moved aside, for the clerk: a damaged database, an unreadable
  // state file of an earlier version.
  std::vector<std::string> notes;
  // Why there is no store; the agent transmits nothing until there is one.
  std::optional<std::string> error;
};

// The JSON state file versions before the database kept: "agent_state.json"
// beside "agent_state.db".
std::filesystem::path earlier_state_file(const std::filesystem::path& database);

// Opens the state database at `path` and reads it.
//
// A database that cannot be opened or is damaged is tried again a few times
// (a virus scanner may hold it at logon) and then moved aside as
// "agent_state.db.bad-{UTC stamp}" (with its write-ahead log), never
// overwritten unseen; the state starts afresh and the note says where it
// went. One written by a newer version is left alone and not used.
//
// The state file of an earlier version, when there is one, is imported:
// its entries and holds that the database lacks are added (a successful
// send also replaces an entry that is not one), in one transaction, and
// the file is renamed "agent_state.json.imported". `now` and `sleep` come
// from the caller's clock.
OpenedState open_state(const std::filesystem::path& path, const std::function<double()>& now,
                       const std::function<void(double)>& sleep);

// The state document as the database holds it, read without writing
// anything; nullopt when it cannot be read. For the command line and tests.
std::optional<ordered_json> read_state_document(const std::filesystem::path& path);

}  // namespace tally_agent
