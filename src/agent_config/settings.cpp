/*
 * Loads the first usable agent.yaml from a short list of places into one process-wide tree and
 * answers typed lookups from it. The typed getters go through get, which prefers a non-blank
 * environment variable to the tree, and then convert what they receive or give the caller's
 * fallback. A file that cannot be used or an integer that cannot be parsed leaves a note instead
 * of stopping the program. Only the notes are locked, so loading must be finished before other
 * threads look up settings.
 */
#include "agent_config/settings.h"

#include "agent_config/api_key.h"
#include "agent_config/data_dir.h"
#include "agent_config/yaml_reader.h"
#include "platform/platform.h"
#include "support/text.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>

namespace agent_config {

namespace fs = std::filesystem;

namespace {

struct State {
  // Written only while the process initialises, read freely afterwards.
  YamlValue tree = YamlValue::make_map();
  std::optional<fs::path> config;
  // The note lock: notes can still be added from any thread later on.
  std::mutex note_lock;
  std::vector<std::string> notes;
};

State& state() {
  static State instance;
  return instance;
}

std::string env_value(const char* name) {
  // A null name means the setting has no environment variable; unset and empty variables look
  // alike to callers.
  if (!name) return {};
  return platform::environment_variable(name).value_or("");
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::system_error(errno, std::generic_category());
  std::ostringstream content;
  // An empty file inserts nothing, which marks content as failed but not in, so the result is
  // empty text rather than an error.
  content << in.rdbuf();
  if (in.bad()) throw std::system_error(errno, std::generic_category());
  return content.str();
}

// Decodes one code point of valid UTF-8 at `i` and moves past it.
char32_t next_code_point(std::string_view s, size_t& i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  int length = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  // The mask keeps the payload bits of the lead byte. For the bytes C3 A9 the length is 2, C3
  // masked with 1F gives 3, and 3 shifted by 6 bits and joined with 29 gives E9.
  char32_t cp = length == 1 ? c : c & (0x7F >> length);
  for (int k = 1; k < length; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += static_cast<size_t>(length);
  return cp;
}

// Characters that repr() escapes because they cannot be seen: controls,
// separators other than the plain blank, and invisible format characters.
bool needs_escape(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0xA0) || cp == 0xAD || cp == 0x1680 || cp == 0x180E ||
         (cp >= 0x2000 && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202F) || (cp >= 0x205F && cp <= 0x2064) ||
         cp == 0x3000 || cp == 0xFEFF;
}

std::string python_repr(std::string_view raw) {
  std::string text = support::is_valid_utf8(raw) ? std::string(raw) : support::decode_utf8_lossy(raw);
  bool has_single = text.find('\'') != std::string::npos;
  bool has_double = text.find('"') != std::string::npos;
  // Prefers single quotes and switches to double ones only when that avoids escaping: it's is put
  // in double quotes, but text with both kinds stays in single quotes with its own single quotes
  // escaped.
  char quote = has_single && !has_double ? '"' : '\'';
  std::string out(1, quote);
  for (size_t i = 0; i < text.size();) {
    size_t start = i;
    char32_t cp = next_code_point(text, i);
    if (cp == '\\' || cp == static_cast<char32_t>(quote)) {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (needs_escape(cp)) {
      char esc[16];
      if (cp < 0x100)
        std::snprintf(esc, sizeof esc, "\\x%02x", static_cast<unsigned>(cp));
      else
        std::snprintf(esc, sizeof esc, "\\u%04x", static_cast<unsigned>(cp));
      out += esc;
    } else {
      out.append(text, start, i - start);
    }
  }
  return out + quote;
}

// An optional sign and ASCII digits, within the range of long long.
std::optional<long long> whole_number(std::string_view text) {
  bool negative = !text.empty() && text[0] == '-';
  // Removes one sign at most, so +-5 fails the digit check below. A plus is not put back later, as
  // from_chars does not accept it.
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  // Parsed with its sign so that the most negative value fits.
  std::string signed_digits = (negative ? "-" : "") + std::string(text);
  long long value = 0;
  auto [end, ec] = std::from_chars(signed_digits.data(), signed_digits.data() + signed_digits.size(), value);
  if (ec != std::errc() || end != signed_digits.data() + signed_digits.size()) return std::nullopt;
  return value;
}

}  // namespace

std::vector<fs::path> candidate_paths() {
  return detail::_candidate_paths(_app_dir());
}

fs::path default_config_path() {
  // The same per-user folder as the data directory of a packaged run.
  return platform::appdata_base() / "Qalvo" / "TallyAgent" / "agent.yaml";
}

const YamlValue& load(const std::optional<fs::path>& path) {
  if (path) return detail::_load_candidates({*path});
  return detail::_load_candidates(candidate_paths());
}

std::optional<fs::path> config_path() {
  return state().config;
}

std::vector<std::string> notes() {
  State& s = state();
  std::lock_guard lock(s.note_lock);
  return s.notes;
}

void add_note(std::string note) {
  State& s = state();
  std::lock_guard lock(s.note_lock);
  s.notes.push_back(std::move(note));
}

const YamlValue* _dig(std::string_view path) {
  const YamlValue* node = &state().tree;
  for (;;) {
    // For a path like tally.url the first round finds tally and the second url. Without a dot,
    // substr takes the whole rest and the loop ends.
    size_t dot = path.find('.');
    node = node->find(path.substr(0, dot));  // nullptr when node is not a map
    if (!node) return nullptr;
    if (dot == std::string_view::npos) break;
    path.remove_prefix(dot + 1);
  }
  return node->is_null() ? nullptr : node;
}

std::optional<YamlValue> get(const char* env_name, std::string_view path,
                             const std::optional<YamlValue>& fallback) {
  std::string env = env_value(env_name);
  // A blank variable does not hide the file's value. A non-blank one is passed on untrimmed and as
  // text, so the typed getters have to parse it.
  if (!support::is_blank(env)) return YamlValue::make_text(std::move(env));
  const YamlValue* value = _dig(path);
  if (!value || (value->is_text() && support::is_blank(value->text))) return fallback;
  return *value;
}

std::string get_text(const char* env_name, std::string_view path, std::string_view fallback) {
  std::optional<YamlValue> value = get(env_name, path);
  return value ? value->as_text() : std::string(fallback);
}

bool get_bool(const char* env_name, std::string_view path, bool fallback) {
  std::optional<YamlValue> value = get(env_name, path);
  if (!value) return fallback;
  if (value->kind == YamlValue::Kind::Bool) return value->boolean;
  std::string word = support::to_lower_ascii(support::trim(value->as_text()));
  // Any other word, a misspelt one included, means false and not the fallback.
  return word == "1" || word == "true" || word == "yes" || word == "on";
}

long long get_int(const char* env_name, std::string_view path, long long fallback) {
  std::optional<YamlValue> value = get(env_name, path);
  if (!value) return fallback;
  if (std::optional<long long> number = whole_number(support::trim(value->as_text()))) return *number;
  add_note(std::string(path) + ": " + detail::_shown(*value) + " is not a number - using " +
           std::to_string(fallback));
  return fallback;
}

std::vector<std::string> get_list(const char* env_name, std::string_view path,
                                  const std::vector<std::string>& fallback) {
  std::optional<YamlValue> value = get(env_name, path);
  if (!value) return fallback;
  std::vector<std::string> pieces;
  if (value->is_sequence()) {
    for (const YamlValue& item : value->items) pieces.push_back(item.as_text());
  } else {
    std::string text = value->as_text();
    size_t start = 0;
    for (;;) {
      size_t comma = text.find(',', start);
      // The text "a, b,,c" is cut into four pieces, one of them empty; the trimming below drops
      // that one and leaves a, b and c.
      pieces.push_back(text.substr(start, comma == std::string::npos ? comma : comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  std::vector<std::string> result;
  for (const std::string& piece : pieces) {
    std::string item = support::trim(piece);
    if (!item.empty()) result.push_back(std::move(item));
  }
  // A list without any item counts as unset, so an empty list cannot override the fallback.
  return result.empty() ? fallback : result;
}

fs::path _app_dir() {
  return run_layout().program_dir;
}

namespace detail {

std::string _shown(const YamlValue& value) {
  return value.is_text() ? python_repr(value.text) : value.as_text();
}

std::vector<fs::path> _candidate_paths(const fs::path& app_dir) {
  // The order is the priority: the variable's path, then the program's folder, then the per-user
  // folder.
  std::vector<fs::path> candidates;
  std::string explicit_path = support::trim(env_value("QALVO_AGENT_CONFIG"));
  if (!explicit_path.empty()) candidates.emplace_back(explicit_path);
  // An unknown program directory adds no candidate, rather than one in
  // whatever folder the process happens to run in.
  if (!app_dir.empty()) candidates.push_back(app_dir / "agent.yaml");
  candidates.push_back(default_config_path());
  return candidates;
}

const YamlValue& _load_candidates(const std::vector<fs::path>& candidates) {
  State& s = state();
  // Cleared first, so when no candidate is usable the lookups see an empty map and not the
  // previous file's values.
  s.tree = YamlValue::make_map();
  s.config.reset();
  for (const fs::path& candidate : candidates) {
    std::error_code ec;
    if (candidate.empty() || !fs::is_regular_file(candidate, ec)) continue;
    const std::string shown = candidate.string();
    YamlValue document;
    try {
      document = parse_yaml(read_text(candidate));
    } catch (const YamlError& e) {
      add_note(shown + ": could not be read (" + e.what() + ") - ignored");
      continue;
    } catch (const std::system_error& e) {
      add_note(shown + ": could not be read (" + e.code().message() + ") - ignored");
      continue;
    }
    // A null document counts as a configuration without settings: it ends the search, and later
    // candidates are not tried.
    if (document.is_null()) document = YamlValue::make_map();
    if (!document.is_map()) {
      add_note(shown + ": top level is not a mapping - ignored");
      continue;
    }
    // Tree and path are stored before _maybe_protect_key, which is handed neither. The first
    // usable file ends the search; files are not merged.
    s.tree = std::move(document);
    s.config = candidate;
    _maybe_protect_key();
    break;
  }
  return s.tree;
}

YamlValue& _mutable_tree() {
  return state().tree;
}

void _reset() {
  // The once flag in initialise is not reset, so after an earlier initialise the settings come
  // back only through load.
  State& s = state();
  s.tree = YamlValue::make_map();
  s.config.reset();
  std::lock_guard lock(s.note_lock);
  s.notes.clear();
}

}  // namespace detail

}  // namespace agent_config
