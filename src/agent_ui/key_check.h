// Whether the platform takes an API key: one cheap authenticated call
// (GET /transactions?limit=1) through the connector's platform client, so
// the clerk learns at once, not at the first invoice, that a key is wrong.
#pragma once

#include <string>

namespace agent_ui {

// How long the check waits for the platform.
inline constexpr double KEY_CHECK_TIMEOUT_SECONDS = 20;

struct KeyCheck {
  enum class Outcome { accepted, refused, unchecked };
  Outcome outcome = Outcome::unchecked;
  std::string text;  // the sentence the Settings tab shows; never holds the key
};

// Asks the platform at `base_url` (without the API path) with `key`.
// Blocks for up to `timeout_seconds`: call it off the window's thread.
KeyCheck check_api_key(const std::string& base_url, const std::string& key,
                       double timeout_seconds = KEY_CHECK_TIMEOUT_SECONDS);

}  // namespace agent_ui
