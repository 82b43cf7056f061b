// Whether the platform takes an API key, asked with the cheapest
// authenticated call there is: the window asks when a key is saved, the
// agent when it starts and while the answer is not a yes. Each caller
// decides on which thread it waits.
#pragma once

#include "tally_connector/platform_client.h"

#include <string>

namespace tally_connector {

enum class KeyVerdict {
  accepted,   // the platform answered a call made with it
  refused,    // 401 or 403
  unchecked,  // no answer, or one that says nothing about the key
};

// The call that asks: one transaction, the least the platform can list.
inline constexpr const char* KEY_CHECK_PATH = "/transactions?limit=1";

// What an answer with HTTP `status` (0: none came) says about the key.
KeyVerdict key_verdict(long status);

struct KeyAnswer {
  KeyVerdict verdict = KeyVerdict::unchecked;
  ApiReply reply;  // never holds the key
};

// Asks the platform at `api_base` (with the API path) about `key`. Blocks
// for up to `timeout_seconds`.
KeyAnswer ask_about_key(const std::string& api_base, const std::string& key, double timeout_seconds);

}  // namespace tally_connector
