#include "tally_connector/tally_gateway.h"

#include "support/http_client.h"
#include "support/text.h"
#include "tally_connector/tally_envelopes.h"
#include "tally_connector/voucher_register.h"

#include <iostream>

namespace tally_connector {

namespace {

// Removes forbidden character references in place: replies can be tens of
// megabytes, so no copy is made.
void sanitize_in_place(std::string& reply) {
  size_t write = 0;  // reply[0, write) is the result so far
  size_t read = 0;
  size_t pos = 0;
  while ((pos = reply.find("&#", pos)) != std::string::npos) {
    size_t end = pos + 2;
    unsigned value = 0;
    while (end < reply.size() && reply[end] >= '0' && reply[end] <= '9') {
      if (value < 32) value = value * 10 + static_cast<unsigned>(reply[end] - '0');
      ++end;
    }
    bool forbidden = end > pos + 2 && end < reply.size() && reply[end] == ';' && value < 32 && value != 9 &&
                     value != 10 && value != 13;
    if (forbidden) {
      if (write != read) std::copy(reply.begin() + read, reply.begin() + pos, reply.begin() + write);
      write += pos - read;
      read = end + 1;
    }
    pos = std::max(end, pos + 2);
  }
  if (write != read) {
    std::copy(reply.begin() + read, reply.end(), reply.begin() + write);
    reply.resize(write + reply.size() - read);
  }
}

void check_status(const support::HttpResponse& response) {
  if (response.status < 200 || response.status > 299)
    throw GatewayError("HTTP Error " + std::to_string(response.status));
}

std::string current_year(const TallyGateway& gateway) {
  std::chrono::year_month_day day{std::chrono::floor<std::chrono::days>(gateway.clock())};
  return std::to_string(static_cast<int>(day.year()));
}

// A parent group as TallyPrime writes it: "&#4; Sundry Debtors" arrives as
// "\x04 Sundry Debtors" once parsed.
std::string clean_parent(std::string_view text) {
  std::string parent = support::trim(text);
  size_t start = parent.find_first_not_of("\x04 ");
  return start == std::string::npos ? std::string() : parent.substr(start);
}

std::unique_ptr<support::XmlElement> parse_reply(std::string reply) {
  sanitize_in_place(reply);
  return support::parse_xml(reply);
}

// Every element with the tag, the root included, in document order.
std::vector<const support::XmlElement*> elements_named(const support::XmlElement& root,
                                                       std::string_view tag) {
  std::vector<const support::XmlElement*> found;
  if (root.tag == tag) found.push_back(&root);
  for (const support::XmlElement* element : root.descendants(tag)) found.push_back(element);
  return found;
}

}  // namespace

TallyGateway make_gateway(std::string url, std::string company) {
  TallyGateway gateway;
  gateway.url = std::move(url);
  gateway.company_xml = company_xml(company);
  gateway.company = std::move(company);
  return gateway;
}

std::string tally_post(const TallyGateway& gateway, std::string_view envelope,
                       std::optional<double> timeout_seconds) {
  support::HttpRequest request;
  request.method = "POST";
  request.url = gateway.url;
  request.headers = {{"Content-Type", "text/xml;charset=utf-8"}};
  request.body = std::string(envelope);
  request.timeout_seconds = timeout_seconds.value_or(gateway.request_timeout);
  support::HttpResponse response = support::http_request(request);
  check_status(response);
  if (support::is_valid_utf8(response.body)) return std::move(response.body);
  return support::decode_utf8_lossy(response.body);
}

std::string gateway_ping(const TallyGateway& gateway, double timeout_seconds) {
  support::HttpRequest request;
  request.url = gateway.url;
  request.timeout_seconds = timeout_seconds;
  support::HttpResponse response = support::http_request(request);
  check_status(response);
  if (!support::is_valid_utf8(response.body)) throw GatewayError("the gateway's reply is not valid UTF-8");
  return std::move(response.body);
}

std::string sanitize(std::string_view reply) {
  std::string out(reply);
  sanitize_in_place(out);
  return out;
}

std::unique_ptr<support::XmlElement> tally_collection(const TallyGateway& gateway, std::string_view name,
                                                      std::string_view object_type,
                                                      const std::vector<std::string>& native_methods) {
  std::string reply =
      tally_post(gateway, collection_envelope(gateway.company_xml, name, object_type, native_methods));
  try {
    return parse_reply(std::move(reply));
  } catch (const support::XmlParseError&) {
    return nullptr;
  }
}

CompanyInfo get_company(const TallyGateway& gateway) {
  CompanyInfo info{gateway.company, "", ""};
  std::string reply =
      tally_post(gateway, collection_envelope(gateway.company_xml, "C", "Company",
                                              {"Name", "VATTINNumber", "CountryName", "Address"}));
  std::unique_ptr<support::XmlElement> root;
  try {
    root = parse_reply(std::move(reply));
  } catch (const support::XmlParseError& e) {
    std::cerr << "  ! parse error on Company: " << e.what() << std::endl;
    return info;
  }
  auto visit = [&](const support::XmlElement& company) {
    if (support::trim(company.child_text("NAME")) != gateway.company) return;
    info.vatin = support::trim(company.child_text("VATTINNUMBER"));
    info.country = support::trim(company.child_text("COUNTRYNAME"));
  };
  for (const support::XmlElement* company : elements_named(*root, "COMPANY")) visit(*company);
  return info;
}

BuyerInfo get_buyer(const TallyGateway& gateway, const std::string& ledger_name) {
  BuyerInfo info{ledger_name, "", ""};
  std::string reply = tally_post(gateway, ledgers_envelope(gateway.company_xml));
  std::unique_ptr<support::XmlElement> root;
  try {
    root = parse_reply(std::move(reply));
  } catch (const support::XmlParseError&) {
    return info;
  }
  for (const support::XmlElement* ledger : elements_named(*root, "LEDGER")) {
    if (support::trim(ledger->attribute("NAME")) != ledger_name) continue;
    info.vatin = support::trim(ledger->child_text("VATTINNUMBER"));
    info.parent = clean_parent(ledger->child_text("PARENT"));
  }
  return info;
}

std::string get_ledger_parent(const TallyGateway& gateway, const std::string& ledger_name) {
  LedgerParentCache& cache = *gateway.ledger_parents;
  {
    std::lock_guard lock(cache.lock);
    if (!cache.parents.empty()) {
      auto found = cache.parents.find(ledger_name);
      return found == cache.parents.end() ? std::string() : support::trim(found->second);
    }
  }
  // Fetched without holding the lock; concurrent first uses may each fetch,
  // and the first complete list is the one kept.
  std::string reply = tally_post(gateway, ledger_parents_envelope(gateway.company_xml));
  std::map<std::string, std::string> parents;
  try {
    std::unique_ptr<support::XmlElement> root = parse_reply(std::move(reply));
    for (const support::XmlElement* ledger : elements_named(*root, "LEDGER")) {
      std::string name = support::trim(ledger->attribute("NAME"));
      if (!name.empty()) parents[name] = clean_parent(ledger->child_text("PARENT"));
    }
  } catch (const support::XmlParseError&) {
    return std::string();  // the next lookup asks again
  }
  std::lock_guard lock(cache.lock);
  if (cache.parents.empty()) cache.parents = std::move(parents);
  auto found = cache.parents.find(ledger_name);
  return found == cache.parents.end() ? std::string() : support::trim(found->second);
}

std::pair<std::string, std::string> register_period(const TallyGateway& gateway) {
  std::string year = current_year(gateway);
  return {gateway.period_from.value_or(year + "0101"), gateway.period_to.value_or(year + "1231")};
}

std::vector<Voucher> get_vouchers(const TallyGateway& gateway) {
  auto [from, to] = register_period(gateway);
  std::string reply = tally_post(gateway, voucher_register_envelope(gateway.company_xml, from, to));
  sanitize_in_place(reply);

  // Vouchers are read while the reply streams through the parser, one at a
  // time; tax needs the ledger parents and is worked out once the whole
  // reply has proved well-formed. A voucher whose figures cannot be read
  // ends the read at its place in the register.
  std::vector<VoucherDraft> drafts;
  std::exception_ptr bad_voucher;
  size_t bad_voucher_position = 0;
  try {
    support::stream_xml_elements(reply, "VOUCHER", [&](const support::XmlElement& element) {
      if (bad_voucher) return;
      VoucherDraft draft;
      try {
        if (read_voucher(element, draft)) drafts.push_back(std::move(draft));
      } catch (const VoucherDataError&) {
        bad_voucher = std::current_exception();
        bad_voucher_position = drafts.size();
      }
    });
  } catch (const support::XmlParseError& e) {
    std::cerr << "parse failed: " << e.what() << std::endl;
    return {};
  }

  auto parent_of = [&](const std::string& ledger) { return get_ledger_parent(gateway, ledger); };
  std::vector<Voucher> vouchers;
  vouchers.reserve(drafts.size());
  for (size_t i = 0; i < drafts.size(); ++i) {
    if (bad_voucher && i == bad_voucher_position) break;
    apply_tax(drafts[i], parent_of);
    vouchers.push_back(std::move(drafts[i].voucher));
  }
  if (bad_voucher) std::rethrow_exception(bad_voucher);
  return vouchers;
}

}  // namespace tally_connector
