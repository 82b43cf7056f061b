// The settings form's logic, without widgets: reading agent.yaml into the
// form, checking what the clerk typed, merging it into the file's tree and
// writing the file back. The Settings tab (settings_tab.cpp) only shows and
// collects.
#pragma once

#include "agent_config/yaml_value.h"
#include "agent_ui/ui_seams.h"

#include <QtGlobal>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace agent_ui {

// The Settings tab shows them in the clerk's language (Words::tr).
inline constexpr const char* KEY_STORED_NOTE = QT_TRANSLATE_NOOP("agent_ui", "An API key is stored.");
inline constexpr const char* NO_KEY_NOTE =
    QT_TRANSLATE_NOOP("agent_ui", "No API key stored yet – nothing can be sent until one is entered.");

// What the form shows and collects, as UTF-8 text.
struct SettingsFields {
  std::string company;
  std::string api_key;  // always empty when loaded: a stored key is never shown
  std::string prefixes;
  std::string poll;
  std::string tally_url;
  bool auto_send = false;
  std::string payment_means;  // invoice.payment_means
  std::string payment_terms;  // invoice.payment_terms
  // The platform's base URL the form saves as platform.base_url.
  std::string platform;
  // ui.language: one of agent_config::UI_LANGUAGES; "auto" when the file
  // has none (or one the program does not know).
  std::string language = "auto";
};

// The form as loaded from a file, with the note about the stored key.
struct SettingsView {
  SettingsFields fields;
  std::string note;
};

// The file the window edits: the settings file this process accepted at
// start-up, else the per-user default. The same throughout a process, so a
// file that the first save creates is the one edited afterwards; the form
// keeps the path it was built with.
std::filesystem::path settings_file();

// What reading the file found. `problem` is set when the file exists but
// cannot be used as settings (unreadable, not YAML, top level not a map);
// `document` is then an empty map. A missing file is no problem.
struct SettingsDocument {
  agent_config::YamlValue document = agent_config::YamlValue::make_map();
  std::optional<std::string> problem;
};
SettingsDocument read_settings_document(const std::filesystem::path& path);

// The document's top-level map; an empty map for a missing or unusable file.
agent_config::YamlValue _read_yaml(const std::filesystem::path& path);

// Writes the document owner-only (it may hold the key) through "<path>.tmp"
// and an atomic rename, creating the folders. nullopt on success, else the
// failure's message; the target is then unchanged.
std::optional<std::string> _write_yaml(const std::filesystem::path& path,
                                       const agent_config::YamlValue& document);

// The form for a document. Automatic sending is ticked exactly when the
// agent, reading the same file, would send automatically.
SettingsView settings_view(const agent_config::YamlValue& document);

// Whether the agent reads this agent.auto_send value (nullptr: absent) as on.
bool auto_send_on(const agent_config::YamlValue* value);

// The interval field as a whole number of seconds: decimal digits of any
// script, surrounding white space ignored, empty meaning 5. nullopt when it
// is not a whole number of at least 1.
std::optional<long long> parse_poll_seconds(std::string_view field);

// The prefix field as agent.invoice_prefixes: pieces between commas,
// trimmed, empty ones dropped, joined by "," without blanks.
std::string join_prefixes(std::string_view field);

// The platform's address as the form saves it: trimmed, every trailing "/"
// removed (as the agent reads it); the sandbox when empty.
std::string platform_address(std::string_view field);
// Whether an address is the sandbox (the test environment).
bool is_sandbox(std::string_view address);
// Why an address cannot be saved, or nullopt. The key travels with every
// call, so only https:// is taken, or plain http:// to this PC (a local
// test platform).
std::optional<std::string> platform_address_problem(std::string_view address);

// The TallyPrime company the connector reads: TALLY_COMPANY when set, else
// tally.company of the settings file at `path` as it is now, else the
// default.
std::string configured_company(const std::filesystem::path& path);

// A box the form shows instead of saving.
struct SaveRefusal {
  BoxKind kind = BoxKind::warning;
  std::string title;
  std::string text;
};

// The clerk's input checked: the first warning, or nullopt when it can be
// saved.
std::optional<SaveRefusal> check_settings(const SettingsFields& fields);

// Sets the form's values into the document (a map whose sections platform,
// tally and agent are maps). Keys already there keep their places; new ones
// are appended. A typed key is protected when the facility allows it,
// otherwise stored as plaintext for the next load to protect.
void merge_settings(agent_config::YamlValue& document, const SettingsFields& fields, long long poll_seconds);

// "Save settings": checks the input, reads the file afresh, merges and
// writes. nullopt when saved; otherwise the box to show, and the file is
// untouched. A file that exists but cannot be read, or whose sections hold
// something other than settings, is never replaced.
std::optional<SaveRefusal> save_settings(const std::filesystem::path& path, const SettingsFields& fields);

}  // namespace agent_ui
