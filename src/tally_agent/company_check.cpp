#include "tally_agent/company_check.h"

#include "support/regex.h"
#include "support/text.h"
#include "tally_connector/tally_envelopes.h"

namespace tally_agent {

bool _company_loaded(const tally_connector::TallyGateway& gateway) {
  return check_company(gateway) == CompanyCheck::loaded;
}

CompanyCheck check_company(const tally_connector::TallyGateway& gateway) {
  std::string reply;
  try {
    reply = tally_connector::tally_post(gateway, tally_connector::OPEN_COMPANIES_ENVELOPE,
                                        gateway.company_check_timeout);
  } catch (const std::exception&) {
    return CompanyCheck::unreachable;
  }
  // Read from the raw reply: only the NAME attributes matter, and they are
  // compared with &lt; &gt; &amp; resolved and nothing else.
  static const support::Regex company_name(R"re(<COMPANY NAME="([^"]+)")re");
  for (const auto& match : company_name.find_all(reply)) {
    std::string name = support::replace_all(*match.groups[1], "&lt;", "<");
    name = support::replace_all(name, "&gt;", ">");
    name = support::replace_all(name, "&amp;", "&");
    if (name == gateway.company) return CompanyCheck::loaded;
  }
  return CompanyCheck::not_loaded;
}

}  // namespace tally_agent
