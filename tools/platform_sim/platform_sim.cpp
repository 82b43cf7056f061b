// The simulator's server: routes the API paths, checks keys, answers from
// its own memory of transactions, connectors and participants, records
// every request and misbehaves on demand.
#include "platform_sim/platform_sim.h"

#include "platform_sim/tls_transport.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string_view>
#include <variant>

namespace platform_sim {

namespace {

// --- requests -------------------------------------------------------------------

int _hex_digit(char c) {
  // Gives the digit's value or -1; 0 is a valid digit, so callers must test for >= 0.
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding of a query part: %XX sequences and "+" for a blank; a "%"
// not followed by two hex digits stays as it is.
std::string _percent_decode(std::string_view text) {
  // "a%2Fb+c" becomes "a/b c", while a trailing "%4" is kept. The result may be invalid UTF-8,
  // which _json_reply allows for when it writes the text out.
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && _hex_digit(text[i + 1]) >= 0 &&
               _hex_digit(text[i + 2]) >= 0) {
      out += static_cast<char>(_hex_digit(text[i + 1]) * 16 + _hex_digit(text[i + 2]));
      // Skips the two digits just used; the loop's own step passes the percent sign.
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

struct Target {
  // Kept as sent, without percent decoding. Routing, faults and the request log all compare this
  // form.
  std::string path;  // below API_PATH when inside it, else the whole path
  bool in_api = false;
  std::map<std::string, std::string> query;  // first value of each name
};

// Splits a request target at the first "?" and cuts the API prefix off the path. Faults and
// endpoints can then be named by short paths such as "/invoices".
Target _split_target(const std::string& target) {
  Target out;
  const auto mark = target.find('?');
  std::string path = target.substr(0, mark);
  const std::string api = API_PATH;
  // The prefix must end the path or be followed by a slash. If API_PATH were "/api",
  // "/api/invoices" would give "/invoices", but "/apix" would stay outside the API.
  if (path.starts_with(api) && (path.size() == api.size() || path[api.size()] == '/')) {
    out.in_api = true;
    out.path = path.substr(api.size());
  } else {
    out.path = path;
  }
  if (mark == std::string::npos) return out;
  std::string_view query = std::string_view(target).substr(mark + 1);
  while (!query.empty()) {
    const auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // Passes over the empty pairs that "&&" or a trailing "&" leave.
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    std::string name = _percent_decode(pair.substr(0, eq));
    // A name without "=" is kept with an empty value.
    std::string value = eq == std::string_view::npos ? std::string() : _percent_decode(pair.substr(eq + 1));
    // emplace leaves an existing entry alone, so "limit=5&limit=9" yields 5.
    out.query.emplace(std::move(name), std::move(value));
  }
  return out;
}

// --- replies ----------------------------------------------------------------------

support::ServerResponse _json_reply(int status, const ordered_json& body) {
  support::ServerResponse response;
  response.status = status;
  response.headers = {{"Content-Type", "application/json"}};
  // Written compactly. The replace handler turns invalid UTF-8 into U+FFFD where dump would
  // otherwise throw, which matters for text echoed back from a client's query.
  response.body = body.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
  return response;
}

support::ServerResponse _detail(int status, const std::string& detail) {
  return _json_reply(status, {{"detail", detail}});
}

// Formats the time as UTC. The longest text made here, with the "-05:00" suffix, has 25 characters
// for a four-digit year and fits the buffer.
std::string _time_text(std::time_t seconds, const char* format) {
  std::tm parts{};
#ifdef _WIN32
  gmtime_s(&parts, &seconds);
#else
  gmtime_r(&seconds, &parts);
#endif
  char text[40];
  std::strftime(text, sizeof text, format, &parts);
  return text;
}

std::string _utc_text(std::chrono::system_clock::time_point when) {
  return _time_text(std::chrono::system_clock::to_time_t(when), "%Y-%m-%dT%H:%M:%SZ");
}

// Writes one instant in the form asked for. For second 0 these are "1970-01-01T00:00:00Z",
// "1969-12-31T19:00:00-05:00", "1970-01-01 00:00:00" and the JSON number 0.
ordered_json _created_at(std::time_t seconds, CreatedAtForm form) {
  switch (form) {
    case CreatedAtForm::offset_minus_5:
      // The clock time is moved back five hours to match the fixed suffix, so the text still names
      // the same instant.
      return _time_text(seconds - 5 * 3600, "%Y-%m-%dT%H:%M:%S-05:00");
    case CreatedAtForm::space:
      return _time_text(seconds, "%Y-%m-%d %H:%M:%S");
    case CreatedAtForm::epoch:
      return static_cast<std::int64_t>(seconds);
    case CreatedAtForm::utc:
      break;
  }
  return _time_text(seconds, "%Y-%m-%dT%H:%M:%SZ");
}

// Pads the number to six digits: 7 with "txn-" gives "txn-000007". Longer numbers are kept whole;
// the size test keeps the unsigned subtraction from wrapping.
std::string _numbered(const char* prefix, int number) {
  std::string digits = std::to_string(number);
  return prefix + std::string(digits.size() < 6 ? 6 - digits.size() : 0, '0') + digits;
}

// --- envelope reading -------------------------------------------------------------

const ordered_json& _member(const ordered_json& object, const char* key) {
  // A shared null stands in for whatever is absent, so lookups can be chained through missing
  // levels without checks. Otherwise the reference points into the object passed in, which must
  // outlive it.
  static const ordered_json NONE;
  if (!object.is_object()) return NONE;
  auto it = object.find(key);
  return it == object.end() ? NONE : *it;
}

// A member that is text, or "" when it is absent or anything else.
std::string _text(const ordered_json& object, const char* key) {
  const ordered_json& value = _member(object, key);
  return value.is_string() ? value.get<std::string>() : std::string();
}

// Checks the shape alone: ten characters, dashes at positions 4 and 7, digits elsewhere. Month and
// day ranges are not looked at. An absent date arrives as "" and fails on its length.
bool _is_date(const std::string& text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
  for (std::size_t i : {0u, 1u, 2u, 3u, 5u, 6u, 8u, 9u}) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return true;
}

// code is the fixed identifier, field the dotted path of the member within the envelope, message
// the text for people.
ordered_json _error(const char* code, const char* field, const char* message) {
  return {{"code", code}, {"field", field}, {"message", message}};
}

// --- XML rendering ------------------------------------------------------------------

// Escapes markup characters, and writes control characters that XML 1.0
// cannot hold at all as U+FFFD so the preview stays well-formed.
std::string _esc(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    switch (ch) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        // The cast matters where char is signed: the bytes of multi-byte UTF-8 characters would be
        // negative there and count as control characters.
        if (static_cast<unsigned char>(ch) < 0x20 && ch != '\t' && ch != '\n' && ch != '\r') {
          out += "\xEF\xBF\xBD";
        } else {
          out += ch;
        }
    }
  }
  return out;
}

// Any scalar as text: numbers as JSON writes them, null as "".
std::string _scalar(const ordered_json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return {};
  if (value.is_array()) {
    std::string joined;
    // Elements are rendered recursively and joined with commas: ["a", 1] becomes "a, 1".
    for (const auto& one : value) joined += (joined.empty() ? "" : ", ") + _scalar(one);
    return joined;
  }
  return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

// Amounts in rial, three decimals.
std::string _amount(const ordered_json& value) {
  // 12.5 becomes "12.500". An amount that is already text is passed on unchanged, and an absent
  // one becomes "", which makes XmlWriter::leaf drop the element.
  if (!value.is_number()) return _scalar(value);
  char text[64];
  std::snprintf(text, sizeof text, "%.3f", value.get<double>());
  return text;
}

// An absent or unknown category counts as standard rated, "S".
const char* _category_code(const std::string& category) {
  static const std::map<std::string, const char*> CODES = {
      {"standard", "S"}, {"reduced", "AA"},      {"zero", "Z"},           {"exempt", "E"},
      {"export", "G"},   {"outside_scope", "O"}, {"reverse_charge", "AE"}};
  auto it = CODES.find(category);
  return it == CODES.end() ? "S" : it->second;
}

// Everything but the two note types, an absent type included, is coded as an invoice, 380.
const char* _type_code(const std::string& document_type) {
  if (document_type == "credit_note") return "381";
  if (document_type == "debit_note") return "383";
  return "380";
}

// Collects indented XML in a string. Nothing checks the nesting: callers must close tags in the
// reverse order of opening them. Element text is escaped here, but attributes are written as given
// and should be built with _attr.
class XmlWriter {
 public:
  void open(const std::string& tag, const std::string& attributes = {}) {
    line("<" + tag + attributes + ">");
    ++depth_;
  }
  void close(const std::string& tag) {
    // Lowered before the line is written, so the closing tag lines up with its opening tag.
    --depth_;
    line("</" + tag + ">");
  }
  // An element with text; left out when the text is empty.
  void leaf(const std::string& tag, const std::string& text, const std::string& attributes = {}) {
    // Lets callers pass optional members without testing them; the attributes disappear along with
    // the element.
    if (text.empty()) return;
    line("<" + tag + attributes + ">" + _esc(text) + "</" + tag + ">");
  }
  std::string text() const { return out_; }

 private:
  void line(const std::string& content) {
    out_.append(static_cast<std::size_t>(depth_) * 2, ' ');
    out_ += content;
    out_ += '\n';
  }
  std::string out_ = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  int depth_ = 0;
};

// Starts with a blank so that the result can follow a tag name, or another attribute, directly.
std::string _attr(const char* name, const std::string& value) {
  return std::string(" ") + name + "=\"" + _esc(value) + "\"";
}

// Writes a seller or buyer under the element named by role. Each block appears only when its
// member is present. For a party that is missing altogether, just the nested wrappers and an empty
// PartyLegalEntity remain.
void _party(XmlWriter& xml, const char* role, const ordered_json& party) {
  xml.open(std::string("cac:") + role);
  xml.open("cac:Party");
  const std::string peppol_id = _text(party, "peppol_id");
  if (!peppol_id.empty()) {
    // Split at the first colon only: "0192:123:4" gives the scheme "0192" and the endpoint
    // "123:4". An id without a colon is written without a scheme.
    const auto colon = peppol_id.find(':');
    if (colon == std::string::npos) {
      xml.leaf("cbc:EndpointID", peppol_id);
    } else {
      xml.leaf("cbc:EndpointID", peppol_id.substr(colon + 1), _attr("schemeID", peppol_id.substr(0, colon)));
    }
  }
  const std::string identifier = _text(party, "identifier");
  if (!identifier.empty()) {
    xml.open("cac:PartyIdentification");
    xml.leaf("cbc:ID", identifier, _attr("schemeID", _text(party, "identifier_scheme")));
    xml.close("cac:PartyIdentification");
  }
  const std::string name = _text(party, "name");
  if (!name.empty()) {
    xml.open("cac:PartyName");
    xml.leaf("cbc:Name", name);
    xml.close("cac:PartyName");
  }
  const ordered_json& address = _member(party, "address");
  if (address.is_object()) {
    xml.open("cac:PostalAddress");
    xml.leaf("cbc:StreetName", _text(address, "street"));
    xml.leaf("cbc:AdditionalStreetName", _text(address, "street2"));
    xml.leaf("cbc:CityName", _text(address, "city"));
    xml.leaf("cbc:PostalZone", _text(address, "postal_code"));
    xml.leaf("cbc:CountrySubentity", _text(address, "region"));
    xml.open("cac:Country");
    xml.leaf("cbc:IdentificationCode", _text(address, "country"));
    xml.close("cac:Country");
    xml.close("cac:PostalAddress");
  }
  const std::string vat = _text(party, "vat_number");
  if (!vat.empty()) {
    xml.open("cac:PartyTaxScheme");
    xml.leaf("cbc:CompanyID", vat);
    xml.open("cac:TaxScheme");
    xml.leaf("cbc:ID", "VAT");
    xml.close("cac:TaxScheme");
    xml.close("cac:PartyTaxScheme");
  }
  xml.open("cac:PartyLegalEntity");
  xml.leaf("cbc:RegistrationName", name);
  xml.close("cac:PartyLegalEntity");
  xml.close("cac:Party");
  xml.close(std::string("cac:") + role);
}

// Writes one invoice line. Text and numbers are both accepted for quantity and price, but text is
// only copied.
void _line(XmlWriter& xml, const ordered_json& line, const std::string& currency) {
  const std::string in_currency = _attr("currencyID", currency);
  const ordered_json& quantity = _member(line, "quantity");
  const ordered_json& price = _member(line, "unit_price");
  xml.open("cac:InvoiceLine");
  xml.leaf("cbc:ID", _scalar(_member(line, "line_number")));
  xml.leaf("cbc:InvoicedQuantity", _scalar(quantity), _attr("unitCode", _text(line, "unit")));
  // The line amount is calculated here and needs two numbers: 3 at 2.5 gives "7.500". With a
  // quantity or price given as text the element is left out.
  if (quantity.is_number() && price.is_number()) {
    xml.leaf("cbc:LineExtensionAmount", _amount(quantity.get<double>() * price.get<double>()), in_currency);
  }
  xml.open("cac:Item");
  xml.leaf("cbc:Name", _text(line, "description"));
  xml.open("cac:ClassifiedTaxCategory");
  xml.leaf("cbc:ID", _category_code(_text(line, "tax_category")));
  xml.leaf("cbc:Percent", _scalar(_member(line, "tax_rate")));
  // Read with _scalar, so a list of reason codes comes out joined by commas.
  xml.leaf("cbc:TaxExemptionReasonCode", _scalar(_member(line, "tax_exemption_reason_code")));
  xml.open("cac:TaxScheme");
  xml.leaf("cbc:ID", "VAT");
  xml.close("cac:TaxScheme");
  xml.close("cac:ClassifiedTaxCategory");
  xml.close("cac:Item");
  xml.open("cac:Price");
  xml.leaf("cbc:PriceAmount", _amount(price), in_currency);
  xml.close("cac:Price");
  xml.close("cac:InvoiceLine");
}

}  // namespace

// Accepts "ID", which keeps the default for receiving invoices, or "ID=no-invoices", which turns
// it off. Anything else after the first "=" throws std::invalid_argument, as does an empty id.
Participant parse_participant(const std::string& entry) {
  Participant participant;
  std::string id = entry;
  if (const auto eq = entry.find('='); eq != std::string::npos) {
    if (entry.substr(eq + 1) != "no-invoices") {
      throw std::invalid_argument("participant \"" + entry + "\": only \"=no-invoices\" may follow the id");
    }
    id = entry.substr(0, eq);
    participant.can_receive_invoices = false;
  }
  // Checked after the suffix is cut off, so that both "" and "=no-invoices" are refused.
  if (id.empty()) throw std::invalid_argument("participant \"" + entry + "\": no id");
  participant.peppol_id = id;
  return participant;
}

// Collects all the failures it finds instead of stopping at the first; an empty array means valid.
// The validate endpoint scores the result, the submit endpoint refuses an envelope with any error.
// Required texts are read with _text, so a member of another type, such as a numeric invoice
// number, counts as missing.
ordered_json validate_envelope(const ordered_json& envelope) {
  ordered_json errors = ordered_json::array();
  const ordered_json& invoice = _member(envelope, "invoice");
  if (!invoice.is_object()) {
    errors.push_back(_error("INVOICE_MISSING", "invoice", "The request holds no invoice document"));
    // Without an invoice the checks below would only add errors that follow from this one.
    return errors;
  }
  if (_text(invoice, "number").empty()) {
    errors.push_back(_error("NUMBER_MISSING", "invoice.number", "The invoice has no number"));
  }
  if (!_is_date(_text(invoice, "issue_date"))) {
    errors.push_back(_error("ISSUE_DATE_INVALID", "invoice.issue_date",
                            "The issue date is not a date of the form YYYY-MM-DD"));
  }
  if (_text(_member(invoice, "seller"), "vat_number").empty()) {
    errors.push_back(
        _error("SELLER_VAT_MISSING", "invoice.seller.vat_number", "The seller has no VAT number"));
  }
  // Buyers on other kinds of invoice may lack a VAT number.
  if (_text(invoice, "om_invoice_kind") == "standard" &&
      _text(_member(invoice, "buyer"), "vat_number").empty()) {
    errors.push_back(_error("BUYER_VAT_MISSING", "invoice.buyer.vat_number",
                            "A standard tax invoice needs the buyer's VAT number"));
  }
  const std::string document_type = _text(invoice, "document_type");
  if ((document_type == "credit_note" || document_type == "debit_note") &&
      _text(_member(invoice, "original_invoice"), "number").empty()) {
    errors.push_back(_error("ORIGINAL_INVOICE_MISSING", "invoice.original_invoice.number",
                            "A credit or debit note must reference the invoice it corrects"));
  }
  const ordered_json& lines = _member(invoice, "lines");
  if (!lines.is_array() || lines.empty()) {
    errors.push_back(_error("LINES_MISSING", "invoice.lines", "The invoice has no lines"));
  } else {
    // The item's net price is never negative; a credit note says its
    // direction by its type.
    for (const auto& line : lines) {
      const ordered_json& price = _member(line, "unit_price");
      // A price that is absent or not a number raises no error here.
      if (price.is_number() && price.get<double>() < 0) {
        errors.push_back(
            _error("PRICE_NEGATIVE", "invoice.lines.unit_price", "The item net price must not be negative"));
        // One error stands for all the lines, since its field names no line. Several negative
        // prices therefore lower the validation score only once.
        break;
      }
    }
  }
  return errors;
}

// Renders whatever the envelope holds, without validating it: absent texts and amounts drop their
// elements, and optional blocks are skipped as a whole. The order of the calls is the order of the
// elements in the document, so a new element must be inserted at its proper place in the UBL
// sequence.
std::string render_invoice_xml(const ordered_json& envelope) {
  const ordered_json& invoice = _member(envelope, "invoice");
  std::string currency = _text(invoice, "currency");
  // Settled once here, so the header, the totals and the lines all carry the same currency.
  if (currency.empty()) currency = "OMR";
  const std::string in_currency = _attr("currencyID", currency);

  XmlWriter xml;
  xml.open("Invoice",
           " xmlns=\"urn:oasis:names:specification:ubl:schema:xsd:Invoice-2\""
           " xmlns:cac=\"urn:oasis:names:specification:ubl:schema:xsd:CommonAggregateComponents-2\""
           " xmlns:cbc=\"urn:oasis:names:specification:ubl:schema:xsd:CommonBasicComponents-2\"");
  xml.leaf("cbc:CustomizationID", "urn:peppol:pint:billing-1@om-1");
  xml.leaf("cbc:ProfileID", "urn:peppol:bis:billing");
  xml.leaf("cbc:ID", _text(invoice, "number"));
  xml.leaf("cbc:IssueDate", _text(invoice, "issue_date"));
  xml.leaf("cbc:DueDate", _text(invoice, "due_date"));
  xml.leaf("cbc:InvoiceTypeCode", _type_code(_text(invoice, "document_type")));
  // Dispatch details typed on the voucher show as notes on the preview.
  const ordered_json& dispatch = _member(_member(envelope, "metadata"), "tally_dispatch");
  if (dispatch.is_object()) {
    for (const auto& [key, entry] : dispatch.items()) {
      std::string label = _text(entry, "label");
      // Each entry is expected to hold a label and a value; without a label the entry's key is
      // shown instead.
      xml.leaf("cbc:Note", (label.empty() ? key : label) + ": " + _scalar(_member(entry, "value")));
    }
  }
  xml.leaf("cbc:DocumentCurrencyCode", currency);
  xml.leaf("cbc:BuyerReference", _text(invoice, "buyer_reference"));
  const std::string original = _text(_member(invoice, "original_invoice"), "number");
  // Notes refer to the invoice they correct; without an original number the whole block is left
  // out.
  if (!original.empty()) {
    xml.open("cac:BillingReference");
    xml.open("cac:InvoiceDocumentReference");
    xml.leaf("cbc:ID", original);
    xml.close("cac:InvoiceDocumentReference");
    xml.close("cac:BillingReference");
  }
  _party(xml, "AccountingSupplierParty", _member(invoice, "seller"));
  _party(xml, "AccountingCustomerParty", _member(invoice, "buyer"));

  const ordered_json& delivery = _member(invoice, "delivery");
  const std::string delivery_country = _text(invoice, "delivery_country");
  // Either source is enough: the delivery object, or the delivery_country member that sits on the
  // invoice itself. When only the country is present, delivery is null and its texts read as "".
  if (delivery.is_object() || !delivery_country.empty()) {
    xml.open("cac:Delivery");
    xml.leaf("cbc:ActualDeliveryDate", _text(delivery, "date"));
    const std::string location = _text(delivery, "location_id");
    if (!location.empty() || !delivery_country.empty()) {
      xml.open("cac:DeliveryLocation");
      xml.leaf("cbc:ID", location);
      if (!delivery_country.empty()) {
        xml.open("cac:Address");
        xml.open("cac:Country");
        xml.leaf("cbc:IdentificationCode", delivery_country);
        xml.close("cac:Country");
        xml.close("cac:Address");
      }
      xml.close("cac:DeliveryLocation");
    }
    xml.close("cac:Delivery");
  }

  const ordered_json& payment = _member(invoice, "payment");
  if (payment.is_object()) {
    const std::string means = _text(payment, "means");
    xml.open("cac:PaymentMeans");
    // Code 30 is used for a credit transfer; other means, or none, get 1, while the name attribute
    // keeps the original word.
    xml.leaf("cbc:PaymentMeansCode", means == "credit_transfer" ? "30" : "1", _attr("name", means));
    xml.close("cac:PaymentMeans");
    // Terms live inside the payment object, so an invoice without that object shows none.
    const std::string terms = _text(payment, "terms");
    if (!terms.empty()) {
      xml.open("cac:PaymentTerms");
      xml.leaf("cbc:Note", terms);
      xml.close("cac:PaymentTerms");
    }
  }

  // The totals are copied from the envelope and not added up from the lines, whose amounts _line
  // calculates. A disagreement between the two therefore shows up in the preview.
  const ordered_json& totals = _member(invoice, "totals");
  xml.open("cac:TaxTotal");
  xml.leaf("cbc:TaxAmount", _amount(_member(totals, "tax_amount")), in_currency);
  xml.close("cac:TaxTotal");
  xml.open("cac:LegalMonetaryTotal");
  xml.leaf("cbc:LineExtensionAmount", _amount(_member(totals, "line_extension_amount")), in_currency);
  xml.leaf("cbc:TaxExclusiveAmount", _amount(_member(totals, "net_amount")), in_currency);
  xml.leaf("cbc:TaxInclusiveAmount", _amount(_member(totals, "gross_amount")), in_currency);
  xml.leaf("cbc:PayableAmount", _amount(_member(totals, "payable_amount")), in_currency);
  xml.close("cac:LegalMonetaryTotal");

  const ordered_json& lines = _member(invoice, "lines");
  if (lines.is_array()) {
    for (const auto& line : lines) _line(xml, line, currency);
  }
  xml.close("Invoice");
  return xml.text();
}

// The simulator's state, shared between the server's request threads and the program controlling
// it. The settings, records, counters and stopping are guarded by mutex, which is not recursive:
// helpers that expect it held must not be mixed up with methods that take it. server and https are
// used outside it. The state lasts across stop and start.
struct PlatformSim::Impl {
  mutable std::mutex mutex;
  std::set<std::string> api_keys{DEFAULT_API_KEY};
  std::set<std::string> connector_types{"tally", "custom"};
  std::vector<Participant> participants;
  std::string transactions_key = "transactions";
  // Called with the mutex held, so a replacement clock must not call back into PlatformSim methods
  // that lock it.
  Clock clock = [] { return std::chrono::system_clock::now(); };
  ListShape list_shape = ListShape::newest_first;
  CreatedAtForm created_at_form = CreatedAtForm::utc;
  // A record made by POST /invoices keeps its creation time, so that it can
  // be listed in any form; one added by a test has none and goes out as given.
  struct Stored {
    ordered_json record;
    // Decides in listed_form whether created_at is rewritten in the chosen form.
    std::optional<std::time_t> created;
  };
  std::vector<Stored> transactions;
  std::vector<ordered_json> connectors;
  // Counts POST /invoices attempts by the envelope's metadata.source_voucher_number, whatever
  // became of them.
  std::map<std::string, int> submissions;
  // The entry under nullopt applies to every path that has no entry of its own.
  std::map<std::optional<std::string>, Fault> faults;
  sim_common::RequestLog<RecordedRequest> requests;
  // Not reset when transactions are cleared, so an id is not given out twice.
  int transaction_count = 0;
  int connector_count = 0;

  // Delayed replies wait on this so stop() does not hang on them.
  std::condition_variable stop_signal;
  bool stopping = false;

  std::unique_ptr<support::HttpServer> server;
  bool https = false;
  std::string host = "127.0.0.1";
  std::string certificate_pem;

  // The caller must hold the mutex. The fault for the exact path wins over the general one. A copy
  // is returned, so it can be used after the lock is released.
  Fault fault_for(const std::string& path) const {
    if (auto it = faults.find(path); it != faults.end()) return it->second;
    if (auto it = faults.find(std::nullopt); it != faults.end()) return it->second;
    return {};
  }

  // The caller must hold the mutex. Sending the same voucher twice gives 2, which shows up a
  // client's retries. Bodies that are not JSON, or have no textual voucher number, are passed
  // over.
  void count_submission(const std::string& body) {
    const ordered_json envelope = ordered_json::parse(body, nullptr, false);
    if (envelope.is_discarded()) return;
    const ordered_json& number = _member(_member(envelope, "metadata"), "source_voucher_number");
    if (number.is_string()) ++submissions[number.get<std::string>()];
  }

  // Entry point for each request, on the server's threads. It records the request and picks the
  // fault under one lock, then releases it before acting, because route and the endpoints lock the
  // same mutex themselves.
  support::ServerResponse handle(const support::ServerRequest& request) {
    const Target target = _split_target(request.target);
    Fault fault;
    {
      std::lock_guard lock(mutex);
      // Recorded before faults and key checks, so refused and dropped requests appear in the log
      // too.
      requests.add({request, target.path});
      if (target.in_api && target.path == "/invoices" && request.method == "POST")
        count_submission(request.body);
      fault = fault_for(target.path);
    }
    switch (fault.type) {
      case Fault::Type::CloseConnection: {
        support::ServerResponse response;
        response.drop_connection = true;
        return response;
      }
      // The endpoint is not run at all here, so nothing is stored.
      case Fault::Type::Reply: {
        support::ServerResponse response;
        response.status = fault.status;
        response.headers = {{"Content-Type", fault.content_type}};
        response.headers.insert(response.headers.end(), fault.headers.begin(), fault.headers.end());
        response.body = fault.body;
        return response;
      }
      case Fault::Type::AfterStoring:
        // The endpoint does its full work first, so an invoice may be stored although the client
        // is told of a failure.
        return spoiled(route(request, target), fault);
      case Fault::Type::LostAfterStoring: {
        // The answer is thrown away on purpose: only the stored effect stays, and the client
        // cannot tell whether its request was taken.
        route(request, target);
        support::ServerResponse lost;
        lost.drop_connection = true;
        return lost;
      }
      case Fault::Type::Delay: {
        std::unique_lock lock(mutex);
        // Waiting releases the mutex, so other requests go on meanwhile. The wait ends early when
        // stop() sets stopping; either way the request is then handled as usual.
        stop_signal.wait_for(lock, std::chrono::duration<double>(fault.delay_seconds),
                             [&] { return stopping; });
        break;
      }
      default:
        break;
    }
    return route(request, target);
  }

  // The endpoint's answer with the fault's status, and its body when it has one.
  static support::ServerResponse spoiled(support::ServerResponse response, const Fault& fault) {
    response.status = fault.status;
    // Without a body in the fault, the endpoint's own headers and body go out under the changed
    // status. With one, its Content-Type replaces all the endpoint's headers. The fault's extra
    // headers are added in both cases.
    if (!fault.body.empty()) {
      response.headers = {{"Content-Type", fault.content_type}};
      response.body = fault.body;
    }
    response.headers.insert(response.headers.end(), fault.headers.begin(), fault.headers.end());
    return response;
  }

  // Checks in a fixed order: unknown path 404, wrong method 405, bad key 401, then the endpoint. A
  // wrong key on an unknown path thus gives 404.
  support::ServerResponse route(const support::ServerRequest& request, const Target& target) {
    struct Endpoint {
      const char* path;
      const char* method;
      support::ServerResponse (Impl::*answer)(const support::ServerRequest&, const Target&);
    };
    // Each path appears once with its single method. The lookup compares paths only and keeps the
    // last match, so a second method for the same path would need a change there as well.
    static const Endpoint ENDPOINTS[] = {
        {"/invoices/validate", "POST", &Impl::validate},
        {"/invoices", "POST", &Impl::submit},
        {"/invoices/preview-xml", "POST", &Impl::preview},
        {"/connectors", "POST", &Impl::register_connector},
        {"/invoices/recipients/analyze", "POST", &Impl::analyze},
        {"/transactions", "GET", &Impl::list_transactions},
    };
    const Endpoint* found = nullptr;
    if (target.in_api) {
      for (const auto& endpoint : ENDPOINTS) {
        if (target.path == endpoint.path) found = &endpoint;
      }
    }
    if (!found) return _detail(404, "Not Found");
    if (request.method != found->method) return _detail(405, "Method Not Allowed");
    {
      // Held for the key check alone, since the endpoint called below may take the same mutex.
      std::lock_guard lock(mutex);
      if (!api_keys.contains(request.header("X-API-Key"))) return _detail(401, "Invalid API key");
    }
    return (this->*(found->answer))(request, target);
  }

  // The request body as a JSON object, or the reply refusing it.
  static std::variant<ordered_json, support::ServerResponse> _object_body(
      const support::ServerRequest& request) {
    // The last argument turns off exceptions; a syntax error gives a discarded value instead.
    ordered_json body = ordered_json::parse(request.body, nullptr, false);
    if (body.is_discarded()) return _detail(422, "The request body is not JSON");
    if (!body.is_object()) return _detail(422, "The request body is not a JSON object");
    return body;
  }

  // Answers 200 for an invalid envelope as well; the verdict is in the body. Nothing is stored, so
  // the mutex is not needed.
  support::ServerResponse validate(const support::ServerRequest& request, const Target&) {
    auto body = _object_body(request);
    if (auto* refusal = std::get_if<support::ServerResponse>(&body)) return *refusal;
    const ordered_json errors = validate_envelope(std::get<ordered_json>(body));
    // Each error costs 25 points: one gives 75, four give 0, and more stay at 0. The count is cast
    // to int so that the difference can go below zero before max cuts it off.
    const int score = std::max(0, 100 - 25 * static_cast<int>(errors.size()));
    return _json_reply(200, {{"valid", errors.empty()}, {"errors", errors}, {"score", score}});
  }

  // Stores a valid invoice as an accepted transaction and answers 202 with its id. Validation runs
  // before the lock is taken. Repeated document numbers are not looked for: each valid submission
  // makes a new transaction.
  support::ServerResponse submit(const support::ServerRequest& request, const Target&) {
    auto body = _object_body(request);
    if (auto* refusal = std::get_if<support::ServerResponse>(&body)) return *refusal;
    const ordered_json& envelope = std::get<ordered_json>(body);
    const ordered_json errors = validate_envelope(envelope);
    if (!errors.empty()) {
      return _json_reply(422, {{"message", "Invoice failed validation"}, {"errors", errors}});
    }
    // Indexing a const object needs the key to exist, which the validation above has established.
    const ordered_json& invoice = envelope["invoice"];
    const std::string receiver = _text(_member(invoice, "buyer"), "peppol_id");
    std::lock_guard lock(mutex);
    const std::time_t created = std::chrono::system_clock::to_time_t(clock());
    // The id is drawn and the record appended under one lock, so ids rise in storage order.
    ordered_json transaction = {
        {"id", _numbered("txn-", ++transaction_count)},
        {"created_at", _created_at(created, CreatedAtForm::utc)},
        {"status", "accepted"},
        {"document_number", _text(invoice, "number")},
        {"document_type", _text(invoice, "document_type")},
        {"receiver_peppol_id", receiver.empty() ? ordered_json(nullptr) : ordered_json(receiver)},
    };
    // Returned in listings, which lets a client find its own voucher number again.
    if (const ordered_json& metadata = _member(envelope, "metadata"); metadata.is_object()) {
      transaction["metadata"] = metadata;
    }
    transactions.push_back({transaction, created});
    return _json_reply(202, {{"transaction_id", transaction["id"]}, {"status", "accepted"}});
  }

  // Needs only an invoice object, so incomplete invoices that submit would refuse can still be
  // previewed.
  support::ServerResponse preview(const support::ServerRequest& request, const Target&) {
    auto body = _object_body(request);
    if (auto* refusal = std::get_if<support::ServerResponse>(&body)) return *refusal;
    const ordered_json& envelope = std::get<ordered_json>(body);
    if (!_member(envelope, "invoice").is_object())
      return _detail(422, "The request holds no invoice document");
    support::ServerResponse response;
    response.headers = {{"Content-Type", "application/xml"}};
    response.body = render_invoice_xml(envelope);
    return response;
  }

  // A missing type is refused with 422, one outside connector_types with 400. Registering the same
  // type again adds another connector with a new id.
  support::ServerResponse register_connector(const support::ServerRequest& request, const Target&) {
    auto body = _object_body(request);
    if (auto* refusal = std::get_if<support::ServerResponse>(&body)) return *refusal;
    const ordered_json& registration = std::get<ordered_json>(body);
    const std::string type = _text(registration, "connector_type");
    if (type.empty()) return _detail(422, "connector_type is required");
    std::lock_guard lock(mutex);
    if (!connector_types.contains(type)) return _detail(400, "Unknown connector_type '" + type + "'");
    ordered_json record = {
        {"id", _numbered("con-", ++connector_count)},
        {"connector_type", type},
        {"display_name", _member(registration, "display_name")},
        {"config", _member(registration, "config")},
        {"status", "active"},
        {"created_at", _utc_text(clock())},
    };
    connectors.push_back(record);
    return _json_reply(201, record);
  }

  // Takes the id from the query although the method is POST; the body is ignored. An unknown
  // participant is a normal 200 answer with exists set to false.
  support::ServerResponse analyze(const support::ServerRequest&, const Target& target) {
    auto it = target.query.find("peppol_id");
    if (it == target.query.end() || it->second.empty()) return _detail(422, "peppol_id is required");
    const std::string& id = it->second;
    bool exists = false;
    bool receives = false;
    {
      std::lock_guard lock(mutex);
      // The loop runs to the end, so the last entry for an id decides. A participant added later
      // overrides an earlier one.
      for (const auto& participant : participants) {
        if (participant.peppol_id == id) {
          exists = true;
          receives = participant.can_receive_invoices;
        }
      }
    }
    return _json_reply(200, {{"peppol_id", id}, {"exists", exists}, {"can_receive_invoices", receives}});
  }

  // Lists up to limit transactions, 50 by default. The order is that of storage, not of
  // created_at, which matters for transactions added by a test with times of their own.
  support::ServerResponse list_transactions(const support::ServerRequest&, const Target& target) {
    std::size_t limit = 50;
    if (auto it = target.query.find("limit"); it != target.query.end()) {
      const std::string& text = it->second;
      const bool digits =
          !text.empty() && text.size() <= 3 && text.find_first_not_of("0123456789") == std::string::npos;
      // At most three digits reach stoul, so it cannot overflow. Anything that is not a plain
      // number becomes 0 and is refused by the range check, as are "0" and "501".
      limit = digits ? std::stoul(text) : 0;
      if (limit < 1 || limit > 500) return _detail(422, "limit must be a whole number from 1 to 500");
    }
    std::lock_guard lock(mutex);
    ordered_json listed = ordered_json::array();
    // Generic so that it takes forward and reverse iterators. The limit applies after the
    // direction is chosen: of five records, a limit of 2 gives the fifth and fourth when newest
    // come first, and the first and second otherwise.
    auto list = [&](auto first, auto last) {
      for (auto it = first; it != last && listed.size() < limit; ++it) listed.push_back(listed_form(*it));
    };
    if (list_shape == ListShape::oldest_first) {
      list(transactions.begin(), transactions.end());
    } else {
      list(transactions.rbegin(), transactions.rend());
    }
    return _json_reply(200, {{transactions_key, listed}});
  }

  // The caller must hold the mutex. The change is made on a copy, so switching the form later also
  // affects invoices already stored.
  ordered_json listed_form(const Stored& stored) const {
    if (!stored.created) return stored.record;
    ordered_json record = stored.record;
    record["created_at"] = _created_at(*stored.created, created_at_form);
    return record;
  }
};

PlatformSim::PlatformSim() : impl_(std::make_unique<Impl>()) {}

PlatformSim::~PlatformSim() {
  // Ends the request handling before impl_ goes away, because the server's handler holds a plain
  // pointer to it.
  stop();
}

void PlatformSim::start(unsigned short port, const std::string& host) {
  serve(port, host, {}, "");
}

void PlatformSim::start_https(unsigned short port, const std::string& host) {
  // Each start makes a new key and certificate for this host; clients must fetch certificate_pem()
  // again after a restart.
  SelfSignedCertificate certificate = make_self_signed_certificate(host);
  support::ServerOptions options;
  options.transport = tls_transport(certificate);
  serve(port, host, std::move(options), certificate.certificate_pem);
}

// Shared by both start methods. A running server is stopped first, so starting again moves the
// simulator while keeping its records and settings.
void PlatformSim::serve(unsigned short port, const std::string& host, support::ServerOptions options,
                        std::string certificate_pem) {
  stop();
  // Read before options is moved into the server.
  const bool https = static_cast<bool>(options.transport);
  {
    std::lock_guard lock(impl_->mutex);
    // Left set by an earlier stop(), it would end every delay at once.
    impl_->stopping = false;
    impl_->host = host;
    impl_->certificate_pem = std::move(certificate_pem);
  }
  auto server = std::make_unique<support::HttpServer>(
      [impl = impl_.get()](const support::ServerRequest& request) { return impl->handle(request); },
      std::move(options));
  server->start(host, port);
  // Kept only once it is listening. If start throws, no server is held, port() gives 0 and stop()
  // has nothing to do.
  impl_->server = std::move(server);
  impl_->https = https;
}

// Does nothing when no server is held, so it may be called repeatedly.
void PlatformSim::stop() {
  if (!impl_->server) return;
  {
    std::lock_guard lock(impl_->mutex);
    // Set under the mutex, so a delayed request cannot miss it between testing the flag and going
    // to sleep.
    impl_->stopping = true;
  }
  impl_->stop_signal.notify_all();
  // Called without the mutex, which requests still being handled need in order to finish.
  impl_->server->stop();
  impl_->server.reset();
  impl_->https = false;
}

unsigned short PlatformSim::port() const {
  return impl_->server ? impl_->server->port() : 0;
}

std::string PlatformSim::url() const {
  const std::string host = impl_->host.find(':') != std::string::npos ? "[" + impl_->host + "]" : impl_->host;
  return (impl_->https ? "https://" : "http://") + host + ":" + std::to_string(port());
}

std::string PlatformSim::api_base() const {
  return url() + API_PATH;
}

std::string PlatformSim::certificate_pem() const {
  // Empty after a plain start(); after start_https() it remains available even once the server has
  // stopped.
  std::lock_guard lock(impl_->mutex);
  return impl_->certificate_pem;
}

void PlatformSim::set_api_keys(std::vector<std::string> keys) {
  std::lock_guard lock(impl_->mutex);
  // Replaces the whole set, the default key included. An empty list makes each known endpoint
  // answer 401.
  impl_->api_keys = std::set<std::string>(keys.begin(), keys.end());
}

void PlatformSim::set_connector_types(std::vector<std::string> types) {
  std::lock_guard lock(impl_->mutex);
  impl_->connector_types = std::set<std::string>(types.begin(), types.end());
}

void PlatformSim::set_participants(std::vector<Participant> participants) {
  std::lock_guard lock(impl_->mutex);
  impl_->participants = std::move(participants);
}

void PlatformSim::add_participant(Participant participant) {
  std::lock_guard lock(impl_->mutex);
  // Appended without looking for the same id; analyze lets the later entry win.
  impl_->participants.push_back(std::move(participant));
}

void PlatformSim::set_transactions_key(std::string key) {
  std::lock_guard lock(impl_->mutex);
  impl_->transactions_key = std::move(key);
}

void PlatformSim::set_clock(Clock clock) {
  std::lock_guard lock(impl_->mutex);
  impl_->clock = std::move(clock);
}

void PlatformSim::set_list_shape(ListShape shape) {
  std::lock_guard lock(impl_->mutex);
  impl_->list_shape = shape;
}

void PlatformSim::set_created_at_form(CreatedAtForm form) {
  std::lock_guard lock(impl_->mutex);
  impl_->created_at_form = form;
}

void PlatformSim::add_transaction(ordered_json transaction) {
  std::lock_guard lock(impl_->mutex);
  // Taken without validation, and without an id or a creation time being assigned; listings show
  // it exactly as given.
  impl_->transactions.push_back({std::move(transaction), std::nullopt});
}

// Copies of the records as stored, in storage order and with UTC times, whatever list shape and
// time form are set.
std::vector<ordered_json> PlatformSim::transactions() const {
  std::lock_guard lock(impl_->mutex);
  std::vector<ordered_json> records;
  records.reserve(impl_->transactions.size());
  for (const auto& stored : impl_->transactions) records.push_back(stored.record);
  return records;
}

void PlatformSim::clear_transactions() {
  std::lock_guard lock(impl_->mutex);
  // The id counter and the submission counts go on from where they were.
  impl_->transactions.clear();
}

std::vector<ordered_json> PlatformSim::connectors() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->connectors;
}

int PlatformSim::submissions(const std::string& voucher_number) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->submissions.find(voucher_number);
  return it == impl_->submissions.end() ? 0 : it->second;
}

void PlatformSim::set_fault(std::optional<std::string> path, Fault fault) {
  std::lock_guard lock(impl_->mutex);
  // Replaces an earlier fault for the same path and stays in force for each matching request until
  // it is replaced or cleared.
  impl_->faults[std::move(path)] = std::move(fault);
}

void PlatformSim::clear_faults() {
  std::lock_guard lock(impl_->mutex);
  impl_->faults.clear();
}

std::vector<RecordedRequest> PlatformSim::requests() const {
  return impl_->requests.all();
}

std::vector<RecordedRequest> PlatformSim::requests_to(const std::string& path) const {
  // Compares with the path as handle recorded it: below the API prefix and without the query, for
  // example "/invoices".
  return impl_->requests.matching([&](const RecordedRequest& request) { return request.path == path; });
}

void PlatformSim::clear_requests() {
  // Empties the request log only; submissions() keeps its counts.
  impl_->requests.clear();
}

}  // namespace platform_sim
