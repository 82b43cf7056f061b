// How TallyPrime's XML gateway takes requests and speaks, apart from what it
// answers: one request at a time in the order they came, and replies in the
// character set of the request.
//
// A request body in UTF-16 (FF FE and UTF-16LE) declared with
// "Content-Type: text/xml; charset=utf-16" is answered in UTF-16LE without a
// byte order mark, declared the same way. A UTF-8 request is answered in
// UTF-8 with every character outside ASCII written "?", as TallyPrime does,
// so that a client sending UTF-8 sees its names come back damaged. A UTF-16
// body without that declaration is not understood at all.
#pragma once

#include "support/http_server.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

namespace tally_sim {

// What TallyPrime answers to a request it cannot read.
inline constexpr const char* UNKNOWN_REQUEST_REPLY =
    "<RESPONSE>Unknown Request, cannot be processed</RESPONSE>";

struct RequestText {
  std::string text;        // the envelope as UTF-8
  bool utf16 = false;      // answered in UTF-16
  bool understood = true;  // false: a UTF-16 body without the charset header
};

// Reads a request's body as TallyPrime does.
RequestText read_request(const support::ServerRequest& request);

// The reply body and its Content-Type for a request read as `request`:
// UTF-16LE without byte order mark, or UTF-8 with "?" for every character
// outside ASCII.
void write_reply(const RequestText& request, const std::string& text, support::ServerResponse& response);

// UTF-8 text with every character outside ASCII replaced by "?".
std::string ascii_only(const std::string& text);

// Lets requests through one at a time, in the order they arrived.
class ArrivalOrder {
 public:
  // A request's turn: waits until every request that arrived before has
  // left (at once after open_all()), and leaves when destroyed.
  class Turn {
   public:
    explicit Turn(ArrivalOrder& order) : order_(order) { order_.enter(); }
    ~Turn() { order_.leave(); }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

   private:
    ArrivalOrder& order_;
  };

  void enter();
  void leave();
  // Nobody waits any more (the server is stopping); reset() restores order
  // once no request is inside.
  void open_all();
  void reset();

 private:
  std::mutex mutex_;
  std::condition_variable turn_;
  std::uint64_t next_ticket_ = 0;
  std::uint64_t serving_ = 0;
  bool open_ = false;
};

}  // namespace tally_sim
