// The status page's own words, one table per language: English as the page
// has always said it, and Arabic. What the agent reports (the headline, the
// reasons a voucher is held, customer names) is data and is shown as it
// comes. "{}" in a text stands for the value put in its place.
#pragma once

#include <string>
#include <string_view>

namespace tally_agent {

struct PageWords {
  const char* lang;  // the html element's lang and dir
  const char* dir;
  // The state card.
  const char* refreshes_itself;
  const char* tally_busy;
  const char* needs_attention;  // before the watcher's message
  const char* company;
  const char* gateway;
  const char* platform;
  const char* api_key;
  const char* key_stored;
  const char* key_not_set;
  const char* checks_every;
  const char* seconds;  // "{} seconds"
  const char* prefixes_sent;
  const char* send_automatically;
  const char* yes;
  const char* no;
  const char* sent_this_session;
  const char* held_back;
  const char* tracked;
  const char* last_checked;
  const char* not_yet;
  const char* settings_file;
  const char* environment_defaults;
  // The held vouchers.
  const char* held_title;
  const char* held_heads;  // the header row's cells, HTML
  const char* nothing_held;
  const char* held_more;  // "{}" more
  const char* since;      // "since {}"
  const char* retried;
  const char* waits;
  const char* nothing_to_correct;
  const char* in_tally;
  const char* tab;  // "{} tab", the window's tab by its name
  const char* send_again;
  const char* send;
  const char* dismiss;
  // The questions and answers of the held rows' buttons, in JavaScript
  // string literals (single quotes escaped): "{}" is the invoice number.
  const char* ask_send_again;
  const char* ask_send;
  const char* not_sent;
  const char* sent_reply;
  const char* ask_dismiss;
  const char* not_dismissed;
  // Recent activity.
  const char* activity_title;
  const char* activity_heads;  // HTML
  const char* nothing_yet;
  // The words of each result, in the order of history_results().
  const char* results[14];
  // The stop card and the card of further things, HTML.
  const char* stop_card_before_log;
  const char* log_after;
  const char* edit_settings;
  const char* not_in_use;
  const char* uninstall_row;
  // The History card.
  const char* history_title;
  const char* day;
  const char* result;
  const char* search;
  const char* search_hint;
  const char* show;
  const char* download_csv;
  const char* print;
  const char* all_results;
  const char* browsing_hint;  // HTML
  const char* history_heads[9];
  const char* no_decisions;
  const char* newest;
  const char* older;  // HTML
  // The whole reply to a stop.
  const char* stopped_page;
  // The twelve months from January, as dates on the page name them;
  // null for the clock's own English names.
  const char* const* months;
};

// The words of "ar"; of "en" and of any other language, English.
const PageWords& page_words(std::string_view language);

// The words of the history result `code` in `language`; "" for a code that
// is none.
std::string result_words(std::string_view code, std::string_view language);

// A result's English words, as the state and the bridge's replies carry
// them, in `language`; words that are no result's stay as they are.
std::string shown_result(std::string_view english_words, std::string_view language);

// `text` with its "{}" replaced by `value`.
std::string with_value(std::string_view text, std::string_view value);

}  // namespace tally_agent
