// What the Customers and Item VAT tabs do to parties.json and items.json,
// without widgets: reading and writing the files, the rows the tables show,
// the forms' fields and checks, the record merge and where an entry goes.
//
// Every change is made to the file as it is on disk at that moment (another
// window or a hand edit may have changed it since the table was loaded), and
// a file that exists but cannot be read is never replaced: the clerk's
// hand-edited content would be lost.
#pragma once

#include <QtGlobal>
#include <nlohmann/json.hpp>

#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace agent_ui {

using nlohmann::ordered_json;

// One field of a FormDialog. Kinds: "text", "secret" (shown as "*"),
// "choice" (picked from `choices` only) and "bool" (a check box); any other
// kind is a text entry.
struct FormField {
  std::string key;
  std::string label;  // UTF-8
  std::string kind = "text";
  std::vector<std::string> choices;
  // A choice only: what each choice shows, in the same order (the choice
  // itself where none is given).
  std::vector<std::string> choice_labels = {};
  // A choice only: the key of another choice field. While that field's
  // value is `v`, only the choices for which offers(v, choice) holds are
  // offered; a pick that no longer fits is dropped for the first that does.
  std::string follows = {};
  std::function<bool(const std::string& followed, const std::string& choice)> offers = {};
};

// The categories the item form offers: how an item is taxed at home. An
// export is decided by the customer's country, not by the item; "export"
// and "reduced" stay valid in items.json but are not offered.
inline const std::vector<std::string> VAT_CATEGORIES = {"standard", "zero", "exempt", "reverse_charge",
                                                        "outside_scope"};
// Oman rejects a zero-rated, export or exempt line that gives no reason code.
inline const std::vector<std::string> CATEGORIES_NEEDING_CODE = {"zero", "export", "exempt"};
inline const std::vector<std::string> ID_SCHEMES = {"",       "CR",    "TIN",  "CID",
                                                    "PASNUM", "OTHID", "ICID", "SZLN"};
inline const std::array<std::pair<const char*, const char*>, 6> ADDRESS_FIELDS = {{
    {"street", QT_TRANSLATE_NOOP("agent_ui", "Street")},
    {"street2", QT_TRANSLATE_NOOP("agent_ui", "Street (line 2)")},
    {"city", QT_TRANSLATE_NOOP("agent_ui", "City")},
    {"region", QT_TRANSLATE_NOOP("agent_ui", "Region / Governorate")},
    {"postal_code", QT_TRANSLATE_NOOP("agent_ui", "Postal code")},
    {"country", QT_TRANSLATE_NOOP("agent_ui", "Country code")},
}};

// ---- values --------------------------------------------------------------

// The text a form or a table shows for a stored value: "" for absent (null
// pointer), null, false, 0 and empty text; texts as they are; anything else
// as its JSON text.
std::string value_text(const ordered_json* value);
// value_text of record[key]; "" when the record is not a map.
std::string field_text(const ordered_json& record, const std::string& key);

// Whether the value of some required key, as text and trimmed, is empty.
bool missing_required(const ordered_json& values, const std::set<std::string>& required);

// ---- the files -------------------------------------------------------------

// The document when the file holds a JSON object; an empty map for a missing
// or unreadable file, one that does not parse and any other top level.
ordered_json _read_json(const std::filesystem::path& path);

// Writes the document (two-space indent, non-ASCII as is, no final newline)
// to "<path>.tmp", creating missing folders, then puts it in place of the
// file in one step. nullopt on success, else what went wrong.
std::optional<std::string> _write_json(const std::filesystem::path& path, const ordered_json& doc);

// A data file read for a change: a missing file is an empty document; one
// that exists but cannot be read, does not parse or is not a JSON object
// sets `problem`, and must then be left alone.
struct DataFile {
  ordered_json doc = ordered_json::object();
  std::optional<std::string> problem;
};
DataFile read_for_change(const std::filesystem::path& path);

// One change: edits the document, or gives the reason it cannot.
using Change = std::function<std::optional<std::string>(ordered_json& doc)>;

// Reads the file afresh, applies the change and writes the result. nullopt
// on success; otherwise the message for the "Could not save" box, with the
// file untouched.
std::optional<std::string> change_data_file(const std::filesystem::path& path, const Change& change);

// ---- the tables -------------------------------------------------------------

struct PartyRow {
  std::string identity;  // "{role}|{name}"
  std::string name, type, city, country, identifier;
};
// Rows of the seller, then the buyers, in file order; comment keys ("_...")
// and entries that are not maps are left out, as are sections that are not
// maps.
std::vector<PartyRow> party_rows(const ordered_json& parties);
// The role and the name of a row identity, split at its first "|".
std::pair<std::string, std::string> split_identity(const std::string& identity);

struct ItemRow {
  std::string name, category, exemption_code;
};
// Rows of the items map; "standard" where an entry has no category (the
// file's "default" is not shown).
std::vector<ItemRow> item_rows(const ordered_json& items_cfg);

// The "units" section: a TallyPrime unit word and its UN/ECE code. Comment
// keys and values that are not texts are left out.
struct UnitRow {
  std::string word, code, shown;  // shown: "code – name", or the code as stored
};
std::vector<UnitRow> unit_rows(const ordered_json& items_cfg);

// ---- the forms --------------------------------------------------------------

std::vector<FormField> _party_fields();
std::vector<FormField> _item_fields();
std::vector<FormField> _unit_fields();

// What the form opens with: the record's fields plus "name".
ordered_json form_values(const ordered_json& former, const std::optional<std::string>& former_name);

// A warning box that refuses what the clerk typed, and the field to correct.
struct Refusal {
  std::string title, text;
  std::string field;
};

// The party form checked: the name and the non-empty fields trimmed, in form
// order, with the country in upper case ("OM" when left empty).
struct PartyForm {
  std::string name;
  ordered_json fields = ordered_json::object();
};
std::variant<PartyForm, Refusal> party_from_form(const ordered_json& collected);
// The record stored: the form's fields first, then the former record's other
// fields unchanged. An emptied field keeps its former value.
ordered_json party_record(const PartyForm& form, const ordered_json& former);

struct ItemForm {
  std::string name, category, exemption_code;
};
std::variant<ItemForm, Refusal> item_from_form(const ordered_json& collected);
// The unit form checked: the word trimmed and in upper case (as the
// connector compares it), the code one of unit_codes(), and the word not one
// the connector already maps itself.
struct UnitForm {
  std::string word, code;
};
std::variant<UnitForm, Refusal> unit_from_form(const ordered_json& collected);

// The former record with the category set and the code set, or removed when
// empty; every other field stays.
ordered_json item_record(const ItemForm& form, const ordered_json& former);

// ---- placing entries -----------------------------------------------------------

// doc[section][name] when that is a map, else an empty map.
ordered_json entry_of(const ordered_json& doc, const std::string& section, const std::string& name);

// Stores `record` under `name` in doc[section], creating the section at the
// end (in place of a null one). A renamed entry's former name is removed
// first. An existing entry of that name is replaced where it stands;
// otherwise the entry goes to the end. Refuses a section that holds
// something other than a map (the reason is about the file's content).
std::optional<std::string> store_entry(ordered_json& doc, const std::string& section,
                                       const std::optional<std::string>& former_name, const std::string& name,
                                       ordered_json record);
// Removes doc[section][name]; no section or no entry is nothing to do.
std::optional<std::string> remove_entry(ordered_json& doc, const std::string& section,
                                        const std::string& name);

}  // namespace agent_ui
