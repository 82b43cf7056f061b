/*
 * Holds two fixed tables of codes with English names and answers questions about them. code_label
 * and is_listed search whichever table the caller passes and match the code exactly.
 * code_fits_category works apart from the tables: it judges the code's text alone, so a caller
 * that needs a code that both exists and suits the category has to ask is_listed as well. Names
 * stay English in the tables and are translated when a label is built.
 */
#include "agent_ui/code_lists.h"

#include <QCoreApplication>

#include <algorithm>

namespace agent_ui {

namespace {

// substr shortens the length to what the text has, so a text shorter than the prefix compares
// unequal instead of reading past its end.
bool _starts_with(std::string_view text, std::string_view start) {
  return text.substr(0, start.size()) == start;
}

// The export reasons among the zero-rating codes.
bool _export_reason(std::string_view code) {
  // These four codes also begin with VATZR-OM-, so they fit the category "zero" as well as
  // "export".
  return code == "VATZR-OM-09" || code == "VATZR-OM-10" || code == "VATZR-OM-11" || code == "VATZR-OM-12";
}

}  // namespace

// The list is built once, at the first call, and lives until the program ends, so callers may keep
// the reference and the pointers in it. QT_TRANSLATE_NOOP just marks a text for the translation
// tools and leaves it in English; the context "agent_ui" must match the one code_label uses, or
// the translation is not found. The order here is the order in which the item form offers the
// codes.
const std::vector<CodeEntry>& oman_exemption_codes() {
  static const std::vector<CodeEntry> codes = {
      {"VATZR-OM-01", QT_TRANSLATE_NOOP("agent_ui", "Basic food items on the zero-rated list")},
      {"VATZR-OM-02",
       QT_TRANSLATE_NOOP("agent_ui", "Medicines and medical equipment on the zero-rated list")},
      {"VATZR-OM-03", QT_TRANSLATE_NOOP("agent_ui", "Investment gold, silver and platinum")},
      {"VATZR-OM-04",
       QT_TRANSLATE_NOOP("agent_ui", "International and intra-GCC transport of goods or passengers")},
      {"VATZR-OM-05",
       QT_TRANSLATE_NOOP("agent_ui", "Services related to international and intra-GCC transport")},
      {"VATZR-OM-06", QT_TRANSLATE_NOOP("agent_ui", "Qualifying means of transport by air, sea and land")},
      {"VATZR-OM-07", QT_TRANSLATE_NOOP("agent_ui", "Rescue aircraft and rescue and assistance boats")},
      {"VATZR-OM-08", QT_TRANSLATE_NOOP("agent_ui", "Crude oil, oil derivatives and natural gas")},
      {"VATZR-OM-09", QT_TRANSLATE_NOOP("agent_ui", "Export of services")},
      {"VATZR-OM-10", QT_TRANSLATE_NOOP("agent_ui", "Direct export of goods")},
      {"VATZR-OM-11", QT_TRANSLATE_NOOP("agent_ui", "Indirect export of goods")},
      {"VATZR-OM-12", QT_TRANSLATE_NOOP("agent_ui", "Re-export of goods")},
      {"VATZR-OM-13", QT_TRANSLATE_NOOP("agent_ui", "Supply within a special zone or between special zones")},
      {"VATZR-OM-14", QT_TRANSLATE_NOOP("agent_ui", "Supply from the mainland to a special zone")},
      {"VATZR-OM-15", QT_TRANSLATE_NOOP("agent_ui", "From customs duty suspension to a special zone")},
      {"VATZR-OM-16", QT_TRANSLATE_NOOP("agent_ui", "From a special zone to customs duty suspension")},
      {"VATEX-OM-01", QT_TRANSLATE_NOOP("agent_ui", "Qualifying financial services")},
      {"VATEX-OM-02", QT_TRANSLATE_NOOP("agent_ui", "Education and related goods and services")},
      {"VATEX-OM-03", QT_TRANSLATE_NOOP("agent_ui", "Healthcare and related goods and services")},
      {"VATEX-OM-04", QT_TRANSLATE_NOOP("agent_ui", "Rent of residential property")},
      {"VATEX-OM-05", QT_TRANSLATE_NOOP("agent_ui", "Local passenger transport")},
      {"VATEX-OM-06", QT_TRANSLATE_NOOP("agent_ui", "Undeveloped (bare) land")},
      {"VATEX-OM-07", QT_TRANSLATE_NOOP("agent_ui", "Resale of residential property")},
      {"VATEX-OM-08",
       QT_TRANSLATE_NOOP("agent_ui", "Imports for diplomatic bodies and international organisations")},
      {"VATEX-OM-09",
       QT_TRANSLATE_NOOP("agent_ui", "Imports for the armed forces and internal security forces")},
      {"VATEX-OM-10", QT_TRANSLATE_NOOP("agent_ui", "Imports for non-profit charities")},
      {"VATEX-OM-11", QT_TRANSLATE_NOOP("agent_ui", "Import of returned goods")},
      {"VATEX-OM-12",
       QT_TRANSLATE_NOOP("agent_ui", "Imports exempt or zero-rated at the final point of entry")},
  };
  return codes;
}

// An empty code fails for the three categories that need a reason and passes for the others,
// including a category this function does not know. For example, "standard" with "" fits, while
// "standard" with "VATZR-OM-01" does not.
bool code_fits_category(std::string_view category, std::string_view code) {
  // Only the prefix is compared, so "VATZR-OM-99" fits here although the list has no such entry;
  // item_from_form therefore checks the list first.
  if (category == "zero") return _starts_with(code, "VATZR-OM-");
  if (category == "export") return _export_reason(code);
  if (category == "exempt") return _starts_with(code, "VATEX-OM-");
  return code.empty();
}

// Built once and kept like the exemption codes. The unit form offers the entries in this order,
// and unit_from_form refuses a code that is not among them, so removing an entry also stops it
// from being saved again.
const std::vector<CodeEntry>& unit_codes() {
  static const std::vector<CodeEntry> codes = {
      {"C62", QT_TRANSLATE_NOOP("agent_ui", "one (unit)")},
      {"H87", QT_TRANSLATE_NOOP("agent_ui", "piece")},
      {"EA", QT_TRANSLATE_NOOP("agent_ui", "each")},
      {"PR", QT_TRANSLATE_NOOP("agent_ui", "pair")},
      {"DZN", QT_TRANSLATE_NOOP("agent_ui", "dozen")},
      {"SET", QT_TRANSLATE_NOOP("agent_ui", "set")},
      {"BX", QT_TRANSLATE_NOOP("agent_ui", "box")},
      {"PK", QT_TRANSLATE_NOOP("agent_ui", "pack")},
      {"PA", QT_TRANSLATE_NOOP("agent_ui", "packet")},
      {"CT", QT_TRANSLATE_NOOP("agent_ui", "carton")},
      {"BG", QT_TRANSLATE_NOOP("agent_ui", "bag")},
      {"BO", QT_TRANSLATE_NOOP("agent_ui", "bottle")},
      {"CA", QT_TRANSLATE_NOOP("agent_ui", "can")},
      {"RO", QT_TRANSLATE_NOOP("agent_ui", "roll")},
      {"KT", QT_TRANSLATE_NOOP("agent_ui", "kit")},
      {"KGM", QT_TRANSLATE_NOOP("agent_ui", "kilogram")},
      {"GRM", QT_TRANSLATE_NOOP("agent_ui", "gram")},
      {"TNE", QT_TRANSLATE_NOOP("agent_ui", "tonne")},
      {"LTR", QT_TRANSLATE_NOOP("agent_ui", "litre")},
      {"MLT", QT_TRANSLATE_NOOP("agent_ui", "millilitre")},
      {"MTQ", QT_TRANSLATE_NOOP("agent_ui", "cubic metre")},
      {"MTR", QT_TRANSLATE_NOOP("agent_ui", "metre")},
      {"CMT", QT_TRANSLATE_NOOP("agent_ui", "centimetre")},
      {"MMT", QT_TRANSLATE_NOOP("agent_ui", "millimetre")},
      {"KMT", QT_TRANSLATE_NOOP("agent_ui", "kilometre")},
      {"MTK", QT_TRANSLATE_NOOP("agent_ui", "square metre")},
      {"FOT", QT_TRANSLATE_NOOP("agent_ui", "foot")},
      {"INH", QT_TRANSLATE_NOOP("agent_ui", "inch")},
      {"MIN", QT_TRANSLATE_NOOP("agent_ui", "minute")},
      {"HUR", QT_TRANSLATE_NOOP("agent_ui", "hour")},
      {"DAY", QT_TRANSLATE_NOOP("agent_ui", "day")},
      {"WEE", QT_TRANSLATE_NOOP("agent_ui", "week")},
      {"MON", QT_TRANSLATE_NOOP("agent_ui", "month")},
      {"ANN", QT_TRANSLATE_NOOP("agent_ui", "year")},
      {"KWH", QT_TRANSLATE_NOOP("agent_ui", "kilowatt hour")},
      {"E48", QT_TRANSLATE_NOOP("agent_ui", "service unit")},
      {"LS", QT_TRANSLATE_NOOP("agent_ui", "lump sum")},
  };
  return codes;
}

// The first entry with exactly this code gives the label: "KGM" becomes "KGM – kilogram" when no
// translation is installed, while "kgm" or " KGM" finds nothing, so callers trim first.
// Translating at each call lets the label follow the language in force at that moment.
std::string code_label(const std::vector<CodeEntry>& list, std::string_view code) {
  auto found = std::find_if(list.begin(), list.end(), [&](const CodeEntry& e) { return e.code == code; });
  if (found == list.end()) return "";
  return std::string(found->code) + " \u2013 " +
         QCoreApplication::translate("agent_ui", found->name).toStdString();
}

// The comparison with a string_view is by content, not by pointer, and is case-sensitive. No entry
// has an empty code, so "" is not listed in either table.
bool is_listed(const std::vector<CodeEntry>& list, std::string_view code) {
  return std::any_of(list.begin(), list.end(), [&](const CodeEntry& e) { return e.code == code; });
}

}  // namespace agent_ui
