/*
 * Turns the stored JSON into table rows and form fields, checks what a form gives back, and writes
 * the result to disk. On the way to a save, the _from_form functions give either a checked form or
 * a Refusal, party_record or item_record merges the form with the former entry, and store_entry
 * puts a record in its section. store_entry and remove_entry report a problem in the same shape as
 * a Change, so they can serve inside one that change_data_file runs between a fresh read and the
 * write. Nothing is remembered between calls; documents come in as arguments.
 */
#include "agent_ui/editor_files.h"

#include "agent_ui/code_lists.h"
#include "agent_ui/ui_words.h"
#include "platform/platform.h"
#include "support/json_read.h"
#include "support/json_text.h"
#include "support/text.h"
#include "tally_connector/voucher_register.h"

#include <QCoreApplication>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

namespace agent_ui {

namespace fs = std::filesystem;

namespace {

// A text of the window, translated (context "agent_ui").
std::string _tr(const char* text) {
  return Words::tr(text).toStdString();
}

// Keys that begin with an underscore are notes in the file, not entries, and the three row
// functions skip them. The test for an empty key comes first, and such a key is not a comment.
bool _is_comment_key(const std::string& key) {
  return !key.empty() && key[0] == '_';
}

bool _among(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

std::string _shown(const fs::path& path) {
  return platform::path_to_utf8(path);
}

std::string _not_changed(const fs::path& path, const std::string& why) {
  // Both values go into one arg call, which fills the two places in a single pass; with chained
  // calls, a path that itself contains "%2" would be filled in by the second one.
  return QCoreApplication::translate("agent_ui",
                                     "%1 could not be read (%2). It was left as it is, so nothing in it is "
                                     "lost: correct it or move it away, then try again.")
      .arg(QString::fromStdString(_shown(path)), QString::fromStdString(why))
      .toStdString();
}

// "Could not write {path}: {why}" and the like, in the clerk's language.
std::string _failed(const char* english, const fs::path& path, const std::string& why) {
  // The text arrives in a variable, which the translation tools cannot see, so callers wrap their
  // literal in QT_TRANSLATE_NOOP.
  return Words::tr(english)
      .arg(QString::fromStdString(_shown(path)), QString::fromStdString(why))
      .toStdString();
}

// An absent or null section is no problem, since store_entry can create it and remove_entry has
// nothing to do. A list, text or number is refused, because replacing it would lose what the clerk
// has in the file.
std::optional<std::string> _section_problem(const ordered_json& doc, const std::string& section) {
  auto found = doc.find(section);
  if (found == doc.end() || found->is_null() || found->is_object()) return std::nullopt;
  return "\"" + section + "\" does not hold named entries";
}

}  // namespace

// ---- values --------------------------------------------------------------

std::string value_text(const ordered_json* value) {
  if (value == nullptr || value->is_null()) return "";
  if (value->is_string()) return value->get<std::string>();
  if (value->is_boolean()) return value->get<bool>() ? "true" : "";
  // Reading the number as a double lets one test cover 0, 0.0 and unsigned zeros. An empty list or
  // map also becomes "" below, so the form shows neither "[]" nor "{}".
  if (value->is_number() && value->get<double>() == 0) return "";
  if ((value->is_array() || value->is_object()) && value->empty()) return "";
  // The replace handler puts a substitute character in place of invalid UTF-8, where the default
  // handler would throw.
  return value->dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

std::string field_text(const ordered_json& record, const std::string& key) {
  if (!record.is_object()) return "";
  auto found = record.find(key);
  return value_text(found == record.end() ? nullptr : &*found);
}

bool missing_required(const ordered_json& values, const std::set<std::string>& required) {
  for (const std::string& key : required) {
    auto found = values.find(key);
    const ordered_json* value = found == values.end() ? nullptr : &*found;
    // A check box always has a value (false is an answer).
    if (value != nullptr && value->is_boolean()) continue;
    // The test goes by the shown text, so a stored 0 or a text of spaces counts as missing, as
    // does a key that is absent.
    if (support::is_blank(value_text(value))) return true;
  }
  return false;
}

// ---- the files -------------------------------------------------------------

DataFile read_for_change(const fs::path& path) {
  DataFile file;
  std::error_code ec;
  fs::file_status status = fs::status(path, ec);
  // The file type is looked at before the error code, because the library may set an error for a
  // missing file too, and a missing file is the normal start: an empty document without a problem.
  if (status.type() == fs::file_type::not_found) return file;
  if (ec) {
    file.problem = ec.message();
    return file;
  }
  // Some systems let a folder be opened like a file, so it is caught here with a plain reason.
  if (fs::is_directory(status)) {
    file.problem = "it is a folder";
    return file;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    file.problem = std::strerror(errno);
    return file;
  }
  std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) {
    file.problem = std::strerror(errno);
    return file;
  }
  try {
    ordered_json doc = support::read_json_file_text(bytes);
    // Valid JSON such as [] or "text" is refused too, because the edits need named sections at the
    // top level.
    if (!doc.is_object()) {
      file.problem = "it does not hold a JSON object";
      return file;
    }
    // The document is assigned only after all checks, so whenever a problem is set it is still the
    // empty default.
    file.doc = std::move(doc);
  } catch (const support::JsonReadError& e) {
    file.problem = std::string("it is not valid JSON: ") + e.what();
  }
  return file;
}

// The problem is dropped, so the result suits display. It must not be changed and written back: an
// unreadable file looks empty here, and saving that would wipe it. Use change_data_file for edits.
ordered_json _read_json(const fs::path& path) {
  DataFile file = read_for_change(path);
  return file.problem ? ordered_json::object() : file.doc;
}

std::optional<std::string> _write_json(const fs::path& path, const ordered_json& doc) {
  std::string text;
  try {
    // The whole text is built before any file is touched, so a document that cannot be turned into
    // text leaves the disk as it was.
    text = support::json_indented_utf8(doc);
  } catch (const std::exception& e) {
    return _failed(QT_TRANSLATE_NOOP("agent_ui", "Could not write %1: %2"), path, e.what());
  }
  std::error_code ec;
  fs::path dir = path.parent_path();
  // A bare file name has no parent path, and there is then no folder to create.
  if (!dir.empty()) {
    fs::create_directories(dir, ec);
    if (ec)
      return _failed(QT_TRANSLATE_NOOP("agent_ui", "Could not create the folder %1: %2"), dir, ec.message());
  }
  fs::path tmp = path;
  // This appends to the name, so items.json becomes items.json.tmp in the same folder, which keeps
  // the later replacement within one volume.
  tmp += ".tmp";
  {
    // The block closes the stream before the replacement, since Windows may refuse to move a file
    // that is still open. A .tmp file left by an earlier run is overwritten.
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out)
      return _failed(QT_TRANSLATE_NOOP("agent_ui", "Could not write %1: %2"), tmp, std::strerror(errno));
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    // Flushing brings a write error, such as a full disk, to light here, while the old file is
    // still in place.
    out.flush();
    if (!out)
      return _failed(QT_TRANSLATE_NOOP("agent_ui", "Could not write %1: %2"), tmp, std::strerror(errno));
  }
  std::string error;
  if (!platform::atomic_replace(tmp, path, &error))
    return _failed(QT_TRANSLATE_NOOP("agent_ui", "Could not replace %1: %2"), path, error);
  return std::nullopt;
}

std::optional<std::string> change_data_file(const fs::path& path, const Change& change) {
  DataFile file = read_for_change(path);
  if (file.problem) return _not_changed(path, *file.problem);
  // The change works on the copy in memory, so when it refuses, half-made edits are discarded and
  // nothing is written.
  if (auto problem = change(file.doc)) return _not_changed(path, *problem);
  return _write_json(path, file.doc);
}

// ---- the tables -------------------------------------------------------------

std::vector<PartyRow> party_rows(const ordered_json& parties) {
  std::vector<PartyRow> rows;
  if (!parties.is_object()) return rows;
  // This fixed order puts the seller's rows before the buyers', and ordered_json keeps the file's
  // order within each section.
  for (const char* role : {"seller", "buyers"}) {
    auto section = parties.find(role);
    if (section == parties.end() || !section->is_object()) continue;
    for (const auto& [name, record] : section->items()) {
      if (_is_comment_key(name) || !record.is_object()) continue;
      // The role in the identity keeps a seller and a buyer of the same name apart: "seller|Shop"
      // and "buyers|Shop" are two rows.
      rows.push_back(PartyRow{
          std::string(role) + "|" + name, name,
          (std::string(role) == "seller" ? Words::tr("My company") : Words::tr("Customer")).toStdString(),
          field_text(record, "city"), field_text(record, "country"), field_text(record, "identifier")});
    }
  }
  return rows;
}

std::pair<std::string, std::string> split_identity(const std::string& identity) {
  // Neither role contains a bar, so cutting at the first one leaves bars in the name intact:
  // "buyers|A|B" gives "buyers" and "A|B". Without a bar the whole text is returned as the role,
  // with an empty name.
  size_t bar = identity.find('|');
  if (bar == std::string::npos) return {identity, ""};
  return {identity.substr(0, bar), identity.substr(bar + 1)};
}

std::vector<ItemRow> item_rows(const ordered_json& items_cfg) {
  std::vector<ItemRow> rows;
  if (!items_cfg.is_object()) return rows;
  auto items = items_cfg.find("items");
  if (items == items_cfg.end() || !items->is_object()) return rows;
  for (const auto& [name, record] : items->items()) {
    if (_is_comment_key(name) || !record.is_object()) continue;
    auto category = record.find("category");
    // The default applies to an absent category only; one stored as null goes through value_text
    // and shows as "".
    rows.push_back(ItemRow{name, category == record.end() ? "standard" : value_text(&*category),
                           field_text(record, "exemption_code")});
  }
  return rows;
}

std::vector<UnitRow> unit_rows(const ordered_json& items_cfg) {
  std::vector<UnitRow> rows;
  if (!items_cfg.is_object()) return rows;
  auto units = items_cfg.find("units");
  if (units == items_cfg.end() || !units->is_object()) return rows;
  for (const auto& [word, code] : units->items()) {
    if (_is_comment_key(word) || !code.is_string()) continue;
    const std::string text = code.get<std::string>();
    // Trimming serves the lookup alone. A stored " KGM " shows the kilogram label while the row
    // keeps the code with its spaces, and an unlisted "XYZ" is shown as it is.
    std::string label = code_label(unit_codes(), support::trim(text));
    rows.push_back(UnitRow{word, text, label.empty() ? text : label});
  }
  return rows;
}

// ---- the forms --------------------------------------------------------------

std::vector<FormField> _party_fields() {
  // "name" is the key the entry is filed under, not a field of its record; party_from_form takes
  // it out again.
  std::vector<FormField> fields = {{"name", Words::tr("Name in TallyPrime").toStdString(), "text", {}}};
  for (const auto& [key, label] : ADDRESS_FIELDS)
    fields.push_back({key, Words::tr(label).toStdString(), "text", {}});
  fields.push_back({"identifier", Words::tr("CR / tax number").toStdString(), "text", {}});
  fields.push_back({"identifier_scheme", Words::tr("Number type").toStdString(), "choice", ID_SCHEMES});
  fields.push_back({"logo_url", Words::tr("Logo (my company only)").toStdString(), "text", {}});
  return fields;
}

std::vector<FormField> _item_fields() {
  // The code is picked from Oman's list; the category decides which fit.
  FormField code{"exemption_code", Words::tr("Exemption code").toStdString(), "choice", {""}};
  // Choices and labels are matched by position, so the empty choice gets its label here and the
  // loop below adds to both lists together.
  code.choice_labels = {_tr(QT_TRANSLATE_NOOP("agent_ui", "(none)"))};
  for (const CodeEntry& entry : oman_exemption_codes()) {
    code.choices.push_back(entry.code);
    code.choice_labels.push_back(code_label(oman_exemption_codes(), entry.code));
  }
  code.follows = "category";
  // "(none)" stays first, so a new category never slips in a code the
  // clerk did not pick.
  code.offers = [](const std::string& category, const std::string& choice) {
    return choice.empty() || code_fits_category(category, choice);
  };
  return {{"name", Words::tr("Stock item in TallyPrime").toStdString(), "text", {}},
          {"category", Words::tr("VAT treatment").toStdString(), "choice", VAT_CATEGORIES},
          std::move(code)};
}

std::vector<FormField> _unit_fields() {
  // Unlike the exemption code, this choice has no empty entry, because a unit without a code is
  // refused.
  FormField code{"code", _tr(QT_TRANSLATE_NOOP("agent_ui", "UN/ECE unit code")), "choice", {}};
  for (const CodeEntry& entry : unit_codes()) {
    code.choices.push_back(entry.code);
    code.choice_labels.push_back(code_label(unit_codes(), entry.code));
  }
  return {{"name", _tr(QT_TRANSLATE_NOOP("agent_ui", "Unit in TallyPrime")), "text", {}}, std::move(code)};
}

ordered_json form_values(const ordered_json& former, const std::optional<std::string>& former_name) {
  ordered_json values = former.is_object() ? former : ordered_json::object();
  // This replaces a "name" the record itself may hold. Without a former name the value is null,
  // which value_text shows as an empty text.
  values["name"] = former_name ? ordered_json(*former_name) : ordered_json();
  return values;
}

std::variant<PartyForm, Refusal> party_from_form(const ordered_json& collected) {
  PartyForm form;
  std::string country = support::to_upper(support::trim(field_text(collected, "country")));
  // The length is counted in characters, not bytes, after trimming and upper-casing: " om " passes
  // as "OM", "Oman" is refused, and an empty country goes on to the default below.
  if (!country.empty() && support::utf8_length(country) != 2) {
    return Refusal{
        Words::tr("Country code").toStdString(),
        Words::tr("Use the two-letter country code, e.g. OM for Oman or CN for China.").toStdString(),
        "country"};
  }
  // Every collected key except "name" is taken over, so a field added to _party_fields needs no
  // change here.
  for (const auto& [key, value] : collected.items()) {
    if (key == "name") {
      form.name = support::trim(value_text(&value));
      continue;
    }
    std::string text =
        key == "country" ? (country.empty() ? "OM" : country) : support::trim(value_text(&value));
    // Empty fields are left out rather than stored as "", and party_record then fills them from
    // the former record. With a former city "Sohar" and an emptied city box, "Sohar" stays.
    if (!text.empty()) form.fields[key] = text;
  }
  return form;
}

ordered_json party_record(const PartyForm& form, const ordered_json& former) {
  ordered_json record = form.fields;
  if (former.is_object()) {
    // Only keys the form did not give are copied, so a typed value wins over the former one, and
    // fields the form does not know survive the edit.
    for (const auto& [key, value] : former.items()) {
      if (!record.contains(key)) record[key] = value;
    }
  }
  return record;
}

std::variant<ItemForm, Refusal> item_from_form(const ordered_json& collected) {
  ItemForm form{support::trim(field_text(collected, "name")),
                support::trim(field_text(collected, "category")),
                support::trim(field_text(collected, "exemption_code"))};
  // The three checks run from the plainest reason to the finest. "zero" without a code stops here,
  // "zero" with "VATZR-OM-99" stops at the list check, and "exempt" with "VATZR-OM-01" passes both
  // and stops at the category check. "zero" with "VATZR-OM-01" passes all three.
  if (_among(CATEGORIES_NEEDING_CODE, form.category) && form.exemption_code.empty()) {
    return Refusal{Words::tr("Exemption code required").toStdString(),
                   Words::tr("A %1 item needs an exemption code, or Oman will reject the invoice.\n\n"
                             "Pick the reason from the list.")
                       .arg(QString::fromStdString(form.category))
                       .toStdString(),
                   "exemption_code"};
  }
  if (!form.exemption_code.empty() && !is_listed(oman_exemption_codes(), form.exemption_code)) {
    return Refusal{
        _tr(QT_TRANSLATE_NOOP("agent_ui", "Exemption code")),
        QCoreApplication::translate("agent_ui",
                                    "\"%1\" is not one of Oman's exemption codes, and the platform "
                                    "would refuse it. Pick the reason from the list.")
            .arg(QString::fromStdString(form.exemption_code))
            .toStdString(),
        "exemption_code"};
  }
  if (!code_fits_category(form.category, form.exemption_code)) {
    return Refusal{
        _tr(QT_TRANSLATE_NOOP("agent_ui", "Exemption code")),
        QCoreApplication::translate(
            "agent_ui",
            "%1 does not go with the VAT treatment \"%2\". Pick a reason the list offers "
            "for it, or none where it offers none.")
            .arg(QString::fromStdString(form.exemption_code), QString::fromStdString(form.category))
            .toStdString(),
        "exemption_code"};
  }
  return form;
}

std::variant<UnitForm, Refusal> unit_from_form(const ordered_json& collected) {
  UnitForm form{support::to_upper(support::trim(field_text(collected, "name"))),
                support::trim(field_text(collected, "code"))};
  // An empty code is not in the list either, so this one test also covers a unit for which nothing
  // was picked.
  if (!is_listed(unit_codes(), form.code)) {
    return Refusal{_tr(QT_TRANSLATE_NOOP("agent_ui", "Unit code")),
                   _tr(QT_TRANSLATE_NOOP("agent_ui", "Pick the unit's code from the list.")), "code"};
  }
  // A word the connector already knows keeps its own code: an entry here
  // would never be used, and would mislead whoever reads the table.
  if (auto known = tally_connector::UNIT_MAP.find(form.word); known != tally_connector::UNIT_MAP.end()) {
    return Refusal{_tr(QT_TRANSLATE_NOOP("agent_ui", "Unit already known")),
                   QCoreApplication::translate(
                       "agent_ui", "The connector already sends %1 as %2; it needs no entry here.")
                       .arg(QString::fromStdString(form.word), QString::fromStdString(known->second))
                       .toStdString(),
                   "name"};
  }
  return form;
}

ordered_json item_record(const ItemForm& form, const ordered_json& former) {
  // Starting from the former record keeps its field order and its unknown fields. In contrast to
  // party_record, an emptied code is really removed, so an item moved from "zero" to "standard"
  // does not keep a reason that no longer fits.
  ordered_json record = former.is_object() ? former : ordered_json::object();
  record["category"] = form.category;
  if (form.exemption_code.empty()) {
    record.erase("exemption_code");
  } else {
    record["exemption_code"] = form.exemption_code;
  }
  return record;
}

// ---- placing entries -----------------------------------------------------------

ordered_json entry_of(const ordered_json& doc, const std::string& section, const std::string& name) {
  // Callers get a copy, so editing it does not touch the document; store_entry has to put it back.
  if (!doc.is_object()) return ordered_json::object();
  auto map = doc.find(section);
  if (map == doc.end() || !map->is_object()) return ordered_json::object();
  auto entry = map->find(name);
  if (entry == map->end() || !entry->is_object()) return ordered_json::object();
  return *entry;
}

std::optional<std::string> store_entry(ordered_json& doc, const std::string& section,
                                       const std::optional<std::string>& former_name, const std::string& name,
                                       ordered_json record) {
  // The check must come before the section is opened for writing, because adding a key to a list
  // or a text would throw. The document itself must be a map, which read_for_change ensures.
  if (auto problem = _section_problem(doc, section)) return problem;
  // For an absent section operator[] adds a null at the end, which the next line turns into an
  // empty map.
  ordered_json& map = doc[section];
  if (map.is_null()) map = ordered_json::object();
  // A renamed entry moves to the end unless the new name exists: with A, B, C, renaming A to D
  // gives B, C, D. The comparison matters, since erasing an entry saved under its own name would
  // lose its place.
  if (former_name && *former_name != name) map.erase(*former_name);
  // operator[] keeps an existing key where it stands and appends a new one.
  map[name] = std::move(record);
  return std::nullopt;
}

std::optional<std::string> remove_entry(ordered_json& doc, const std::string& section,
                                        const std::string& name) {
  if (auto problem = _section_problem(doc, section)) return problem;
  auto map = doc.find(section);
  // A null section passes the check above but is not a map, so it is left as it is. Erasing a name
  // that is absent does nothing.
  if (map != doc.end() && map->is_object()) map->erase(name);
  return std::nullopt;
}

}  // namespace agent_ui
