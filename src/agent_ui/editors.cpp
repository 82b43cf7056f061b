// The window's Customers and Item VAT tabs. Their behaviour lives in Editors
// (editor_tabs.cpp); the window gives them its main window for the boxes and
// forms, and its restart offer for every saved change.
#include "agent_ui/editors.h"
#include "agent_ui/settings_form.h"
#include "agent_ui/status_window.h"

#include <QMainWindow>

namespace agent_ui {

namespace {

std::shared_ptr<Editors>& _editors_of(StatusWindow& window, std::shared_ptr<Editors>& editors) {
  if (!editors) {
    // The connector rereads both files at its next check: a save needs no
    // restart, and the next refreshes show what it makes of the change.
    editors = std::make_shared<Editors>(
        window.window(), [&window](const QString&) { window.refresh(); },
        [] { return configured_company(settings_file()); });
  }
  return editors;
}

}  // namespace

void StatusWindow::_build_customers_tab(QWidget* tab) {
  _editors_of(*this, editors)->build_parties_tab(tab);
}

void StatusWindow::_build_items_tab(QWidget* tab) {
  _editors_of(*this, editors)->build_items_tab(tab);
}

}  // namespace agent_ui
