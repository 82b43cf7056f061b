#include "tally_connector/open_companies.h"

#include "support/regex.h"
#include "support/xml_tree.h"
#include "tally_connector/tally_envelopes.h"

#include <algorithm>

namespace tally_connector {

std::vector<std::string> open_companies(const TallyGateway& gateway) {
  const std::string reply =
      tally_post(gateway, OPEN_COMPANIES_ENVELOPE, gateway.company_check_timeout, SMALL_REPLY_LIMIT);
  if (reply.find("LINEERROR") != std::string::npos || reply.find("STATUS") != std::string::npos) {
    try {
      check_reply_status(*support::parse_xml(sanitize(reply)));
    } catch (const support::XmlParseError&) {
      // Not well-formed: the names are read from the text as below.
    }
  }
  // The NAME attributes, as the company check reads them.
  static const support::Regex company_name(R"re(<COMPANY NAME="([^"]+)")re");
  std::vector<std::string> names;
  for (const auto& match : company_name.find_all(reply)) {
    std::string name = support::decode_xml_references(*match.groups[1]);
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
  }
  return names;
}

}  // namespace tally_connector
