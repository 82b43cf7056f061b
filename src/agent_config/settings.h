// Settings resolution: environment variable, then agent.yaml, then default.
//
// agent.yaml is found and read once per process; the tree and its path never
// change afterwards. Problems that do not stop the program become notes,
// which the agent prints in its start-up banner.
#pragma once

#include "agent_config/yaml_value.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace agent_config {

// Where agent.yaml is looked for, in order: QALVO_AGENT_CONFIG, the program
// directory, the per-user folder.
std::vector<std::filesystem::path> candidate_paths();

// %APPDATA%\Qalvo\TallyAgent\agent.yaml (home directory when APPDATA is
// unset or empty). The folder is not created.
std::filesystem::path default_config_path();

// Tries the candidates (or only `path` when given) and keeps the first file
// accepted as the settings tree. Replaces the tree and config path held so
// far; notes are appended.
const YamlValue& load(const std::optional<std::filesystem::path>& path = std::nullopt);

// The accepted file, or nullopt when none was accepted.
std::optional<std::filesystem::path> config_path();

// A copy of the load notes, in order. Safe from any thread.
std::vector<std::string> notes();
void add_note(std::string note);

// The raw value: the environment variable's text when it is not blank, else
// the YAML value at the dotted path unless absent or blank text, else the
// default. `env_name` may be nullptr for a setting without a variable.
std::optional<YamlValue> get(const char* env_name, std::string_view path,
                             const std::optional<YamlValue>& fallback = std::nullopt);

// `get` turned into text (YamlValue::as_text); the default when absent.
std::string get_text(const char* env_name, std::string_view path, std::string_view fallback);

// true for a YAML true, or text "1", "true", "yes", "on" in any case.
bool get_bool(const char* env_name, std::string_view path, bool fallback = false);

// A whole number with an optional sign; anything else adds the note
// "{path}: {value} is not a number - using {default}" and gives the default.
long long get_int(const char* env_name, std::string_view path, long long fallback);

// A YAML sequence, or text split at ","; items trimmed, empty ones dropped.
// The default when nothing remains.
std::vector<std::string> get_list(const char* env_name, std::string_view path,
                                  const std::vector<std::string>& fallback);

// The value at a dotted path of the settings tree; nullptr when any part is
// missing, passes through a non-map, or the value is null.
const YamlValue* _dig(std::string_view path);

// The program directory: the executable's own directory in a packaged run
// (empty when it cannot be found), the source checkout in a development run.
std::filesystem::path _app_dir();

namespace detail {
// A value as a note shows it: text between quotes the way Python's repr()
// writes it ('abc', "it's", 'a\tb'), anything else in its plain rendering.
std::string _shown(const YamlValue& value);
// The candidate list for a given program directory (what candidate_paths
// uses with _app_dir()); an empty program directory adds no candidate.
std::vector<std::filesystem::path> _candidate_paths(const std::filesystem::path& app_dir);
// Loading from an explicit candidate list.
const YamlValue& _load_candidates(const std::vector<std::filesystem::path>& candidates);
// Forgets the tree, the config path and the notes. Tests only.
void _reset();
// The settings tree, writable: only for the key-protection step, which runs
// while the process initialises and replaces a plaintext key in place.
YamlValue& _mutable_tree();
}  // namespace detail

}  // namespace agent_config
