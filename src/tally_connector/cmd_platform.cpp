// The commands that carry one voucher to the platform step by step.
#include "support/json_text.h"
#include "support/text.h"
#include "tally_connector/buyer_resolution.h"
#include "tally_connector/cli.h"
#include "tally_connector/invoice_builder.h"
#include "tally_connector/invoice_checks.h"
#include "tally_connector/item_treatment.h"
#include "tally_connector/platform_client.h"
#include "tally_connector/transmission.h"

#include <algorithm>
#include <fstream>
#include <iostream>
#include <ostream>

namespace tally_connector {

namespace {

// These functions each take one step for one voucher. _build reads the register from Tally, picks
// the voucher and turns it into an envelope with a list of problems; the commands then write the
// envelope to disk or post it to the platform. cmd_cim reports the problems and carries on, while
// validate, xml and send go through _build_checked, which throws if there is even one.
// cmd_register builds no document and posts the company and gateway details instead. A refusal by
// the platform is printed with its HTTP status, not thrown.
constexpr const char* CIM_FILE = "tally_cim.json";
constexpr const char* XML_FILE = "tally_invoice.xml";

void write_file(const char* name, const std::string& text) {
  // Binary mode keeps each newline as one byte on Windows too, so the size cmd_xml prints matches
  // the file.
  std::ofstream file(name, std::ios::binary | std::ios::trunc);
  file << text;
  // Closing flushes the buffer, so a full disk may show only here. A failed open has already set
  // the error state, and the test below catches both.
  file.close();
  if (!file) throw std::runtime_error(std::string("could not write ") + name);
}

ordered_json registration_body(const Connector& connector, bool custom) {
  CompanyInfo company = get_company(connector.gateway);
  ordered_json config = ordered_json::object();
  // The custom form leaves out environment and agent, so its config holds exactly erp, company,
  // company_vatin and gateway, in that order.
  if (!custom) config["environment"] = "test";
  config["erp"] = "TallyPrime";
  config["company"] = company.name;
  config["company_vatin"] = company.vatin;
  config["gateway"] = connector.gateway.url;
  if (!custom) config["agent"] = "tally_connector (demo build)";
  return ordered_json{
      {"connector_type", custom ? "custom" : "tally"}, {"display_name", "TallyPrime"}, {"config", config}};
}

// Gives an empty string when the document has no "number".
std::string number_of(const BuiltDocument& built) {
  return built.cim.value("number", "");
}

}  // namespace

BuiltDocument _build(const Connector& connector, const std::optional<std::string>& number) {
  VoucherRegisterRead read = read_voucher_register(connector.gateway);
  // A parse error is only a warning here: the command goes on with the vouchers that were read.
  // cmd_probe turns the same error into a failure.
  if (read.parse_error) std::cerr << "parse failed: " << *read.parse_error << std::endl;
  // The voucher asked for may be one that cannot be read or is no invoice:
  // say why. A sale of the same number wins over a purchase.
  if (number && !number->empty()) {
    auto sale = std::find_if(read.vouchers.begin(), read.vouchers.end(),
                             [&](const Voucher& v) { return v.number == *number; });
    if (sale == read.vouchers.end()) {
      // An error that already starts with "voucher " is used as it stands; otherwise the number is
      // put in front, so "bad date" for number 7 becomes "voucher 7: bad date".
      for (const UnreadableVoucher& bad : read.unreadable)
        if (bad.number == *number)
          throw CommandError(bad.error.starts_with("voucher ") ? bad.error
                                                               : "voucher " + bad.number + ": " + bad.error);
      for (const LeftOutVoucher& other : read.left_out)
        if (other.number == *number) throw CommandError(other.reason);
    }
  }
  // Also reached with no number, an empty one, or one found in none of the three lists; pick
  // settles those cases.
  Voucher voucher = pick(read.vouchers, number);
  CompanyInfo company = get_company(connector.gateway);
  BuyerInfo buyer = resolve_buyer(connector.gateway, voucher);
  const ItemTable& items = item_table();
  ordered_json cim = to_cim(voucher, company, buyer, connector.parties, items, connector.payment);
  ordered_json envelope = wrap(cim, voucher, connector.gateway.url, connector.parties);
  // precheck judges the inputs and document_problems the finished cim, so the second needs to_cim
  // to have run. Their order here is the order in which the clerk reads them.
  std::vector<std::string> problems = precheck(voucher, company, buyer, connector.parties, items);
  for (std::string& problem : document_problems(voucher, cim, items)) problems.push_back(std::move(problem));
  // The moves must stay last, because wrap and both checks above still read voucher and cim.
  return {std::move(voucher), std::move(cim), std::move(envelope), std::move(problems)};
}

namespace {

// The document of a voucher the agent would send; otherwise the command
// stops with what the agent would hold it for.
BuiltDocument _build_checked(const Connector& connector, const std::optional<std::string>& number) {
  BuiltDocument built = _build(connector, number);
  if (built.problems.empty()) return built;
  std::string text = "voucher " + built.voucher.number + " is not sent:";
  for (const std::string& problem : built.problems) text += "\n  - " + problem;
  throw CommandError(text);
}

}  // namespace

void print_reply(const ordered_json& reply, std::ostream& out) {
  // Text replies are printed raw, since dump() would put them in quotes and escape their line
  // breaks.
  if (reply.is_object() || reply.is_array())
    out << support::json_indented_ascii(reply) << "\n";
  else if (reply.is_string())
    out << reply.get<std::string>() << "\n";
  else
    out << reply.dump() << "\n";  // null, true, false or a number, as JSON writes them
}

void cmd_register(const Connector& connector, const std::string& key, bool custom, std::ostream& out) {
  ApiReply reply =
      api(api_base(connector.platform), "/connectors", key, "POST", registration_body(connector, custom));
  out << "POST /connectors" << (custom ? " (custom)" : "") << " -> HTTP " << reply.status << "\n";
  print_reply(reply.body, out);
  // A 400 can have other causes, so the text is checked as well. is_string must come first,
  // because get<std::string> throws on an object.
  if (!custom && reply.status == 400 && reply.body.is_string() &&
      support::contains(reply.body.get<std::string>(), "Unknown connector_type")) {
    out << "\n"
        << "  ! The deployed API does not know 'tally' yet.\n"
        << "    app/models/connector has been updated locally - it needs a deploy.\n"
        << "    Meanwhile run 'tally_connector register-custom' to register it as type \"custom\".\n";
  }
}

void cmd_cim(const Connector& connector, const std::optional<std::string>& number, std::ostream& out,
             std::ostream& err) {
  BuiltDocument built = _build(connector, number);
  std::string text = support::json_indented_ascii(built.envelope);
  // Written before anything is printed, so a failed write ends the command without a "written:"
  // line.
  write_file(CIM_FILE, text);
  out << text << "\n\nwritten: " << CIM_FILE << "\n";
  // Flushed so that the document comes before the warnings when both streams share a terminal.
  out.flush();
  for (const std::string& problem : built.problems) err << "  ! " << problem << "\n";
}

void cmd_validate(const Connector& connector, const std::string& key,
                  const std::optional<std::string>& number, std::ostream& out) {
  BuiltDocument built = _build_checked(connector, number);
  ApiReply reply = api(api_base(connector.platform), "/invoices/validate", key, "POST", built.envelope);
  out << "POST /invoices/validate (" << number_of(built) << ") -> HTTP " << reply.status << "\n";
  print_reply(reply.body, out);
}

void cmd_xml(const Connector& connector, const std::string& key, const std::optional<std::string>& number,
             std::ostream& out) {
  BuiltDocument built = _build_checked(connector, number);
  ApiReply reply =
      api(api_base(connector.platform), "/invoices/preview-xml", key, "POST", built.envelope, true);
  out << "POST /invoices/preview-xml (" << number_of(built) << ") -> HTTP " << reply.status << "\n";
  std::string text = reply.body.is_string() ? reply.body.get<std::string>() : reply.body.dump();
  // Returning here leaves an XML file from an earlier run as it was.
  if (reply.status != 200) {
    out << text << "\n";
    return;
  }
  write_file(XML_FILE, text);
  // size() counts bytes, not characters. The file holds the whole reply; just the printed copy
  // goes through _cut_text.
  out << "written: " << XML_FILE << " (" << text.size() << " bytes)\n" << _cut_text(text) << "\n";
}

void cmd_send(const Connector& connector, const std::string& key, const std::optional<std::string>& number,
              bool yes, std::ostream& out) {
  BuiltDocument built = _build_checked(connector, number);
  // Asked after the build, so a voucher with problems reports those first, with or without --yes.
  if (!yes)
    throw CommandError("Refusing to transmit " + number_of(built) +
                       " without --yes. Run 'validate' and 'xml' first.");
  ApiReply reply = api(api_base(connector.platform), "/invoices", key, "POST", built.envelope);
  out << "POST /invoices (" << number_of(built) << ") -> HTTP " << reply.status << "\n";
  print_reply(reply.body, out);
  // Nothing is sent again from here. A 504, for example, can arrive after the platform has stored
  // the invoice, and a blind repeat could then submit it twice.
  switch (transmission_meaning(reply.status, reply.request_written)) {
    case Transmission::accepted:
    case Transmission::refused:
      break;
    case Transmission::outcome_unknown:
      out << "  ! the platform may already have " << number_of(built)
          << ": check it with 'reconcile' before sending it again\n";
      break;
    case Transmission::try_later:
      out << "  ! the platform took nothing; try again later\n";
      break;
  }
}

}  // namespace tally_connector
