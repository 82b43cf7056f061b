/*
 * Makes one GET with the key and reduces the reply's status to a verdict, handing back both.
 */
#include "tally_connector/api_key_check.h"

namespace tally_connector {

KeyVerdict key_verdict(long status) {
  // Integer division takes in 200 to 299; 0, 404 and 500 fall through to unchecked.
  if (status / 100 == 2) return KeyVerdict::accepted;
  if (status == 401 || status == 403) return KeyVerdict::refused;
  return KeyVerdict::unchecked;
}

KeyAnswer ask_about_key(const std::string& api_base, const std::string& key, double timeout_seconds) {
  ApiReply reply = api(api_base, KEY_CHECK_PATH, key, "GET", std::nullopt, false, timeout_seconds);
  return {key_verdict(reply.status), std::move(reply)};
}

}  // namespace tally_connector
