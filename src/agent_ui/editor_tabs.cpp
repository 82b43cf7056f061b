/*
 * Builds the tabs for customers and for item VAT and units, and carries out their buttons. Each
 * table row holds a hidden identity, which an action uses to look the entry up again in the JSON
 * file. An edit goes from the file through FormDialog and a check function into change_data_file,
 * which applies the change to the document as it is at that moment; then the table is reloaded and
 * the outcome shown. The build functions must run before the load and edit functions, since they
 * create the tables and notes those use.
 */
#include "agent_config/data_dir.h"
#include "agent_ui/code_lists.h"
#include "agent_ui/editors.h"
#include "agent_ui/form_dialog.h"
#include "agent_ui/ui_language.h"
#include "agent_ui/ui_seams.h"
#include "agent_ui/ui_words.h"
#include "support/text.h"

#include <QCoreApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <utility>

namespace agent_ui {

namespace fs = std::filesystem;

namespace {

// Qt reads the std::string as UTF-8, and toStdString in _selected writes UTF-8 again, so names in
// Arabic come back unchanged.
QString _q(const std::string& text) {
  return QString::fromStdString(text);
}

// A double click anywhere in a table, on a row or not, acts as "Edit" does.
class _DoubleClick : public QObject {
 public:
  // The filter is a child of the object it is given, which deletes it, so nobody has to keep a
  // pointer to it.
  _DoubleClick(QObject* parent, std::function<void()> action) : QObject(parent), action_(std::move(action)) {}

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::MouseButtonDblClick) return QObject::eventFilter(watched, event);
    action_();
    // Returning true ends the event here, so the table does not also handle the double click in
    // its own way.
    return true;
  }

 private:
  std::function<void()> action_;
};

// One table column, with its starting width in pixels.
struct Column {
  QString heading;
  int width;
};

// The help text, the table and the buttons under it, added to `layout`;
// gives the table.
QTreeWidget* _build_section(QWidget* tab, QVBoxLayout* layout, const QString& help,
                            std::initializer_list<Column> columns,
                            std::initializer_list<std::pair<QString, std::function<void()>>> buttons,
                            std::function<void()> on_double_click, int stretch = 1) {
  auto* text = new QLabel(help, tab);
  text->setWordWrap(true);
  text->setMaximumWidth(740);
  text->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  text->setProperty("role", "key");  // drawn in MUTED by the window
  layout->addWidget(text);
  layout->addSpacing(10);

  auto* table = new QTreeWidget(tab);
  table->setRootIsDecorated(false);
  // Qt then takes the height of one row for all of them, so no row may need more height than the
  // others.
  table->setUniformRowHeights(true);
  table->setAllColumnsShowFocus(true);
  // _selected takes the first selected row and relies on there being at most one.
  table->setSelectionMode(QAbstractItemView::SingleSelection);
  // Values are changed through the forms, where they are checked, and not in the cells.
  table->setEditTriggers(QAbstractItemView::NoEditTriggers);
  table->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  table->setColumnCount(static_cast<int>(columns.size()));
  QStringList headings;
  for (const Column& column : columns) headings << column.heading;
  table->setHeaderLabels(headings);
  table->header()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  // Without this the last column would grow to fill the table and ignore its given width.
  table->header()->setStretchLastSection(false);
  int index = 0;
  for (const Column& column : columns) table->setColumnWidth(index++, column.width);
  // Mouse events of a scrolling view arrive at its viewport, not at the table itself, so the
  // filter has to sit there. That covers the empty space below the rows, while the header is a
  // separate widget and is not affected.
  table->viewport()->installEventFilter(new _DoubleClick(table, std::move(on_double_click)));
  layout->addWidget(table, stretch);
  layout->addSpacing(10);

  auto* bar = new QHBoxLayout();
  bar->setSpacing(8);
  // The elements of an initializer list are const and end with the call, so each connection stores
  // its own copy of the action.
  for (const auto& [label, action] : buttons) {
    auto* button = new QPushButton(label, tab);
    // With the tab as context the connection ends when the tab is destroyed. The actions also hold
    // a pointer to the Editors object, which Qt does not track, so that object must live as long
    // as the buttons can be clicked.
    QObject::connect(button, &QPushButton::clicked, tab, action);
    bar->addWidget(button);
  }
  // The stretch takes up the spare width after the last button, which keeps the buttons together
  // at the start of the line.
  bar->addStretch(1);
  layout->addLayout(bar);
  return table;
}

// Margins and spacing are zero because the gaps are put in one by one with addSpacing; the style's
// default spacing would be added on top of them.
QVBoxLayout* _tab_layout(QWidget* tab) {
  auto* layout = new QVBoxLayout(tab);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  return layout;
}

// The line under a tab's buttons that says what was saved and when it is
// used.
QLabel* _note(QWidget* tab, QVBoxLayout* layout) {
  // The label starts out empty and gets its text from _saved after the first successful change.
  auto* note = new QLabel(tab);
  note->setProperty("role", "key");
  note->setWordWrap(true);
  note->setMaximumWidth(740);
  layout->addSpacing(6);
  layout->addWidget(note);
  return note;
}

// Creating the item with the table as parent appends it and hands it over to the table, so rows
// appear in the order of the calls.
void _add_row(QTreeWidget* table, const std::string& identity, std::initializer_list<std::string> cells) {
  auto* row = new QTreeWidgetItem(table);
  int column = 0;
  for (const std::string& cell : cells) {
    row->setText(column, _q(cell));
    // The alignment is chosen for each cell from its own text, not once for the column.
    row->setTextAlignment(column, natural_alignment(row->text(column)));
    ++column;
  }
  // The identity is stored beside the visible text of the first column, where _selected reads it
  // back. The cells alone would not do: a party's type is shown as a label such as "Customer",
  // while the file needs the section name "buyers".
  row->setData(0, Qt::UserRole, _q(identity));
}

}  // namespace

// Returns a reference to one shared function object, so assigning to it redirects later lookups.
// The editors ask it again for each action and do not store paths, so a new locator takes effect
// at the next load or edit.
DataFileLocator& data_file_locator() {
  static DataFileLocator locator = [](std::string_view name) { return agent_config::resource(name); };
  return locator;
}

// Both callbacks may be empty; they are tested before they are called.
Editors::Editors(QWidget* parent, std::function<void(const QString&)> saved, CompanyNameSource company)
    : parent_(parent), saved_(std::move(saved)), company_(std::move(company)) {}

// Called after a change has been written without error. The note gets the message plus the
// sentence about the next check, while the callback gets the short message alone.
void Editors::_saved(QLabel* note, const QString& what) {
  if (note != nullptr)
    note->setText(what + QStringLiteral(" ") +
                  Words::tr("The connector uses the change at its next check; it needs no restart."));
  if (saved_) saved_(what);
}

// Gives the hidden identity of the selected row, or nullopt when the table has not been built or
// no row is selected.
std::optional<std::string> Editors::_selected(QTreeWidget* table) const {
  if (table == nullptr) return std::nullopt;
  QList<QTreeWidgetItem*> rows = table->selectedItems();
  if (rows.isEmpty()) return std::nullopt;
  return rows.front()->data(0, Qt::UserRole).toString().toStdString();
}

// ---- Customers ---------------------------------------------------------------

void Editors::build_parties_tab(QWidget* tab) {
  QVBoxLayout* layout = _tab_layout(tab);
  parties_table = _build_section(
      tab, layout,
      Words::tr("Addresses for your own company and your customers. TallyPrime cannot supply these, and "
                "they appear on the invoice.\nCountry matters: anything other than OM makes every invoice "
                "to that customer a zero-rated export."),
      {{Words::tr("Name in TallyPrime"), 260},
       {Words::tr("Type"), 80},
       {Words::tr("City"), 120},
       {Words::tr("Country"), 70},
       {Words::tr("CR / other id"), 130}},
      {{Words::tr("My company"), [this] { _edit_own_company(); }},
       {Words::tr("Add customer"), [this] { _edit_party(true); }},
       {Words::tr("Edit"), [this] { _edit_party(); }},
       {Words::tr("Remove"), [this] { _remove_party(); }}},
      [this] { _edit_party(); });
  // Added after the section so that it stands below the buttons, and created before any action can
  // report through it.
  parties_note = _note(tab, layout);
  // Comes last because it fills parties_table without testing the pointer.
  _load_parties();
}

void Editors::_load_parties() {
  // An unreadable file gives an empty map here and so an empty table. Saving is still held back in
  // that case, because change_data_file refuses a file it cannot read.
  parties = _read_json(data_file_locator()("parties.json"));
  // Clearing deletes the rows and with them the selection, so after a reload the user has to pick
  // a row again.
  parties_table->clear();
  for (const PartyRow& row : party_rows(parties)) {
    _add_row(parties_table, row.identity, {row.name, row.type, row.city, row.country, row.identifier});
  }
}

// A new entry made here is a customer and goes into "buyers"; the own company has its own button.
// Without is_new the selected row is edited, which is also what a double click does.
void Editors::_edit_party(bool is_new) {
  if (is_new) {
    _edit_party_entry("buyers", std::nullopt, std::nullopt);
    return;
  }
  std::optional<std::string> identity = _selected(parties_table);
  if (!identity) {
    show_box(parent_, BoxKind::information, Words::tr("Nothing selected"),
             Words::tr("Select a row to edit."));
    return;
  }
  // The identity "buyers|Gulf" gives the section "buyers" and the key "Gulf" in it.
  auto [role, name] = split_identity(*identity);
  _edit_party_entry(role, name, std::nullopt);
}

void Editors::_edit_own_company() {
  // Kept under the name the connector looks it up by: the configured
  // company, trimmed, as the connector trims the name it looks up.
  const std::string company = support::trim(company_ ? company_() : std::string());
  const ordered_json doc = _read_json(data_file_locator()("parties.json"));
  auto seller = doc.find("seller");
  // The order of the tests matters: on a const document operator[] may only be used for a key that
  // exists, so contains has to come before it.
  const bool known = seller != doc.end() && seller->is_object() && seller->contains(company) &&
                     (*seller)[company].is_object();
  // A known company is opened as an edit of its entry. Otherwise the form starts blank with the
  // configured name filled in, and saving adds an entry without replacing any seller stored under
  // another name.
  if (known)
    _edit_party_entry("seller", company, std::nullopt);
  else
    _edit_party_entry("seller", std::nullopt, company);
}

// former_name is the key of the entry being edited, or nullopt for an addition. new_name just
// fills in the name field of an added entry and is ignored when former_name is given.
void Editors::_edit_party_entry(const std::string& role, const std::optional<std::string>& former_name,
                                const std::optional<std::string>& new_name) {
  fs::path path = data_file_locator()("parties.json");
  // The form opens on the entry as it is on disk now, not as the table saw it.
  ordered_json former = former_name ? entry_of(_read_json(path), role, *former_name) : ordered_json::object();
  // The dialog gets the check as a function that returns a refusal, or nullopt when the values are
  // acceptable. The result is read right after construction, so the dialog has finished by then.
  FormDialog form(parent_, role == "seller" ? Words::tr("My company") : Words::tr("Customer"),
                  _party_fields(), form_values(former, former_name ? former_name : new_name), {"name"},
                  [](const ordered_json& values) {
                    auto checked = party_from_form(values);
                    const Refusal* refusal = std::get_if<Refusal>(&checked);
                    return refusal ? std::optional<Refusal>(*refusal) : std::nullopt;
                  });
  // No result means that the form was not confirmed, and nothing is written.
  if (!form.result) return;

  // The check given to the dialog passes back just the refusal, so the values are converted once
  // more to get the trimmed name and fields.
  auto checked = party_from_form(*form.result);
  if (const auto* refusal = std::get_if<Refusal>(&checked)) {
    show_box(parent_, BoxKind::warning, _q(refusal->title), _q(refusal->text));
    return;
  }
  const PartyForm& party = std::get<PartyForm>(checked);
  // The entry is looked up again in the document that is about to be written. If a field "vat" was
  // added while the form was open, it is in that record and party_record carries it over; the copy
  // read for the form would lose it.
  std::optional<std::string> error = change_data_file(path, [&](ordered_json& doc) {
    // Merge with the record as it is now, so fields added meanwhile survive.
    ordered_json now = former_name ? entry_of(doc, role, *former_name) : ordered_json::object();
    return store_entry(doc, role, former_name, party.name, party_record(party, now));
  });
  // Reloaded before the error is looked at, so the table behind the message shows what is really
  // on disk, whether or not the save worked.
  _load_parties();
  if (error) {
    show_box(parent_, BoxKind::error, Words::tr("Could not save"), _q(*error));
    return;
  }
  _saved(parties_note,
         role == "seller" ? Words::tr("Your company's details saved.") : Words::tr("Customer saved."));
}

void Editors::_remove_party() {
  std::optional<std::string> identity = _selected(parties_table);
  // With nothing selected the button does nothing, whereas "Edit" explains itself with a message.
  if (!identity) return;
  // The pair is kept in a variable because the two references below point into it and the lambda
  // further down uses them. Structured bindings would not serve there before C++20, where lambdas
  // cannot capture them.
  const auto identity_parts = split_identity(*identity);
  const std::string& role = identity_parts.first;
  const std::string& name = identity_parts.second;
  // The role decides, not the visible type, so the rule holds in any display language.
  if (role == "seller") {
    show_box(parent_, BoxKind::information, Words::tr("Cannot remove"),
             Words::tr("Your own company details are required on every invoice."));
    return;
  }
  // The name is put in after the translation, so a translated sentence can place it where its
  // grammar needs it.
  if (!show_box(parent_, BoxKind::question, Words::tr("Remove"), Words::tr("Remove %1?").arg(_q(name))))
    return;
  // If the customer has vanished from the file meanwhile, remove_entry treats that as success and
  // no error is shown.
  std::optional<std::string> error = change_data_file(
      data_file_locator()("parties.json"), [&](ordered_json& doc) { return remove_entry(doc, role, name); });
  _load_parties();
  if (error) {
    show_box(parent_, BoxKind::error, Words::tr("Could not save"), _q(*error));
    return;
  }
  _saved(parties_note, Words::tr("Customer removed."));
}

// ---- Item VAT ------------------------------------------------------------------

void Editors::build_items_tab(QWidget* tab) {
  // This tab has two tables over the same file, items.json: one for its "items" section and one
  // for its "units" section. They share a single note and a single load function.
  QVBoxLayout* layout = _tab_layout(tab);
  items_table = _build_section(
      tab, layout,
      Words::tr("How each stock item is taxed when sold in Oman. TallyPrime does not expose "
                "this over its gateway, so it is set here.\nAnything not listed is treated as "
                "standard-rated, which is the safe assumption. A sale to a customer abroad is a "
                "zero-rated export whatever is set here."),
      {{Words::tr("Stock item in TallyPrime"), 330},
       {Words::tr("VAT treatment"), 150},
       {Words::tr("Exemption code"), 160}},
      {{Words::tr("Add item"), [this] { _edit_item(true); }},
       {Words::tr("Edit"), [this] { _edit_item(); }},
       {Words::tr("Remove"), [this] { _remove_item(); }}},
      [this] { _edit_item(); }, 3);
  layout->addSpacing(14);
  // The stretch of 2 here against 3 for the items table splits the spare height, so of 500 spare
  // pixels the items get 300 and the units 200.
  units_table = _build_section(
      tab, layout,
      Words::tr("Units: a unit of measure TallyPrime uses that the connector does not know "
                "goes on the invoice as the code picked here. Common words (NOS, PCS, KGS, LTR, "
                "MTR, BOX, CTN and the like) are known already."),
      {{Words::tr("Unit in TallyPrime"), 330}, {Words::tr("Sent as"), 310}},
      {{Words::tr("Add unit"), [this] { _edit_unit(true); }},
       {Words::tr("Edit unit"), [this] { _edit_unit(); }},
       {Words::tr("Remove unit"), [this] { _remove_unit(); }}},
      [this] { _edit_unit(); }, 2);
  items_note = _note(tab, layout);
  // Both tables must exist by now, because one load fills them both.
  _load_items();
}

void Editors::_load_items() {
  // One read serves both tables, so they show the same state of the file.
  items_cfg = _read_json(data_file_locator()("items.json"));
  items_table->clear();
  for (const ItemRow& row : item_rows(items_cfg)) {
    // Items all come from one section, so the plain name is enough as identity; parties need the
    // role in front of it.
    _add_row(items_table, row.name, {row.name, row.category, row.exemption_code});
  }
  units_table->clear();
  // The word is the key in the file and serves as identity. The second cell is text for display
  // and is not read back.
  for (const UnitRow& row : unit_rows(items_cfg)) _add_row(units_table, row.word, {row.word, row.shown});
}

void Editors::_edit_item(bool is_new) {
  std::optional<std::string> former_name;
  if (!is_new) {
    former_name = _selected(items_table);
    if (!former_name) {
      show_box(parent_, BoxKind::information, Words::tr("Nothing selected"),
               Words::tr("Select a row to edit."));
      return;
    }
  }
  // A new item opens as standard. The same value stands in for the stored record when a new item
  // is saved, where item_record puts the chosen category in its place.
  const ordered_json fresh = {{"category", "standard"}};
  fs::path path = data_file_locator()("items.json");
  ordered_json former = former_name ? entry_of(_read_json(path), "items", *former_name) : fresh;
  // Only name and category are required outright. Whether a code is needed depends on the
  // category, so item_from_form decides that.
  FormDialog form(parent_, Words::tr("Stock item VAT treatment"), _item_fields(),
                  form_values(former, former_name), {"name", "category"}, [](const ordered_json& values) {
                    auto checked = item_from_form(values);
                    const Refusal* refusal = std::get_if<Refusal>(&checked);
                    return refusal ? std::optional<Refusal>(*refusal) : std::nullopt;
                  });
  if (!form.result) return;

  auto checked = item_from_form(*form.result);
  if (const auto* refusal = std::get_if<Refusal>(&checked)) {
    show_box(parent_, BoxKind::warning, _q(refusal->title), _q(refusal->text));
    return;
  }
  const ItemForm& item = std::get<ItemForm>(checked);
  // Merges with the record as it is in the file now: a hand-written "_note" stays, while an old
  // exemption code goes when the form has none, as when exempt is changed to standard. A changed
  // name makes store_entry drop the old key.
  std::optional<std::string> error = change_data_file(path, [&](ordered_json& doc) {
    ordered_json now = former_name ? entry_of(doc, "items", *former_name) : fresh;
    return store_entry(doc, "items", former_name, item.name, item_record(item, now));
  });
  _load_items();
  if (error) {
    show_box(parent_, BoxKind::error, Words::tr("Could not save"), _q(*error));
    return;
  }
  _saved(items_note, Words::tr("Item saved."));
}

// The question spells out the effect because an item that is not listed still gets a treatment: it
// counts as standard-rated.
void Editors::_remove_item() {
  std::optional<std::string> name = _selected(items_table);
  if (!name) return;
  if (!show_box(parent_, BoxKind::question, Words::tr("Remove"),
                Words::tr("Remove %1?\n\nIt will then be treated as standard-rated.").arg(_q(*name)))) {
    return;
  }
  // The row's identity is the item's name, so it can be used directly as the key in "items".
  std::optional<std::string> error =
      change_data_file(data_file_locator()("items.json"),
                       [&](ordered_json& doc) { return remove_entry(doc, "items", *name); });
  _load_items();
  if (error) {
    show_box(parent_, BoxKind::error, Words::tr("Could not save"), _q(*error));
    return;
  }
  _saved(items_note, Words::tr("Item removed."));
}

// ---- Units --------------------------------------------------------------------

void Editors::_edit_unit(bool is_new) {
  // Stays empty for a new unit, which tells store_entry further down to add an entry instead of
  // replacing one.
  std::optional<std::string> former_word;
  if (!is_new) {
    former_word = _selected(units_table);
    if (!former_word) {
      show_box(parent_, BoxKind::information, Words::tr("Nothing selected"),
               Words::tr("Select a row to edit."));
      return;
    }
  }
  fs::path path = data_file_locator()("items.json");
  // A unit is stored as a word with a plain text code, not as a record with fields, so the form's
  // values are put together here without form_values.
  ordered_json values = ordered_json::object();
  if (former_word) {
    values["name"] = *former_word;
    const ordered_json doc = _read_json(path);
    // The document is const, so the key must be known to exist before operator[] is used. The
    // pointer avoids a copy and is valid as long as doc is, to the end of this block.
    const ordered_json* units = doc.contains("units") ? &doc["units"] : nullptr;
    // If the units section or the code has the wrong type, or the word has gone from the file, the
    // code is left unset and the form opens without one.
    if (units && units->is_object() && units->contains(*former_word) && (*units)[*former_word].is_string())
      values["code"] = support::trim((*units)[*former_word].get<std::string>());
  }
  // Both the word and the code are required, since neither is of use without the other.
  FormDialog form(parent_, Words::tr("Unit of measure"), _unit_fields(), values, {"name", "code"},
                  [](const ordered_json& collected) {
                    auto checked = unit_from_form(collected);
                    const Refusal* refusal = std::get_if<Refusal>(&checked);
                    return refusal ? std::optional<Refusal>(*refusal) : std::nullopt;
                  });
  if (!form.result) return;
  auto checked = unit_from_form(*form.result);
  if (const auto* refusal = std::get_if<Refusal>(&checked)) {
    show_box(parent_, BoxKind::warning, _q(refusal->title), _q(refusal->text));
    return;
  }
  const UnitForm& unit = std::get<UnitForm>(checked);
  // The code replaces the old value whole; a plain text has no other fields to merge. With a
  // changed word, store_entry takes out the old one as well.
  std::optional<std::string> error = change_data_file(
      path, [&](ordered_json& doc) { return store_entry(doc, "units", former_word, unit.word, unit.code); });
  // This reloads the items table too, so a selection there is lost as well.
  _load_items();
  if (error) {
    show_box(parent_, BoxKind::error, Words::tr("Could not save"), _q(*error));
    return;
  }
  _saved(items_note, Words::tr("Unit saved."));
}

void Editors::_remove_unit() {
  std::optional<std::string> word = _selected(units_table);
  if (!word) return;
  // Removing a unit has another effect than removing an item: there is no default code to fall
  // back on, so the question says what invoices will carry instead.
  if (!show_box(parent_, BoxKind::question, Words::tr("Remove"),
                Words::tr("Remove the unit %1?\n\nInvoices then carry it as TallyPrime "
                          "writes it, which the platform may refuse.")
                    .arg(_q(*word)))) {
    return;
  }
  // Takes the word out of "units" alone; an item of the same name in "items" is not touched.
  std::optional<std::string> error =
      change_data_file(data_file_locator()("items.json"),
                       [&](ordered_json& doc) { return remove_entry(doc, "units", *word); });
  _load_items();
  if (error) {
    show_box(parent_, BoxKind::error, Words::tr("Could not save"), _q(*error));
    return;
  }
  _saved(items_note, Words::tr("Unit removed."));
}

}  // namespace agent_ui
