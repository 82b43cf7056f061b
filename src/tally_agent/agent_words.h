// The agent's own sentences (the headline, the checklist, the key's state,
// why a voucher is held and what to do) in the language they are shown in.
// They are made, stored and logged in English; only where a clerk reads
// them are they put into Arabic, by matching each against one table of
// templates.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tally_agent {

// One sentence of the agent in English and in Arabic. "{name}" stands for
// a value carried over as it is (a customer, an amount, an invoice
// number), set apart from the Arabic around it so it reads in its own
// direction; a sentence that begins with one begins with a right-to-left
// mark. A value whose name ends in "words" is the agent's own words
// and is shown in the language in turn; one whose name ends in "tabs" names
// the window's tabs, joined by ", ".
struct AgentWords {
  const char* english;
  const char* arabic;
};

// Every template, in no particular order: the most specific one that
// matches a sentence wins.
const std::vector<AgentWords>& agent_words();

// `message` as shown in `language` ("ar"; anything else is English, the
// message as it is). A message joined from several with "; " is shown part
// by part; a part no template matches is shown as it is, never cut.
std::string shown_words(std::string_view message, std::string_view language);

// The language of a caller's Accept-Language header: "ar" when it prefers
// Arabic to English, else "en" (also without the header).
std::string asked_language(std::string_view accept_language);

// Unicode's first-strong isolate around `text`, so a name or an amount
// keeps its own direction inside an Arabic sentence.
std::string isolated(std::string_view text);

}  // namespace tally_agent
