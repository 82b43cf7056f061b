// The Customers and Item VAT tabs: a table of the entries of parties.json or
// items.json each, edited one entry at a time through a FormDialog.
//
// Each add, edit or remove re-reads its file, applies the one change, writes
// and reloads the table from the disk, so a change made meanwhile by another
// window or by hand is kept, and a change that failed to save is not slipped
// into a later one.
#pragma once

#include "agent_ui/editor_files.h"

#include <QString>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

class QLabel;
class QTreeWidget;
class QWidget;

namespace agent_ui {

// Where the data file `name` is read and written: agent_config::resource by
// default. Tests point it at a temporary folder.
using DataFileLocator = std::function<std::filesystem::path(std::string_view name)>;
DataFileLocator& data_file_locator();

// The company the seller's entry is kept under: the configured TallyPrime
// company as the connector resolves it now. Tests point it elsewhere.
using CompanyNameSource = std::function<std::string()>;

struct Editors {
  // `parent` owns the message boxes and the forms; `saved` runs after every
  // change that was saved, with what was saved. The connector rereads both
  // files at its next check, so no restart is asked for: the tab only says
  // when the change is used.
  Editors(QWidget* parent, std::function<void(const QString&)> saved, CompanyNameSource company);

  // Build the tabs' contents into `tab` and load their tables.
  void build_parties_tab(QWidget* tab);
  void build_items_tab(QWidget* tab);

  // The Customers tab.
  void _load_parties();
  void _edit_party(bool is_new = false);
  // "My company": the seller's entry under the configured company's name,
  // opened for editing, or a new one prefilled with that name.
  void _edit_own_company();
  void _remove_party();
  // The Item VAT tab: items, then the units section.
  void _load_items();
  void _edit_item(bool is_new = false);
  void _remove_item();
  void _edit_unit(bool is_new = false);
  void _remove_unit();

  // The documents as last read.
  ordered_json parties = ordered_json::object();
  ordered_json items_cfg = ordered_json::object();

  // Rows carry their identity ("{role}|{name}", or the item name) in
  // Qt::UserRole of column 0.
  QTreeWidget* parties_table = nullptr;
  QTreeWidget* items_table = nullptr;
  QTreeWidget* units_table = nullptr;  // identity: the unit word as stored
  // Under each tab's buttons: what was saved last and when it is used.
  QLabel* parties_note = nullptr;
  QLabel* items_note = nullptr;

 private:
  // The selected row's identity; nullopt when no row is selected.
  std::optional<std::string> _selected(QTreeWidget* table) const;

  // Reports a saved change in the tab's note and to the window.
  void _saved(QLabel* note, const QString& what);
  // Opens the party form for `role` on `former_name` (nullopt: a new entry,
  // named `new_name` when given), then stores what was saved.
  void _edit_party_entry(const std::string& role, const std::optional<std::string>& former_name,
                         const std::optional<std::string>& new_name);

  QWidget* parent_;
  std::function<void(const QString&)> saved_;
  CompanyNameSource company_;
};

}  // namespace agent_ui
