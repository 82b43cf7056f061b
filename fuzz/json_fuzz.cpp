// The platform's replies as the connector reads them, and the three JSON text
// forms it writes: whatever a reply holds, reading it never fails, and every
// document the writers produce reads back as the same document.
#include "fuzz_check.h"
#include "support/json_text.h"
#include "support/text.h"
#include "tally_connector/platform_client.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

using support::ordered_json;

bool is_ascii(const std::string& text) {
  for (unsigned char ch : text)
    if (ch > 0x7F) return false;
  return true;
}

void check_round_trip(const ordered_json& value) {
  const std::string compact = support::json_compact_ascii(value);
  const std::string indented = support::json_indented_ascii(value);
  const std::string utf8 = support::json_indented_utf8(value);
  FUZZ_CHECK(is_ascii(compact) && is_ascii(indented), compact);
  for (const std::string* text : {&compact, &indented, &utf8}) {
    const ordered_json back = ordered_json::parse(*text, nullptr, false);
    FUZZ_CHECK(!back.is_discarded(), "the writer's text does not parse: " + *text);
    FUZZ_CHECK(back == value, "read back differently: " + *text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  const ordered_json reply = tally_connector::_maybe_json(body);
  // A body that is not JSON comes back as its (cut) text, which the writers
  // only keep as it is when it is UTF-8.
  if (!reply.is_string() || support::is_valid_utf8(reply.get_ref<const std::string&>())) check_round_trip(reply);
  return 0;
}
