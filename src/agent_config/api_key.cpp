#include "agent_config/api_key.h"

#include "agent_config/settings.h"
#include "agent_config/yaml_writer.h"
#include "platform/platform.h"
#include "support/text.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string_view>
#include <system_error>

namespace agent_config {

namespace fs = std::filesystem;

namespace {

const char* const DESCRIPTION = "Qalvo Tally Agent API key";
const char* const NO_FACILITY = "DPAPI is not available on this system";
const char* const DECRYPT_NOTE_TAIL =
    "). A DPAPI-protected key only opens for the Windows user that saved it - re-enter the key if this "
    "profile or machine changed.";

// Base64 is written here rather than taken from a crypto library: the
// Windows programs carry none, and the blob is all that needs it.
const char BASE64_ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64_encode(std::string_view bytes) {
  std::string out;
  out.reserve(4 * ((bytes.size() + 2) / 3));
  for (size_t i = 0; i < bytes.size(); i += 3) {
    size_t left = std::min<size_t>(3, bytes.size() - i);
    uint32_t group = 0;
    for (size_t k = 0; k < 3; ++k)
      group = group << 8 | (k < left ? static_cast<unsigned char>(bytes[i + k]) : 0u);
    for (size_t k = 0; k < 4; ++k) out += k <= left ? BASE64_ALPHABET[group >> (18 - 6 * k) & 0x3f] : '=';
  }
  return out;
}

bool in_alphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Lenient about what lies around the data (line breaks, blanks, stray
// characters are skipped; decoding stops at the padding that ends a group),
// strict about the data itself: a group cut short without its padding fails.
std::string base64_decode(std::string_view text) {
  std::string data;
  size_t group = 0;  // data characters in the current group of four
  size_t pads = 0;
  bool ended = false;
  for (char c : text) {
    if (c == '=') {
      if (group >= 2 && group + ++pads >= 4) {
        ended = true;
        break;
      }
      continue;
    }
    if (!in_alphabet(c)) continue;
    data += c;
    group = (group + 1) % 4;
    pads = 0;
  }
  if (!ended && group == 1)
    throw KeyDecryptError("Invalid base64-encoded string: number of data characters (" +
                          std::to_string(data.size()) + ") cannot be 1 more than a multiple of 4");
  if (!ended && group != 0) throw KeyDecryptError("Incorrect padding");

  // `data` holds alphabet characters only: every group of four makes three
  // bytes, a last group of two or three makes one or two.
  std::string out;
  out.reserve(data.size() / 4 * 3 + 2);
  uint32_t bits = 0;
  int bit_count = 0;
  for (char c : data) {
    bits = bits << 6 | static_cast<uint32_t>(std::strchr(BASE64_ALPHABET, c) - BASE64_ALPHABET);
    bit_count += 6;
    if (bit_count >= 8) {
      bit_count -= 8;
      out += static_cast<char>(bits >> bit_count & 0xff);
    }
  }
  return out;
}

// A text value that holds something; other types never count as a key.
const std::string* text_of(const YamlValue* value) {
  return value && value->is_text() ? &value->text : nullptr;
}

bool has_stored_key(const YamlValue& platform_map) {
  const std::string* enc = text_of(platform_map.find("api_key_enc"));
  return enc && !support::is_blank(*enc);
}

// The watcher and every bridge request read the key; a blob that does not
// open would otherwise add the same note again each time.
void add_note_once(const std::string& note) {
  static std::mutex once_lock;
  std::lock_guard lock(once_lock);
  std::vector<std::string> current = notes();
  if (std::find(current.begin(), current.end(), note) == current.end()) add_note(note);
}

void save_failed(const fs::path& path, const std::string& error) {
  add_note("could not rewrite " + platform::path_to_utf8(path) + " (" + error + ")");
}

}  // namespace

std::string api_key() {
  std::string from_env = support::trim(platform::environment_variable("QALVO_API_KEY").value_or(""));
  if (!from_env.empty()) return from_env;

  const YamlValue* platform_map = _dig("platform");
  if (!platform_map || !platform_map->is_map()) return {};
  if (has_stored_key(*platform_map)) {
    try {
      return support::trim(_unprotect(platform_map->find("api_key_enc")->text));
    } catch (const KeyDecryptError& e) {
      add_note_once(std::string("stored API key could not be decrypted (") + e.what() + DECRYPT_NOTE_TAIL);
      return {};
    }
  }
  const std::string* plaintext = text_of(platform_map->find("api_key"));
  return plaintext ? support::trim(*plaintext) : std::string();
}

bool _dpapi_available() {
  return platform::data_protection() != nullptr;
}

std::optional<std::string> _protect(const std::string& plaintext) {
  const platform::DataProtection* facility = platform::data_protection();
  std::string error = NO_FACILITY;
  if (facility) {
    error.clear();
    if (std::optional<std::string> blob = facility->protect(support::trim(plaintext), DESCRIPTION, &error))
      return base64_encode(*blob);
    if (error.empty()) error = "CryptProtectData failed";
  }
  add_note("could not DPAPI-encrypt the API key (" + error + ")");
  return std::nullopt;
}

std::string _unprotect(const std::string& text) {
  std::string blob = base64_decode(text);
  const platform::DataProtection* facility = platform::data_protection();
  if (!facility) throw KeyDecryptError(NO_FACILITY);
  std::string error;
  std::optional<std::string> bytes = facility->unprotect(blob, &error);
  if (!bytes) throw KeyDecryptError(error.empty() ? "CryptUnprotectData failed" : error);
  if (!support::is_valid_utf8(*bytes)) throw KeyDecryptError("the decrypted key is not valid UTF-8");
  return std::move(*bytes);
}

bool _save_config() {
  std::optional<fs::path> path = config_path();
  if (!path) return false;
  std::error_code ec;
  fs::path parent = path->parent_path();
  if (!parent.empty() && !fs::is_directory(parent, ec)) {
    fs::create_directories(parent, ec);
    if (ec) {
      save_failed(*path, ec.message());
      return false;
    }
  }
  std::string text;
  try {
    text = write_yaml(detail::_mutable_tree());
  } catch (const std::exception& e) {
    save_failed(*path, e.what());
    return false;
  }
  fs::path temporary = *path;
  temporary += ".tmp";
  std::string error;
  // Owner-only: the file holds the API key.
  if (!platform::write_owner_only_file(temporary, text, &error) ||
      !platform::atomic_replace(temporary, *path, &error)) {
    save_failed(*path, error);
    return false;
  }
  return true;
}

void _maybe_protect_key() {
  YamlValue* platform_map = detail::_mutable_tree().find("platform");
  if (!platform_map || !platform_map->is_map()) return;
  const std::string* plaintext = text_of(platform_map->find("api_key"));
  std::string key = plaintext ? support::trim(*plaintext) : std::string();
  if (key.empty() || has_stored_key(*platform_map)) return;
  if (!_dpapi_available()) {
    add_note(std::string(NO_FACILITY) + " - the API key stays in plaintext in agent.yaml");
    return;
  }
  std::optional<std::string> protected_key = _protect(key);
  if (!protected_key) return;

  // An existing (empty) api_key_enc keeps its place; a new one goes last.
  if (YamlValue* enc = platform_map->find("api_key_enc"))
    *enc = YamlValue::make_text(std::move(*protected_key));
  else
    platform_map->entries.emplace_back(YamlValue::make_text("api_key_enc"),
                                       YamlValue::make_text(std::move(*protected_key)));
  std::erase_if(platform_map->entries,
                [](const auto& entry) { return entry.first.is_text() && entry.first.text == "api_key"; });
  if (_save_config()) add_note("API key encrypted with DPAPI and plaintext removed from agent.yaml");
}

}  // namespace agent_config
