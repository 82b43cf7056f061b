// The platform API key and how it is kept in agent.yaml.
//
// A plaintext key (platform.api_key) is protected on load with DPAPI, bound
// to the current Windows user, and stored as Base64 in platform.api_key_enc;
// the plaintext is removed and the file rewritten. The key itself is never
// kept in memory: each read opens the stored blob again. Nothing here ever
// logs the key or puts it into a note or an error text.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>

namespace agent_config {

// QALVO_API_KEY when not blank; else the key opened from api_key_enc (a
// failure adds the decryption note, once, and gives ""); else the plaintext
// api_key. Trimmed; "" when there is none. Safe from any thread.
std::string api_key();

// Whether the key protection facility can be used in this process.
bool _dpapi_available();

// The Base64 text to store in api_key_enc for the trimmed key, or nullopt
// after adding the note "could not DPAPI-encrypt the API key ({error})".
std::optional<std::string> _protect(const std::string& plaintext);

// Why a stored key could not be opened; what() never contains the key.
struct KeyDecryptError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The key stored in api_key_enc (untrimmed). Characters outside the Base64
// alphabet are skipped; wrong padding, a missing facility, a blob that does
// not open and a result that is not UTF-8 throw KeyDecryptError.
std::string _unprotect(const std::string& text);

// Writes the whole settings tree to the config path: "<path>.tmp" owner-only,
// then renamed over the file. False without a config path, or after adding
// the note "could not rewrite {path} ({error})".
bool _save_config();

// The key-protection step that loading runs on an accepted file.
void _maybe_protect_key();

}  // namespace agent_config
