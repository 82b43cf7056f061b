#include "tally_sim/oversized_reply.h"

#include <algorithm>
#include <memory>
#include <optional>

namespace tally_sim {
namespace {

// Filler is made this many bytes of text at a time.
constexpr std::size_t PIECE = 64 * 1024;

constexpr std::string_view AUDIT_LIST =
    "<OLDAUDITENTRYIDS.LIST TYPE=\"Number\">\r\n <OLDAUDITENTRYIDS>-1</OLDAUDITENTRYIDS>\r\n"
    "</OLDAUDITENTRYIDS.LIST>\r\n";
constexpr std::string_view BLANK_LINE = "                                                              \r\n";

// Where the filler goes; nullopt when the reply has no such place.
std::optional<std::size_t> _insertion_point(const std::string& reply, const Fault& fault) {
  if (fault.type == Fault::Type::PaddedReply) {
    const std::size_t end = reply.rfind("</ENVELOPE>");
    return end == std::string::npos ? reply.size() : end;
  }
  std::size_t start = 0;
  if (!fault.voucher.empty()) {
    const std::size_t number = reply.find(">" + fault.voucher + "</VOUCHERNUMBER>");
    if (number == std::string::npos) return std::nullopt;
    start = reply.rfind("<VOUCHER ", number);
    if (start == std::string::npos) start = reply.rfind("<VOUCHER>", number);
  } else {
    start = std::min(reply.find("<VOUCHER "), reply.find("<VOUCHER>"));
  }
  if (start == std::string::npos) return std::nullopt;
  if (fault.ahead_of_number) {
    const std::size_t tag_end = reply.find('>', start);
    return tag_end == std::string::npos ? std::nullopt : std::optional(tag_end + 1);
  }
  const std::size_t end = reply.find("</VOUCHER>", start);
  return end == std::string::npos ? std::nullopt : std::optional(end);
}

}  // namespace

void write_oversized_reply(const RequestText& request, const std::string& reply, const Fault& fault,
                           std::function<bool()> stopping, std::function<void(std::size_t)> sent,
                           support::ServerResponse& response) {
  const std::optional<std::size_t> at = _insertion_point(reply, fault);
  write_reply(request, at ? reply.substr(0, *at) : reply, response);
  sent(response.body.size());
  if (!at) return;

  // The filler goes out in whole pieces, made once, so that what is sent
  // stays well-formed: at least `size_bytes` of it.
  std::string text;
  const std::string_view unit = fault.type == Fault::Type::PaddedReply ? BLANK_LINE : AUDIT_LIST;
  while (text.size() + unit.size() <= PIECE) text += unit;
  support::ServerResponse encoded;
  write_reply(request, text, encoded);
  auto piece = std::make_shared<const std::string>(std::move(encoded.body));
  support::ServerResponse tail;
  write_reply(request, reply.substr(*at), tail);
  auto rest = std::make_shared<std::string>(std::move(tail.body));
  const bool endless = fault.size_bytes == 0;
  auto left = std::make_shared<std::size_t>(fault.size_bytes);
  const std::size_t piece_text = text.size();
  response.body_stream = [=, stopping = std::move(stopping), sent = std::move(sent)]() -> std::string {
    if (stopping()) return {};
    std::string next;
    if (endless || *left > 0) {
      if (!endless) *left -= std::min(*left, piece_text);
      next = *piece;
    } else {
      next.swap(*rest);
    }
    sent(next.size());
    return next;
  };
}

}  // namespace tally_sim
