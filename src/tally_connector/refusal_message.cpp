#include "tally_connector/refusal_message.h"

#include "support/json_read.h"
#include "support/json_text.h"
#include "support/text.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <vector>

namespace tally_connector {

using nlohmann::ordered_json;

namespace {

// The message of one element of a list: a text, or an object's
// "message", "msg" or "detail".
std::string _one(const ordered_json& value) {
  if (value.is_string()) return support::trim(value.get_ref<const std::string&>());
  if (!value.is_object()) return {};
  for (const char* name : {"message", "msg", "detail"}) {
    const ordered_json* member = support::json_member(value, name);
    if (member && member->is_string() && !support::trim(member->get_ref<const std::string&>()).empty())
      return support::trim(member->get_ref<const std::string&>());
  }
  return {};
}

std::string _joined(const ordered_json& value) {
  if (!value.is_array()) return _one(value);
  std::vector<std::string> messages;
  for (const ordered_json& element : value)
    if (std::string message = _one(element); !message.empty()) messages.push_back(std::move(message));
  return support::join(messages, "; ");
}

}  // namespace

std::string refusal_message(std::string_view reply_text) {
  const std::string trimmed = support::trim(std::string(reply_text));
  std::optional<ordered_json> parsed = support::try_read_json(trimmed);
  if (!parsed) return trimmed;
  if (parsed->is_string()) return support::trim(parsed->get_ref<const std::string&>());
  if (!parsed->is_object()) return trimmed;
  for (const char* name : {"detail", "message", "error", "errors"}) {
    const ordered_json* member = support::json_member(*parsed, name);
    if (member == nullptr) continue;
    if (std::string message = _joined(*member); !message.empty()) return message;
  }
  return trimmed;
}

std::string refusal_words(long status, std::string_view reply_text) {
  std::string what;
  if (status == 401 || status == 403)
    what = "The platform refused the invoice";
  else if (status == 408 || status == 429)
    what = "The platform is busy and asked to be tried later";
  else if (status == 503)
    what = "The platform is unavailable for now (HTTP 503)";
  else if (status >= 500)
    what = "The platform had a fault of its own (HTTP " + std::to_string(status) + ")";
  else if (status >= 400)
    what = "The platform refused the invoice";
  else
    what = "The platform answered HTTP " + std::to_string(status);
  const std::string message = refusal_message(reply_text);
  if (message.empty()) {
    // Some of the words name the status already; it is said once.
    const std::string code = "HTTP " + std::to_string(status);
    return support::contains(what, code) ? what : what + " (" + code + ")";
  }
  return what + ": " + message;
}

}  // namespace tally_connector
