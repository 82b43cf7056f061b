/*
 * Turns the YAML settings file into the values of the Settings form and writes the form's values
 * back into it. Loading goes from read_settings_document() to settings_view(), which fills gaps
 * with the defaults. Saving checks the fields, reads the file again, merges the fields into that
 * fresh document and replaces the file through a temporary one. An unreadable file or a section of
 * the wrong shape stops the save before anything is written, so the order of steps in
 * save_settings() matters.
 */
#include "agent_ui/settings_form.h"

#include "agent_config/api_key.h"
#include "agent_config/settings.h"
#include "agent_config/settings_table.h"
#include "agent_config/yaml_reader.h"
#include "agent_config/yaml_writer.h"
#include "agent_ui/ui_words.h"
#include "platform/platform.h"
#include "support/text.h"

#include <QChar>
#include <QCoreApplication>
#include <QList>
#include <QString>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <system_error>

namespace agent_ui {

namespace fs = std::filesystem;
using agent_config::YamlValue;

namespace {

// The sections the form writes into, in the order a new file gets them.
const char* const SECTIONS[] = {"platform", "tally", "agent"};
// Written only once something in it differs from the defaults, so a file
// that never needed it does not grow it.
const char* const INVOICE_SECTION = "invoice";

// Starts with a space because it is appended to a finished sentence.
const char* const LEFT_AS_IT_IS = " The file was left as it is; correct or remove it, then save again.";

std::string shown(const fs::path& path) {
  return platform::path_to_utf8(path);
}

// Gives a shared empty map for a section that is absent or not a map, so callers can dereference
// the result and look up keys without a check. The pointer otherwise leads into `document`, which
// must outlive it.
const YamlValue* section_of(const YamlValue& document, std::string_view name) {
  static const YamlValue empty = YamlValue::make_map();
  const YamlValue* section = document.find(name);
  return section && section->is_map() ? section : &empty;
}

// A value the agent takes as "not there": absent or null.
const YamlValue* present(const YamlValue* value) {
  return value && !value->is_null() ? value : nullptr;
}

// A section that holds nothing, so a map may take its place without loss.
bool holds_nothing(const YamlValue& section) {
  return section.is_null() || (section.is_text() && support::is_blank(section.text)) ||
         (section.is_sequence() && section.items.empty());
}

// Finds a section whose content a save would destroy, since ensure_section() replaces whatever is
// not a map. A section holding the number 5 is reported; one that is null, blank or an empty list
// is not, as nothing is lost there.
std::optional<std::string> section_problem(const YamlValue& document, const fs::path& path) {
  // "ui" too: the language is written into it.
  for (const char* name : {SECTIONS[0], SECTIONS[1], SECTIONS[2], INVOICE_SECTION, "ui"}) {
    const YamlValue* section = document.find(name);
    if (section && !section->is_map() && !holds_nothing(*section))
      return shown(path) + " could not be read: its section \"" + name + "\" does not hold settings." +
             LEFT_AS_IT_IS;
  }
  return std::nullopt;
}

// An existing key keeps its place in the map and only its value changes; a new key goes to the
// end.
void set_key(YamlValue& map, std::string_view key, YamlValue value) {
  if (YamlValue* existing = map.find(key))
    *existing = std::move(value);
  else
    map.entries.emplace_back(YamlValue::make_text(std::string(key)), std::move(value));
}

// Removes every entry with this name, so a repeated key does not survive.
void remove_key(YamlValue& map, std::string_view key) {
  std::erase_if(map.entries,
                [&](const auto& entry) { return entry.first.is_text() && entry.first.text == key; });
}

// A blank field is no problem, because _or_default() puts the default in its place when the
// settings are merged.
std::optional<std::string> _payment_problem(std::string_view field) {
  if (support::is_blank(field)) return std::nullopt;
  return agent_config::payment_text_problem(field);
}

std::string _or_default(std::string_view field, const char* fallback) {
  const std::string text = support::trim(field);
  return text.empty() ? std::string(fallback) : text;
}

// Returns a reference into the document, creating the section if needed. Content that is not a map
// is dropped, so section_problem() has to pass the document first.
YamlValue& ensure_section(YamlValue& document, std::string_view name) {
  YamlValue* section = document.find(name);
  if (!section) {
    document.entries.emplace_back(YamlValue::make_text(std::string(name)), YamlValue::make_map());
    return document.entries.back().second;
  }
  if (!section->is_map()) *section = YamlValue::make_map();
  return *section;
}

YamlValue make_int(long long value) {
  YamlValue v;
  v.kind = YamlValue::Kind::Int;
  v.text = std::to_string(value);
  return v;
}

// Both the flag and the text are filled, so reading either one gives the same answer.
YamlValue make_bool(bool value) {
  YamlValue v;
  v.kind = YamlValue::Kind::Bool;
  v.boolean = value;
  v.text = value ? "true" : "false";
  return v;
}

// Whether the agent would find a key in this field: only non-blank text
// counts, as when it reads the key.
bool holds_key(const YamlValue& platform_section, std::string_view field) {
  const YamlValue* value = platform_section.find(field);
  return value && value->is_text() && !support::is_blank(value->text);
}

}  // namespace

fs::path settings_file() {
  // Both parts are settled once the process has initialised: the accepted
  // file never changes, nor does the per-user folder.
  return agent_config::config_path().value_or(agent_config::default_config_path());
}

// A missing file and an empty one both come back without a problem, so a save may create or fill
// them. A file that exists but cannot be read as settings comes back with `problem` set, which
// keeps a save from overwriting it.
SettingsDocument read_settings_document(const fs::path& path) {
  SettingsDocument result;
  std::error_code ec;
  // Only a clear "not there" counts as missing. If the question itself fails, say for lack of
  // rights, the code goes on to open the file.
  if (!fs::exists(path, ec) && !ec) return result;
  std::string text;
  {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    if (in) content << in.rdbuf();
    // A folder is asked about separately, since on some platforms it can be opened like a file. An
    // empty file passes: inserting nothing sets the fail bit on `content`, not on `in`.
    if (!in || in.bad() || fs::is_directory(path, ec)) {
      std::string reason =
          fs::is_directory(path, ec) ? "it is a folder" : std::generic_category().message(errno);
      result.problem = shown(path) + " could not be read (" + reason + ")." + LEFT_AS_IT_IS;
      return result;
    }
    text = content.str();
  }
  YamlValue parsed;
  try {
    parsed = agent_config::parse_yaml(text);
  } catch (const std::exception& e) {
    result.problem = shown(path) + " could not be read (" + e.what() + ")." + LEFT_AS_IT_IS;
    return result;
  }
  if (parsed.is_null()) return result;
  // A list or a single value at the top level has no place for sections, and replacing it would
  // lose what it holds.
  if (!parsed.is_map()) {
    result.problem = shown(path) +
                     " could not be read: it does not hold settings (its top level is not a mapping)." +
                     LEFT_AS_IT_IS;
    return result;
  }
  result.document = std::move(parsed);
  return result;
}

// Drops the problem, so an unreadable file looks like one without settings. That suits a lookup
// with a default, but a document read this way must not be written back.
YamlValue _read_yaml(const fs::path& path) {
  return read_settings_document(path).document;
}

// Returns nothing on success, otherwise an error text that save_settings() puts into its own
// sentence.
std::optional<std::string> _write_yaml(const fs::path& path, const YamlValue& document) {
  std::error_code ec;
  fs::path folder = path.parent_path();
  if (!folder.empty() && !fs::is_directory(folder, ec)) {
    fs::create_directories(folder, ec);
    if (ec) return "could not create the folder " + shown(folder) + " (" + ec.message() + ")";
  }
  // The text is complete before any file is written, so a document that cannot be turned into YAML
  // leaves the old file as it was.
  std::string text;
  try {
    text = agent_config::write_yaml(document);
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
  // The suffix is added to the full name, so settings.yaml gets settings.yaml.tmp in the same
  // folder, where a replace need not cross volumes.
  fs::path temporary = path;
  temporary += ".tmp";
  std::string error;
  // Owner-only: the file may hold the API key.
  if (!platform::write_owner_only_file(temporary, text, &error))
    return "could not write " + shown(temporary) + " (" + error + ")";
  // The finished file takes the old one's place in one step, so a reader finds either the old
  // settings or the new ones, not half of them.
  if (!platform::atomic_replace(temporary, path, &error))
    return "could not replace " + shown(path) + " (" + error + ")";
  return std::nullopt;
}

bool auto_send_on(const YamlValue* value) {
  // The agent's own reading (agent_config::get_bool with default false), so
  // the box never shows sending on while the agent only detects.
  if (!present(value)) return false;
  if (value->kind == YamlValue::Kind::Bool) return value->boolean;
  // Text and numbers are compared as words: 1, "Yes" and " on " switch sending on, while "2",
  // "maybe" or an empty text leave it off.
  std::string word = support::to_lower_ascii(support::trim(value->as_text()));
  return word == "1" || word == "true" || word == "yes" || word == "on";
}

// Shows the settings as they are in effect: a value that is absent or null appears as its default.
// The document is not changed, so opening the form writes nothing.
SettingsView settings_view(const YamlValue& document) {
  const YamlValue& tally = *section_of(document, "tally");
  const YamlValue& agent = *section_of(document, "agent");
  const YamlValue& platform_section = *section_of(document, "platform");

  SettingsView view;
  SettingsFields& f = view.fields;
  if (const YamlValue* company = present(tally.find("company"))) f.company = company->as_text();
  if (const YamlValue* prefixes = present(agent.find("invoice_prefixes"))) {
    // The file may hold a list or plain text. A list of A and B is shown as "A, B", which
    // join_prefixes() later turns into "A,B".
    if (prefixes->is_sequence()) {
      for (size_t i = 0; i < prefixes->items.size(); ++i)
        f.prefixes += (i ? ", " : "") + prefixes->items[i].as_text();
    } else {
      f.prefixes = prefixes->as_text();
    }
  }
  const YamlValue* poll = present(agent.find("poll_seconds"));
  f.poll = poll ? poll->as_text() : std::to_string(agent_config::DEFAULT_POLL_SECONDS);
  const YamlValue* url = present(tally.find("url"));
  f.tally_url = url ? url->as_text() : agent_config::DEFAULT_TALLY_URL;
  f.auto_send = auto_send_on(agent.find("auto_send"));
  const YamlValue& invoice = *section_of(document, INVOICE_SECTION);
  const YamlValue* means = present(invoice.find("payment_means"));
  f.payment_means = means ? means->as_text() : agent_config::DEFAULT_PAYMENT_MEANS;
  const YamlValue* terms = present(invoice.find("payment_terms"));
  f.payment_terms = terms ? terms->as_text() : agent_config::DEFAULT_PAYMENT_TERMS;
  // No prefixes in the file: the agent uses its defaults, so those are the
  // ones in use.
  if (support::trim(f.prefixes).empty()) {
    f.prefixes.clear();
    for (const std::string& prefix : agent_config::DEFAULT_SEND_PREFIXES)
      f.prefixes += (f.prefixes.empty() ? "" : ", ") + prefix;
  }
  const YamlValue* base_url = present(platform_section.find("base_url"));
  f.platform = platform_address(base_url ? base_url->as_text() : std::string());
  // Only the presence of a key is reported. The key itself is not put into the fields, and
  // merge_settings() takes an empty key field as "keep the stored one".
  bool stored = holds_key(platform_section, "api_key_enc") || holds_key(platform_section, "api_key");
  view.note = stored ? KEY_STORED_NOTE : NO_KEY_NOTE;
  if (const YamlValue* language = present(section_of(document, "ui")->find("language"))) {
    const std::string chosen = support::to_lower(support::trim(language->as_text()));
    // A language that is not on the list is passed over, and the field keeps its initial value.
    for (const std::string& known : agent_config::UI_LANGUAGES)
      if (chosen == known) f.language = chosen;
  }
  return view;
}

// The one form in which addresses are compared and saved: trimmed and without closing slashes, so
// " host// " becomes "host". A field that is blank or holds only slashes gives the default
// platform.
std::string platform_address(std::string_view field) {
  std::string address = support::trim(field);
  while (!address.empty() && address.back() == '/') address.pop_back();
  return address.empty() ? agent_config::DEFAULT_PLATFORM : address;
}

// Both sides are compared without closing slashes, and a blank address counts as the sandbox
// because it stands for the default. Letter case still matters.
bool is_sandbox(std::string_view address) {
  return platform_address(address) == agent_config::DEFAULT_PLATFORM;
}

std::optional<std::string> platform_address_problem(std::string_view address) {
  const std::string text = platform_address(address);
  const std::string lower = support::to_lower_ascii(text);
  // Finds spaces and control characters anywhere in the address. The unsigned type matters: as
  // negative values, the bytes of non-ASCII letters would count as blanks too.
  const bool blanks = std::any_of(text.begin(), text.end(), [](unsigned char c) { return c <= ' '; });
  // Takes what stands between the scheme and the first slash, question mark or hash, including a
  // port. An address that is only a scheme gives an empty host.
  auto host_after = [&](std::string_view scheme) {
    std::string rest = lower.substr(scheme.size());
    return rest.substr(0, rest.find_first_of("/?#"));
  };
  if (!blanks && lower.rfind("https://", 0) == 0 && !host_after("https://").empty()) return std::nullopt;
  if (!blanks && lower.rfind("http://", 0) == 0) {
    const std::string host = host_after("http://");
    for (const char* local : {"127.0.0.1", "localhost", "[::1]"}) {
      const std::string name = local;
      if (host == name || host.rfind(name + ":", 0) == 0) return std::nullopt;
    }
  }
  // The sentence is returned untranslated, only marked for translation; check_settings() passes it
  // through Words::tr().
  return QT_TRANSLATE_NOOP(
      "agent_ui",
      "Enter the platform's address as https://..., as Qalvo gave it to you. The API key "
      "goes with every call, so it is never sent over plain http:// except to this PC.");
}

// The environment variable wins over the file, and the file over the default. Blank values are
// skipped at both steps, so a variable set to spaces does not hide the company in the file.
std::string configured_company(const fs::path& path) {
  if (const auto env = platform::environment_variable("TALLY_COMPANY"); env && !support::is_blank(*env))
    return *env;
  const YamlValue document = _read_yaml(path);
  const YamlValue& tally = *section_of(document, "tally");
  const YamlValue* company = present(tally.find("company"));
  if (company && !support::is_blank(company->as_text())) return company->as_text();
  return agent_config::DEFAULT_COMPANY;
}

// Here an empty result means the field is refused, unlike the checks that return a problem. A
// blank field gives the default interval; a sign, a decimal point or an inner space is refused
// because it is not a digit.
std::optional<long long> parse_poll_seconds(std::string_view field) {
  std::string text = support::trim(field);
  if (text.empty()) return agent_config::DEFAULT_POLL_SECONDS;
  const long long limit = std::numeric_limits<long long>::max();
  long long value = 0;
  // Goes by whole code points, because some scripts have digits that take two UTF-16 units.
  for (char32_t c : QString::fromStdString(text).toUcs4()) {
    // Any script's decimal digits ("٧" is 7), but not other numerals such
    // as superscripts or fractions.
    if (QChar::category(c) != QChar::Number_DecimalDigit) return std::nullopt;
    int digit = QChar::digitValue(c);
    // Tests before multiplying, so the value cannot overflow. The limit ends in 7: with
    // 922337203685477580 read so far, a further 7 still fits and an 8 is refused.
    if (digit < 0 || value > (limit - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  // Zero is made of valid digits but is no interval.
  if (value < 1) return std::nullopt;
  return value;
}

// Trims each piece and leaves out empty ones, so "A, ,B," becomes "A,B". A field without any
// prefix gives an empty text, which settings_view() shows as the default prefixes.
std::string join_prefixes(std::string_view field) {
  std::string joined;
  size_t start = 0;
  for (;;) {
    size_t comma = field.find(',', start);
    std::string piece =
        support::trim(field.substr(start, comma == std::string_view::npos ? comma : comma - start));
    if (!piece.empty()) joined += (joined.empty() ? "" : ",") + piece;
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return joined;
}

// Reports the first problem only, in the order of the checks, and touches no file. The API key,
// TallyPrime's address, the prefixes and the language are not checked here.
std::optional<SaveRefusal> check_settings(const SettingsFields& fields) {
  if (!parse_poll_seconds(fields.poll))
    return SaveRefusal{BoxKind::warning, Words::tr("Check TallyPrime every").toStdString(),
                       Words::tr("Enter a whole number of seconds, for example 5.").toStdString()};
  if (support::trim(fields.company).empty())
    return SaveRefusal{
        BoxKind::warning, Words::tr("TallyPrime company").toStdString(),
        Words::tr("The company name is required, and must match TallyPrime exactly.").toStdString()};
  // Empty stands for the default, as an empty interval does.
  if (std::optional<std::string> problem = _payment_problem(fields.payment_means))
    return SaveRefusal{BoxKind::warning, Words::tr("Payment means").toStdString(),
                       Words::tr("The payment means %1. Enter it as every invoice should state it, for "
                                 "example credit_transfer.")
                           .arg(QString::fromStdString(*problem))
                           .toStdString()};
  if (std::optional<std::string> problem = _payment_problem(fields.payment_terms))
    return SaveRefusal{BoxKind::warning, Words::tr("Payment terms").toStdString(),
                       Words::tr("The payment terms %1. Enter them as every invoice should state them, "
                                 "for example Net 30.")
                           .arg(QString::fromStdString(*problem))
                           .toStdString()};
  if (std::optional<std::string> problem = platform_address_problem(fields.platform))
    return SaveRefusal{BoxKind::warning, Words::tr("Qalvo platform").toStdString(),
                       Words::tr(problem->c_str()).toStdString()};
  return std::nullopt;
}

// Changes only the keys the form manages and leaves the others in place. The caller must have
// checked the fields and the sections, and passes the interval already parsed.
void merge_settings(YamlValue& document, const SettingsFields& fields, long long poll_seconds) {
  if (!document.is_map()) document = YamlValue::make_map();
  // All three sections exist before references to them are taken, so the lookups below cannot give
  // null and no section is added while they are in use.
  for (const char* name : SECTIONS) ensure_section(document, name);
  YamlValue& platform_section = *document.find("platform");
  YamlValue& tally = *document.find("tally");
  YamlValue& agent = *document.find("agent");

  std::string key = support::trim(fields.api_key);
  // An empty field means the clerk entered no new key, so the stored one stays. A new key is kept
  // under one of the two names and the other is removed, so an old key does not remain beside it.
  if (!key.empty()) {
    std::optional<std::string> protected_key;
    if (agent_config::_dpapi_available()) protected_key = agent_config::_protect(key);
    if (protected_key) {
      set_key(platform_section, "api_key_enc", YamlValue::make_text(*protected_key));
      remove_key(platform_section, "api_key");
    } else {
      // The next start of any process of the program protects it.
      set_key(platform_section, "api_key", YamlValue::make_text(key));
      remove_key(platform_section, "api_key_enc");
    }
  }
  set_key(platform_section, "base_url", YamlValue::make_text(platform_address(fields.platform)));

  set_key(tally, "company", YamlValue::make_text(support::trim(fields.company)));
  std::string url = support::trim(fields.tally_url);
  set_key(tally, "url", YamlValue::make_text(url.empty() ? agent_config::DEFAULT_TALLY_URL : url));

  set_key(agent, "poll_seconds", make_int(poll_seconds));
  set_key(agent, "auto_send", make_bool(fields.auto_send));
  // Written as one comma-separated text, even where the file held a list before.
  set_key(agent, "invoice_prefixes", YamlValue::make_text(join_prefixes(fields.prefixes)));

  const std::string means = _or_default(fields.payment_means, agent_config::DEFAULT_PAYMENT_MEANS);
  const std::string terms = _or_default(fields.payment_terms, agent_config::DEFAULT_PAYMENT_TERMS);
  const YamlValue* invoice = document.find(INVOICE_SECTION);
  const bool has_means = invoice && invoice->is_map() && invoice->find("payment_means");
  const bool has_terms = invoice && invoice->is_map() && invoice->find("payment_terms");
  // A key that is already in the file must be written even when the field is back at its default.
  // If the file says Net 60 and the clerk clears the field, skipping the write would leave Net 60
  // in force.
  if (has_means || has_terms || means != agent_config::DEFAULT_PAYMENT_MEANS ||
      terms != agent_config::DEFAULT_PAYMENT_TERMS) {
    ensure_section(document, INVOICE_SECTION);
    YamlValue& section = *document.find(INVOICE_SECTION);
    set_key(section, "payment_means", YamlValue::make_text(means));
    set_key(section, "payment_terms", YamlValue::make_text(terms));
  }
  // The language goes into the file once it is chosen, or when the file has
  // one already; a file without it stays without it while "auto" is kept.
  const YamlValue* ui = document.find("ui");
  const bool in_file = ui && ui->is_map() && ui->find("language");
  if (in_file || fields.language != agent_config::DEFAULT_UI_LANGUAGE)
    set_key(ensure_section(document, "ui"), "language", YamlValue::make_text(fields.language));
}

// Returns nothing when the file was written, otherwise the box to show: a warning for a field to
// correct, an error when reading or writing failed.
std::optional<SaveRefusal> save_settings(const fs::path& path, const SettingsFields& fields) {
  if (std::optional<SaveRefusal> warning = check_settings(fields)) return warning;
  auto could_not_save = [](const std::string& error) {
    return SaveRefusal{
        BoxKind::error, Words::tr("Could not save").toStdString(),
        Words::tr("Settings were not saved.\n\n%1").arg(QString::fromStdString(error)).toStdString()};
  };
  // Read afresh: keys the form does not manage, and changes made since the
  // form was loaded, survive the save.
  SettingsDocument read = read_settings_document(path);
  if (read.problem) return could_not_save(*read.problem);
  // Has to come before the merge, which would replace such a section with an empty map.
  if (std::optional<std::string> problem = section_problem(read.document, path))
    return could_not_save(*problem);
  // The interval can be dereferenced because check_settings() has already refused a field that
  // does not parse.
  merge_settings(read.document, fields, *parse_poll_seconds(fields.poll));
  if (std::optional<std::string> error = _write_yaml(path, read.document)) return could_not_save(*error);
  return std::nullopt;
}

}  // namespace agent_ui
