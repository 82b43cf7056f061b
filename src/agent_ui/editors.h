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

class QTreeWidget;
class QWidget;

namespace agent_ui {

// Where the data file `name` is read and written: agent_config::resource by
// default. Tests point it at a temporary folder.
using DataFileLocator = std::function<std::filesystem::path(std::string_view name)>;
DataFileLocator& data_file_locator();

struct Editors {
  // `parent` owns the message boxes and the forms; `offer_restart` runs
  // after every change that was saved, with what was saved.
  Editors(QWidget* parent, std::function<void(const QString&)> offer_restart);

  // Build the tabs' contents into `tab` and load their tables.
  void build_parties_tab(QWidget* tab);
  void build_items_tab(QWidget* tab);

  // The Customers tab.
  void _load_parties();
  void _edit_party(bool is_new = false);
  void _remove_party();
  // The Item VAT tab.
  void _load_items();
  void _edit_item(bool is_new = false);
  void _remove_item();

  // The documents as last read.
  ordered_json parties = ordered_json::object();
  ordered_json items_cfg = ordered_json::object();

  // Rows carry their identity ("{role}|{name}", or the item name) in
  // Qt::UserRole of column 0.
  QTreeWidget* parties_table = nullptr;
  QTreeWidget* items_table = nullptr;

 private:
  // The selected row's identity; nullopt when no row is selected.
  std::optional<std::string> _selected(QTreeWidget* table) const;

  QWidget* parent_;
  std::function<void(const QString&)> offer_restart_;
};

}  // namespace agent_ui
