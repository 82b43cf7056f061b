// What a clerk reads of the platform's refusal: the message its error reply
// carries, not the JSON around it. The reply text itself stays for the log.
#pragma once

#include <string>
#include <string_view>

namespace tally_connector {

// The message text(s) of an error reply: {"detail": ...} (a text, or a list
// of {"msg"}/{"message"}), {"message": ...}, {"error": ...} (a text or an
// object with a message), {"errors": [{"message": ...}, ...]}; several joined
// by "; ". A reply that carries none of these is given back trimmed.
std::string refusal_message(std::string_view reply_text);

// "The platform refused the invoice: Invalid API key": the platform's
// answer to a transmission, its HTTP status said in words.
std::string refusal_words(long status, std::string_view reply_text);

}  // namespace tally_connector
