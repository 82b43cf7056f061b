/*
 * Resolves each setting through the layered getters and then applies the checks that belong to
 * that one setting. A value that fails its check leaves a note and gives way to the default, or to
 * no value at all for a register period. Nothing is cached here, so asking twice about a bad value
 * adds the same note twice. The private helpers hold the rules that two settings share: the two
 * URLs, the two payment texts and the two ends of the period.
 */
#include "agent_config/settings_table.h"

#include "agent_config/settings.h"
#include "platform/platform.h"
#include "support/text.h"

namespace agent_config {

namespace {

// Stops at the first other character from the end, so a slash followed by a blank stays.
std::string without_trailing_slashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

// The length and digit checks come first so that std::stoi cannot throw and a sign is refused:
// "+2026011" also has eight characters.
bool is_calendar_date(const std::string& text) {
  if (text.size() != 8) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  int year = std::stoi(text.substr(0, 4));
  int month = std::stoi(text.substr(4, 2));
  int day = std::stoi(text.substr(6, 2));
  // The month must be known to lie in 1 to 12 before it indexes DAYS below.
  if (year < 1 || month < 1 || month > 12 || day < 1) return false;
  static constexpr int DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // February has 29 days in 2028 and in 2000, but 28 in 1900, which divides by 100 and not by 400.
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return day <= DAYS[month - 1] + (month == 2 && leap ? 1 : 0);
}

// An absent or blank value gives nullopt without a note; a note is added when a value is present
// but is no date. The note shows the value as it was before trimming.
std::optional<std::string> register_period(const char* env_name, std::string_view path) {
  std::optional<YamlValue> value = get(env_name, path);
  if (!value) return std::nullopt;
  std::string date = support::trim(value->as_text());
  if (is_calendar_date(date)) return date;
  add_note(std::string(path) + ": " + detail::_shown(*value) +
           " is not a date (YYYYMMDD) - using the default period");
  return std::nullopt;
}

// The fallback is returned without passing the check, so each default must itself be a text that
// payment_text_problem accepts.
std::string payment_text(const char* env_name, std::string_view path, const char* fallback) {
  std::optional<YamlValue> value = get(env_name, path);
  if (!value) return fallback;
  const std::string text = support::trim(value->as_text());
  if (std::optional<std::string> problem = payment_text_problem(text)) {
    add_note(std::string(path) + ": " + detail::_shown(*value) + " " + *problem + " - using '" + fallback +
             "'");
    return fallback;
  }
  return text;
}

}  // namespace

std::optional<std::string> payment_text_problem(std::string_view text) {
  const std::string trimmed = support::trim(text);
  if (trimmed.empty()) return "is empty";
  // Read as unsigned char, because where char is signed the bytes of a non-ASCII UTF-8 character
  // are negative and would count as below 0x20.
  for (unsigned char c : trimmed)
    if (c < 0x20 || c == 0x7f) return "holds a line break or a control character";
  if (support::utf8_length(trimmed) > PAYMENT_TEXT_LIMIT)
    return "is longer than " + std::to_string(PAYMENT_TEXT_LIMIT) + " characters";
  return std::nullopt;
}

std::string payment_means() {
  return payment_text("QALVO_PAYMENT_MEANS", "invoice.payment_means", DEFAULT_PAYMENT_MEANS);
}

std::string payment_terms() {
  return payment_text("QALVO_PAYMENT_TERMS", "invoice.payment_terms", DEFAULT_PAYMENT_TERMS);
}

std::string bind_host() {
  return get_text("AGENT_BIND_HOST", "agent.bind_host", DEFAULT_BIND_HOST);
}

long long bind_port() {
  const long long port = get_int("AGENT_BIND_PORT", "agent.bind_port", DEFAULT_BIND_PORT);
  // Text that is no number arrives here as the default, which lies in the range, so it gets the
  // note from get_int and no second one.
  if (port >= 1 && port <= 65535) return port;
  // Cut to 16 bits it would name another port; the window, which asks this
  // same function, would look for the agent somewhere else.
  add_note("agent.bind_port: " + std::to_string(port) + " is not a port (1-65535) - using " +
           std::to_string(DEFAULT_BIND_PORT));
  return DEFAULT_BIND_PORT;
}

long long poll_seconds() {
  return get_int("QALVO_POLL_SECONDS", "agent.poll_seconds", DEFAULT_POLL_SECONDS);
}

bool auto_send() {
  return get_bool("QALVO_AUTOSEND", "agent.auto_send", false);
}

std::vector<std::string> send_prefixes() {
  return get_list("QALVO_AUTOSEND_PREFIX", "agent.invoice_prefixes", DEFAULT_SEND_PREFIXES);
}

long long max_attempts() {
  return get_int("QALVO_MAX_ATTEMPTS", "agent.max_attempts", DEFAULT_MAX_ATTEMPTS);
}

long long full_read_minutes() {
  return get_int("QALVO_FULL_READ_MINUTES", "agent.full_read_minutes", DEFAULT_FULL_READ_MINUTES);
}

std::string tally_url() {
  return without_trailing_slashes(get_text("TALLY_URL", "tally.url", DEFAULT_TALLY_URL));
}

std::string platform_url() {
  return without_trailing_slashes(get_text("QALVO_PLATFORM", "platform.base_url", DEFAULT_PLATFORM));
}

std::string company() {
  return get_text("TALLY_COMPANY", "tally.company", DEFAULT_COMPANY);
}

std::string ui_language_setting() {
  std::optional<YamlValue> value = get("QALVO_UI_LANGUAGE", "ui.language");
  if (!value) return DEFAULT_UI_LANGUAGE;
  const std::string language = support::to_lower(support::trim(value->as_text()));
  for (const std::string& known : UI_LANGUAGES)
    if (language == known) return language;
  add_note("ui.language: " + detail::_shown(*value) + " is not one of auto, en, ar - using auto");
  return DEFAULT_UI_LANGUAGE;
}

std::string ui_language() {
  // An unknown language arrives here as "auto" too, so the display language decides in that case
  // as well.
  const std::string setting = ui_language_setting();
  if (setting != "auto") return setting;
  return platform::user_interface_language() == "ar" ? "ar" : "en";
}

std::optional<std::string> register_period_from() {
  return register_period("TALLY_PERIOD_FROM", "tally.period_from");
}

std::optional<std::string> register_period_to() {
  return register_period("TALLY_PERIOD_TO", "tally.period_to");
}

}  // namespace agent_config
