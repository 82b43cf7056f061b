#include "tally_agent/company_check.h"

#include "support/regex.h"
#include "support/text.h"
#include "support/xml_tree.h"
#include "tally_connector/tally_envelopes.h"

namespace tally_agent {

bool _company_loaded(const tally_connector::TallyGateway& gateway) {
  return check_company(gateway) == CompanyCheck::loaded;
}

CompanyCheck check_company(const tally_connector::TallyGateway& gateway) {
  std::string reply;
  try {
    reply = tally_connector::tally_post(gateway, tally_connector::OPEN_COMPANIES_ENVELOPE,
                                        gateway.company_check_timeout, tally_connector::SMALL_REPLY_LIMIT);
  } catch (const std::exception&) {
    return CompanyCheck::unreachable;
  }
  // TallyPrime saying it could not answer is a failed read, not a list
  // without the company: it passes to the caller with its text.
  if (reply.find("LINEERROR") != std::string::npos || reply.find("STATUS") != std::string::npos) {
    try {
      tally_connector::check_reply_status(*support::parse_xml(tally_connector::sanitize(reply)));
    } catch (const support::XmlParseError&) {
      // Not well-formed: read by name as below.
    }
  }
  // Read from the raw reply: only the NAME attributes matter, compared as a
  // parser would read them ("Trader&apos;s").
  static const support::Regex company_name(R"re(<COMPANY NAME="([^"]+)")re");
  for (const auto& match : company_name.find_all(reply)) {
    if (support::decode_xml_references(*match.groups[1]) == gateway.company) return CompanyCheck::loaded;
  }
  return CompanyCheck::not_loaded;
}

}  // namespace tally_agent
