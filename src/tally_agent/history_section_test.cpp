// The status page's History card as it is written: escaped rows, the
// filters kept, the pages linked, and no reload while the clerk browses.
#include "tally_agent/history_section.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tally_agent {
namespace {

using testing::HasSubstr;
using testing::Not;

TEST(HistorySection, KeepsTheFiltersEscapesTheRowsAndLinksTheNextPage) {
  DashboardData d;
  d.history_browsing = true;
  d.history_query.day = "2026-06-01";
  d.history_query.result = "sent";
  d.history_query.search = "al & co";
  d.history_results =
      ordered_json::array({{{"code", "sent"}, {"words", "Sent"}},
                           {{"code", "duplicate"}, {"words", "Not sent - duplicate number"}}});
  d.history = ordered_json::array({{{"time", "2026-06-01 13:15:00"},
                                    {"number", "ZRC-1"},
                                    {"customer", "<b>Al & Co</b>"},
                                    {"amount", "105.000"},
                                    {"result", "sent"},
                                    {"words", "Sent"}}});
  d.history_next = 41;
  const std::string page = render_dashboard(d);

  EXPECT_THAT(page, Not(HasSubstr("http-equiv=\"refresh\"")));
  EXPECT_THAT(page, HasSubstr("<input type=\"date\" name=\"day\" value=\"2026-06-01\">"));
  EXPECT_THAT(page, HasSubstr("<option value=\"sent\" selected>Sent</option>"));
  EXPECT_THAT(page, HasSubstr("name=\"q\" value=\"al &amp; co\""));
  EXPECT_THAT(page, HasSubstr("<bdi>&lt;b&gt;Al &amp; Co&lt;/b&gt;</bdi>"));
  EXPECT_THAT(page, HasSubstr("<td class=\"figure\"><bdi>105.000</bdi></td>"));
  EXPECT_THAT(
      page, HasSubstr("href=\"/?day=2026-06-01&amp;result=sent&amp;q=al%20%26%20co&amp;before=41#history\""));
  EXPECT_THAT(
      page,
      HasSubstr("href=\"/history.csv?day=2026-06-01&amp;result=sent&amp;q=al%20%26%20co&amp;lang=en\""));
  EXPECT_THAT(page, HasSubstr("onclick=\"window.print()\""));
}

TEST(HistorySection, TheLivePageRefreshesAndSaysWhyAHistoryIsMissing) {
  DashboardData d;
  d.history_error = "result must be one of: sent";
  const std::string page = render_dashboard(d);
  EXPECT_THAT(page, HasSubstr("<meta http-equiv=\"refresh\" content=\"10\">"));
  EXPECT_THAT(page, HasSubstr("<p class=\"warn\">result must be one of: sent</p>"));
  EXPECT_THAT(page, HasSubstr("No decisions kept for this choice."));
  EXPECT_THAT(page, Not(HasSubstr("Older")));
}

}  // namespace
}  // namespace tally_agent
