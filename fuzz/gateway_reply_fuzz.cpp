// The voucher-register reply reader, fed in random-size pieces as it arrives
// from the socket, against the same reply read as one text: decoding (as
// declared: UTF-8, or UTF-16 after its byte order mark or in the declared
// order), the control-character sanitiser, the XML stream and the voucher
// reader must give the same vouchers, or fail alike, however the reply is
// cut.
#include "fuzz_check.h"
#include "support/text_decoder.h"
#include "support/xml_tree.h"
#include "tally_connector/tally_gateway.h"
#include "tally_connector/voucher_register.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace {

using support::XmlElement;

void describe(const XmlElement& element, std::string& out) {
  out += '<' + element.tag;
  for (const auto& [name, value] : element.attributes) out += ' ' + name + "=\"" + value + '"';
  out += '>' + element.text;
  for (const auto& child : element.children) describe(*child, out);
  out += "</>";
}

// What a VOUCHER element gives: its tree and what the voucher reader makes
// of it.
std::string voucher_summary(const XmlElement& element) {
  std::string out;
  describe(element, out);
  tally_connector::VoucherDraft draft;
  try {
    if (tally_connector::read_voucher(element, draft)) {
      const tally_connector::Voucher& v = draft.voucher;
      out += " -> " + v.number + " lines " + std::to_string(v.lines.size()) + " entries " +
             std::to_string(draft.ledger_entries.size());
    } else {
      out += " -> skipped";
    }
  } catch (const tally_connector::VoucherDataError& e) {
    out += std::string(" -> data error: ") + e.what();
  }
  return out;
}

struct Outcome {
  std::vector<std::string> vouchers;
  std::string error;
};

Outcome read_whole(std::string_view reply, support::TextForm declared) {
  Outcome outcome;
  try {
    support::stream_xml_elements(
        tally_connector::sanitize(support::decode_text_lossy(std::string(reply), declared)), "VOUCHER",
        [&](const XmlElement& e) { outcome.vouchers.push_back(voucher_summary(e)); });
  } catch (const support::XmlParseError& e) {
    outcome.error = e.what();
  }
  return outcome;
}

Outcome read_in_pieces(std::string_view reply, support::TextForm declared, std::uint32_t seed) {
  Outcome outcome;
  tally_connector::ReplyStream stream(
      declared, {"VOUCHER"}, [&](const XmlElement& e) { outcome.vouchers.push_back(voucher_summary(e)); });
  while (!reply.empty()) {
    seed = seed * 1103515245u + 12345u;
    const std::size_t size = std::min<std::size_t>(reply.size(), 1 + (seed >> 16) % 64);
    stream.feed(reply.substr(0, size));
    reply.remove_prefix(size);
  }
  stream.finish();
  if (stream.parse_error()) outcome.error = *stream.parse_error();
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  const std::uint32_t seed =
      data[0] | data[1] << 8 | data[2] << 16 | static_cast<std::uint32_t>(data[3]) << 24;
  const std::string_view reply(reinterpret_cast<const char*>(data) + 4, size - 4);

  // The seed's top bits choose what the reply declares.
  const auto declared = static_cast<support::TextForm>((seed >> 30) % 3);
  const Outcome whole = read_whole(reply, declared);
  const Outcome pieces = read_in_pieces(reply, declared, seed);
  // Both fail or both succeed. Expat may word and place an error differently
  // where the bad token is cut between pieces, and the reader drops every
  // voucher of a reply that fails, so only a good reply's vouchers count.
  FUZZ_CHECK(whole.error.empty() == pieces.error.empty(),
             "whole: " + whole.error + "\npieces: " + pieces.error);
  if (whole.error.empty())
    FUZZ_CHECK(whole.vouchers == pieces.vouchers,
               "the vouchers differ between the whole reply and its pieces");
  return 0;
}
