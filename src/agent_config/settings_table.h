// Every setting the program reads, with its environment variable, its path
// in agent.yaml and its default. Each function resolves afresh; components
// read their settings once while they initialise.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace agent_config {

inline constexpr const char* DEFAULT_BIND_HOST = "127.0.0.1";
inline constexpr long long DEFAULT_BIND_PORT = 9123;
inline constexpr long long DEFAULT_POLL_SECONDS = 5;
inline constexpr long long DEFAULT_MAX_ATTEMPTS = 60;
// Between full reads the agent reads only the vouchers that changed; the
// full read is the daily check that nothing was missed.
inline constexpr long long DEFAULT_FULL_READ_MINUTES = 24 * 60;
inline constexpr const char* DEFAULT_TALLY_URL = "http://localhost:9000";
inline constexpr const char* DEFAULT_PLATFORM = "https://sandbox.qalvo.om";
inline constexpr const char* DEFAULT_COMPANY = "Qalvo Oman SPC";
inline const std::vector<std::string> DEFAULT_SEND_PREFIXES = {"ZRC-", "ZRS-"};
inline constexpr const char* DEFAULT_PAYMENT_MEANS = "credit_transfer";
inline constexpr const char* DEFAULT_PAYMENT_TERMS = "Net 30";
inline constexpr std::size_t PAYMENT_TEXT_LIMIT = 100;
// The languages of the window and the status page; "auto" follows the
// user's Windows display language.
inline const std::vector<std::string> UI_LANGUAGES = {"auto", "en", "ar"};
inline constexpr const char* DEFAULT_UI_LANGUAGE = "auto";

std::string bind_host();                   // AGENT_BIND_HOST, agent.bind_host
long long bind_port();                     // AGENT_BIND_PORT, agent.bind_port
long long poll_seconds();                  // QALVO_POLL_SECONDS, agent.poll_seconds
bool auto_send();                          // QALVO_AUTOSEND, agent.auto_send
std::vector<std::string> send_prefixes();  // QALVO_AUTOSEND_PREFIX, agent.invoice_prefixes
long long max_attempts();                  // QALVO_MAX_ATTEMPTS, agent.max_attempts
long long full_read_minutes();             // QALVO_FULL_READ_MINUTES, agent.full_read_minutes
std::string tally_url();                   // TALLY_URL, tally.url; trailing "/" removed
std::string platform_url();                // QALVO_PLATFORM, platform.base_url; trailing "/" removed
std::string company();                     // TALLY_COMPANY, tally.company; not trimmed
// What every invoice says of its payment. Trimmed; a value that is no
// plain one-line text of at most PAYMENT_TEXT_LIMIT characters adds the
// note "{path}: {value} {problem} - using {default}" and gives the default.
std::string payment_means();  // QALVO_PAYMENT_MEANS, invoice.payment_means
std::string payment_terms();  // QALVO_PAYMENT_TERMS, invoice.payment_terms

// Why a payment text cannot be used ("is empty", "is longer than 100
// characters", "holds a line break or a control character"); nullopt
// when it can. The settings form asks the same.
std::optional<std::string> payment_text_problem(std::string_view text);
// QALVO_UI_LANGUAGE, ui.language: one of UI_LANGUAGES, trimmed, in lower
// case; any other value adds the note "ui.language: {value} is not one of
// auto, en, ar - using auto" and gives "auto".
std::string ui_language_setting();
// The language the window and the status page use: "ar" or "en". "auto"
// gives "ar" when the user's interface language is Arabic, else "en".
std::string ui_language();

// TALLY_PERIOD_FROM / tally.period_from and TALLY_PERIOD_TO /
// tally.period_to: a fixed register period as YYYYMMDD. nullopt when not
// set; a value that is not a calendar date adds the note
// "{path}: {value} is not a date (YYYYMMDD) - using the default period"
// and gives nullopt.
std::optional<std::string> register_period_from();
std::optional<std::string> register_period_to();

}  // namespace agent_config
