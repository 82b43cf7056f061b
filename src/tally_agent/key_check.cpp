#include "tally_agent/key_check.h"

#include "support/json_text.h"
#include "tally_agent/clock.h"
#include "tally_agent/watcher.h"
#include "tally_connector/refusal_message.h"

#include <algorithm>
#include <functional>
#include <iostream>

namespace tally_agent {

namespace {

const char* _code(KeyState state) {
  switch (state) {
    case KeyState::not_set:
      return "not_set";
    case KeyState::not_checked:
      return "not_checked";
    case KeyState::accepted:
      return "accepted";
    case KeyState::refused:
      return "refused";
    case KeyState::unchecked:
      break;
  }
  return "unchecked";
}

}  // namespace

std::size_t key_digest(const std::string& key) {
  return std::hash<std::string>{}(key);
}

KeyCheck judge_key_reply(const tally_connector::ApiReply& reply, const std::string& key, double now) {
  KeyCheck check;
  check.http_status = reply.status;
  check.at = now;
  check.key_digest = key_digest(key);
  const std::string text = support::json_as_text(reply.body);
  switch (tally_connector::key_verdict(reply.status)) {
    case tally_connector::KeyVerdict::accepted:
      check.state = KeyState::accepted;
      break;
    case tally_connector::KeyVerdict::refused:
      check.state = KeyState::refused;
      check.reason = tally_connector::refusal_message(text);
      break;
    case tally_connector::KeyVerdict::unchecked:
      check.state = KeyState::unchecked;
      check.reason = reply.status == 0 ? "platform unreachable: " + tally_connector::_cut_text(text, 200)
                                       : tally_connector::_cut_text(
                                             tally_connector::refusal_words(reply.status, text), 200);
      break;
  }
  return check;
}

KeyCheck check_api_key(const std::string& api_base, const std::string& key, double now,
                       double timeout_seconds) {
  if (key.empty()) {
    KeyCheck none;
    none.state = KeyState::not_set;
    none.at = now;
    none.key_digest = key_digest(key);
    return none;
  }
  return judge_key_reply(tally_connector::ask_about_key(api_base, key, timeout_seconds).reply, key, now);
}

bool key_check_due(const KeyCheck& last, const std::string& key, double now) {
  if (!last.at || last.key_digest != key_digest(key)) return true;
  switch (last.state) {
    case KeyState::not_checked:
      return true;
    case KeyState::unchecked:
      return now - *last.at >= KEY_UNCHECKED_RETRY_SECONDS;
    case KeyState::refused:
      return now - *last.at >= KEY_REFUSED_RETRY_SECONDS;
    default:
      return false;
  }
}

bool key_known_refused(const KeyCheck& last, const std::string& key) {
  return last.state == KeyState::refused && last.at && last.key_digest == key_digest(key);
}

std::string key_words(const KeyCheck& check) {
  switch (check.state) {
    case KeyState::not_set:
      return "No API key - enter it in Settings";
    case KeyState::not_checked:
      return "API key stored, not checked yet";
    case KeyState::accepted:
      return "API key accepted";
    case KeyState::refused:
      return "API key refused by the platform (HTTP " + std::to_string(check.http_status) +
             (check.reason.empty() ? "" : ": " + check.reason) + ") - check it in Settings";
    case KeyState::unchecked:
      break;
  }
  return "API key stored, could not be checked: " + check.reason;
}

nlohmann::ordered_json key_check_json(const KeyCheck& check) {
  return {
      {"state", _code(check.state)},
      {"words", key_words(check)},
      {"http_status", check.http_status},
      {"checked_at", check.at ? nlohmann::ordered_json(utc_timestamp(*check.at)) : nlohmann::ordered_json()}};
}

void check_key_when_due(Watcher& w) {
  const std::string key = w.pipeline.api_key();
  const double now = w.clock.now();
  {
    std::lock_guard lock(w._state_lock);
    if (!key_check_due(w.status.api_key, key, now)) return;
  }
  KeyCheck check = check_api_key(w.pipeline.api_base, key, now,
                                 std::min(KEY_CHECK_TIMEOUT_SECONDS, w.pipeline.platform_timeout));
  bool changed = false;
  {
    std::lock_guard lock(w._state_lock);
    // A transmission answered meanwhile is newer news about the same key.
    const KeyCheck& current = w.status.api_key;
    if (current.at && *current.at > now && current.key_digest == check.key_digest) return;
    changed = current.state != check.state || current.reason != check.reason;
    w.status.api_key = check;
  }
  // The log says when the verdict changes, never the key.
  if (changed && check.state != KeyState::not_set)
    std::cout << (check.state == KeyState::accepted ? "  " : "  ! ") << key_words(check) << std::endl;
}

void key_check_loop(Watcher& w) {
  for (;;) {
    check_key_when_due(w);
    w.clock.sleep(static_cast<double>(std::max<long long>(w.settings.poll_seconds, 1)));
  }
}

}  // namespace tally_agent
