#include "tally_connector/tally_gateway.h"

#include "support/http_client.h"
#include "support/text.h"
#include "support/text_decoder.h"
#include "tally_connector/tally_envelopes.h"
#include "tally_connector/voucher_register.h"

#include <iostream>

namespace tally_connector {

namespace {

// A decimal reference XML 1.0 does not allow, such as &#4;.
bool forbidden_reference(unsigned value) {
  return value < 32 && value != 9 && value != 10 && value != 13;
}

// Whether a decimal reference has more digits than any real one.
bool has_overlong_reference(const std::string& reply) {
  size_t pos = 0;
  while ((pos = reply.find("&#", pos)) != std::string::npos) {
    size_t end = pos + 2;
    while (end < reply.size() && reply[end] >= '0' && reply[end] <= '9') ++end;
    if (end - (pos + 2) > REFERENCE_MAX_DIGITS) return true;
    pos = std::max(end, pos + 2);
  }
  return false;
}

// Removes forbidden character references in place: replies can be tens of
// megabytes, so no copy is made, except for a reply holding an overlong
// reference, which no gateway writes.
void sanitize_in_place(std::string& reply) {
  if (has_overlong_reference(reply)) {
    ReplySanitizer sanitizer;
    std::string out;
    sanitizer.feed(reply, out);
    sanitizer.finish(out);
    reply = std::move(out);
    return;
  }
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
    bool forbidden = end > pos + 2 && end < reply.size() && reply[end] == ';' && forbidden_reference(value);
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

std::string year_text(std::chrono::year year) {
  return std::to_string(static_cast<int>(year));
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

// A request of the small kind: its timeout bounds the whole exchange too.
support::HttpRequest post_request(const TallyGateway& gateway, std::string_view envelope,
                                  std::optional<double> timeout_seconds, std::size_t reply_limit) {
  support::HttpRequest request;
  request.method = "POST";
  request.url = gateway.url;
  request.headers = {{"Content-Type", "text/xml;charset=utf-8"}};
  request.body = std::string(envelope);
  request.timeout_seconds = timeout_seconds.value_or(gateway.request_timeout);
  request.total_seconds = request.timeout_seconds;
  request.max_body_bytes = reply_limit;
  return request;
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
                       std::optional<double> timeout_seconds, std::size_t reply_limit) {
  support::HttpResponse response =
      support::http_request(post_request(gateway, envelope, timeout_seconds, reply_limit));
  check_status(response);
  return support::decode_text_lossy(std::move(response.body));
}

std::string gateway_ping(const TallyGateway& gateway, double timeout_seconds) {
  support::HttpRequest request;
  request.url = gateway.url;
  request.timeout_seconds = timeout_seconds;
  request.total_seconds = timeout_seconds;
  request.max_body_bytes = SMALL_REPLY_LIMIT;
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

void ReplySanitizer::feed(std::string_view piece, std::string& out) {
  size_t i = 0;
  while (i < piece.size()) {
    if (held_.empty()) {
      const size_t amp = piece.find('&', i);
      out.append(piece.substr(i, amp - i));
      if (amp == std::string_view::npos) return;
      held_ = "&";
      value_ = 0;
      i = amp + 1;
      continue;
    }
    const char c = piece[i];
    if (held_.size() == 1) {
      if (c == '#') {
        held_ += c;
        ++i;
        continue;
      }
    } else if (c >= '0' && c <= '9') {
      ++i;
      if (held_.size() - 2 == REFERENCE_MAX_DIGITS) {
        // Longer than any real reference: text, so that the XML parser
        // never has to hold a reference without end either. The digits
        // that follow pass as text.
        out.append("&amp;").append(held_, 1, std::string::npos).append(1, c);
        held_.clear();
        continue;
      }
      held_ += c;
      if (value_ < 32) value_ = value_ * 10 + static_cast<unsigned>(c - '0');
      continue;
    } else if (c == ';' && held_.size() > 2) {
      if (!forbidden_reference(value_)) out.append(held_).append(1, ';');
      held_.clear();
      ++i;
      continue;
    }
    // No forbidden reference: what was held stays, and c is looked at
    // afresh (it may start the next reference).
    out.append(held_);
    held_.clear();
  }
}

void ReplySanitizer::finish(std::string& out) {
  out.append(held_);
  held_.clear();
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
  std::string reply = tally_post(gateway,
                                 collection_envelope(gateway.company_xml, "C", "Company",
                                                     {"Name", "VATTINNumber", "CountryName", "Address"}),
                                 std::nullopt, SMALL_REPLY_LIMIT);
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
  const std::chrono::year_month_day today = gateway.today();
  const std::chrono::year_month_day back{std::chrono::sys_days{today} - std::chrono::days{LATE_POSTING_DAYS}};
  return {gateway.period_from.value_or(year_text(back.year()) + "0101"),
          gateway.period_to.value_or(year_text(today.year()) + "1231")};
}

std::optional<std::string> voucher_counter_in(std::string reply, const std::string& company) {
  std::unique_ptr<support::XmlElement> root;
  try {
    root = parse_reply(std::move(reply));
  } catch (const support::XmlParseError&) {
    return std::nullopt;
  }
  for (const support::XmlElement* listed : elements_named(*root, "COMPANY")) {
    const std::string& name = listed->attribute("NAME");
    if (name != company && support::trim(listed->child_text("NAME")) != company) continue;
    std::string value = support::trim(listed->child_text("ALTVCHID"));
    if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

std::optional<std::string> get_voucher_counter(const TallyGateway& gateway) {
  return voucher_counter_in(tally_post(gateway, voucher_counter_envelope(gateway.company_xml),
                                       gateway.company_check_timeout, SMALL_REPLY_LIMIT),
                            gateway.company);
}

VoucherRegisterRead read_voucher_register(const TallyGateway& gateway) {
  auto [from, to] = register_period(gateway);

  // The register is read as it arrives, never held whole: every piece is
  // decoded, sanitised and parsed, and vouchers are read one at a time. Tax
  // needs the ledger parents and is worked out once the whole reply has
  // proved well-formed. A voucher whose figures cannot be read ends the read
  // at its place in the register. The records are kept apart from their
  // ledger entries so that they need not be copied into the result.
  std::vector<Voucher> vouchers;
  std::vector<std::vector<LedgerEntry>> ledger_entries;  // of vouchers[i]
  std::exception_ptr bad_voucher;
  support::XmlElementStream register_xml("VOUCHER", [&](const support::XmlElement& element) {
    if (bad_voucher) return;
    VoucherDraft draft;
    try {
      if (!read_voucher(element, draft)) return;
    } catch (const VoucherDataError&) {
      bad_voucher = std::current_exception();
      return;
    }
    vouchers.push_back(std::move(draft.voucher));
    ledger_entries.push_back(std::move(draft.ledger_entries));
  });

  support::TextLossyDecoder decoder;
  ReplySanitizer sanitizer;
  std::string decoded;
  std::string clean;
  std::optional<std::string> parse_error;
  auto parse = [&](bool end) {
    sanitizer.feed(decoded, clean);
    decoded.clear();
    if (end) sanitizer.finish(clean);
    try {
      register_xml.feed(clean);
      if (end) register_xml.finish();
    } catch (const support::XmlParseError& e) {
      parse_error = e.what();
    }
    clean.clear();
  };

  support::HttpRequest request =
      post_request(gateway, voucher_register_envelope(gateway.company_xml, from, to), std::nullopt, 0);
  // Long, but bounded by its pace and in all rather than by the small
  // requests' total.
  request.total_seconds = gateway.register_total_timeout;
  request.min_bytes_per_second = REGISTER_MIN_BYTES_PER_SECOND;
  request.slow_window_seconds = gateway.register_slow_window;
  // After a parse error the rest of the reply is still received (and
  // ignored), so that a transport failure is reported as such.
  request.on_body = [&](long status, std::string_view piece) {
    if (status < 200 || status > 299 || parse_error) return;  // an error status fails below
    decoder.decode(piece, decoded);
    parse(false);
  };
  check_status(support::http_request(request));
  if (!parse_error) {
    decoder.finish(decoded);
    parse(true);
  }
  // Vouchers read before the fault are dropped: a partial register would
  // look like a complete one to the caller.
  if (parse_error) return {{}, std::move(parse_error)};

  auto parent_of = [&](const std::string& ledger) { return get_ledger_parent(gateway, ledger); };
  for (size_t i = 0; i < vouchers.size(); ++i) {
    VoucherDraft draft{std::move(vouchers[i]), std::move(ledger_entries[i])};
    apply_tax(draft, parent_of);
    vouchers[i] = std::move(draft.voucher);
  }
  if (bad_voucher) std::rethrow_exception(bad_voucher);
  return {std::move(vouchers), std::nullopt};
}

std::vector<Voucher> get_vouchers(const TallyGateway& gateway) {
  VoucherRegisterRead read = read_voucher_register(gateway);
  if (read.parse_error) std::cerr << "parse failed: " << *read.parse_error << std::endl;
  return std::move(read.vouchers);
}

}  // namespace tally_connector
