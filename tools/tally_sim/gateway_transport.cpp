#include "tally_sim/gateway_transport.h"

#include "support/text_decoder.h"

namespace tally_sim {

namespace {

// A body in UTF-16 begins with its byte order mark, or at least has the
// high byte of an ASCII character "<" as its second.
bool looks_utf16(const std::string& body) {
  return body.starts_with("\xFF\xFE") || body.starts_with("\xFE\xFF") ||
         (body.size() >= 2 && (body[0] == '\0' || body[1] == '\0'));
}

}  // namespace

RequestText read_request(const support::ServerRequest& request) {
  RequestText read;
  const support::TextForm declared = support::declared_text_form(request.header("Content-Type"));
  if (declared != support::TextForm::detect) {
    read.utf16 = true;
    read.text = support::decode_text_lossy(request.body, declared);
  } else if (looks_utf16(request.body)) {
    read.understood = false;
  } else {
    read.text = support::decode_text_lossy(request.body);
  }
  return read;
}

std::string ascii_only(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80)
      out += c;
    else if (byte >= 0xC0)
      out += '?';  // the lead byte of a character; its continuation bytes go
  }
  return out;
}

void write_reply(const RequestText& request, const std::string& text, support::ServerResponse& response) {
  if (request.utf16) {
    response.headers = {{"Content-Type", "text/xml; charset=utf-16"}};
    response.body = support::encode_utf16le(text);
  } else {
    response.headers = {{"Content-Type", "text/xml; charset=utf-8"}};
    response.body = ascii_only(text);
  }
}

void ArrivalOrder::enter() {
  std::unique_lock lock(mutex_);
  const std::uint64_t ticket = next_ticket_++;
  turn_.wait(lock, [&] { return open_ || serving_ == ticket; });
}

void ArrivalOrder::leave() {
  {
    std::lock_guard lock(mutex_);
    ++serving_;
  }
  turn_.notify_all();
}

void ArrivalOrder::open_all() {
  {
    std::lock_guard lock(mutex_);
    open_ = true;
  }
  turn_.notify_all();
}

void ArrivalOrder::reset() {
  std::lock_guard lock(mutex_);
  open_ = false;
  next_ticket_ = serving_ = 0;
}

}  // namespace tally_sim
