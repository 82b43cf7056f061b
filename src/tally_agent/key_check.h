// Whether the platform takes the API key: asked with the cheapest
// authenticated call there is when the agent starts (and again while the
// answer is not a yes), and told again by every transmission. The status
// window and the page say "API key accepted" only after the platform did.
#pragma once

#include "tally_connector/api_key_check.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string>

namespace tally_agent {

enum class KeyState {
  not_set,      // no key is stored
  not_checked,  // stored, the platform not asked yet
  accepted,     // the platform answered a call made with it
  refused,      // the platform answered 401 or 403
  unchecked,    // the platform could not be asked, or gave no answer about the key
};

struct KeyCheck {
  KeyState state = KeyState::not_checked;
  long http_status = 0;        // of the answer that decided it; 0 when none came
  std::string reason;          // refused: the platform's message; unchecked: why
  std::optional<double> at;    // when it was decided
  std::size_t key_digest = 0;  // which key it is about (never the key itself)
};

inline constexpr double KEY_CHECK_TIMEOUT_SECONDS = 20;
// How long after an answer that was not a yes the platform is asked again:
// it may have been away, or the key switched on in the portal since.
inline constexpr double KEY_UNCHECKED_RETRY_SECONDS = 60;
inline constexpr double KEY_REFUSED_RETRY_SECONDS = 300;

std::size_t key_digest(const std::string& key);

// What an answer made with the key says about it.
KeyCheck judge_key_reply(const tally_connector::ApiReply& reply, const std::string& key, double now);

// Asks the platform about the key; an empty key is not_set without a call.
KeyCheck check_api_key(const std::string& api_base, const std::string& key, double now,
                       double timeout_seconds = KEY_CHECK_TIMEOUT_SECONDS);

// Whether the platform should be asked (again) about `key` now.
bool key_check_due(const KeyCheck& last, const std::string& key, double now);

// Whether the key of the moment is the one the platform refused.
bool key_known_refused(const KeyCheck& last, const std::string& key);

// What the clerk reads: "API key accepted", "API key refused by the
// platform (HTTP 401: Invalid API key)", "API key not checked yet", "API key
// could not be checked: ...", "No API key".
std::string key_words(const KeyCheck& check);

// {"state", "words", "http_status", "checked_at"} for /watch and /status;
// state is "not_set", "not_checked", "accepted", "refused" or "unchecked".
nlohmann::ordered_json key_check_json(const KeyCheck& check);

struct Watcher;

// Asks when due and stores the answer in the watcher's status. Never holds
// the state lock across the call.
void check_key_when_due(Watcher& watcher);

// For the life of the process, on a thread of its own so neither the bridge
// nor the watcher's first cycle waits for the platform.
[[noreturn]] void key_check_loop(Watcher& watcher);

}  // namespace tally_agent
