// The Customers and Item VAT tabs inside the status window: built with it,
// their boxes and forms over its main window, and every saved change ending
// in its restart offer.
#include "agent_ui/editors.h"
#include "agent_ui/form_dialog.h"
#include "agent_ui/status_window.h"
#include "agent_ui/ui_seams.h"
#include "agent_ui/ui_test_support.h"

#include "test_support.h"

#include <QLabel>
#include <QMainWindow>
#include <QTabWidget>
#include <QTest>
#include <QTreeWidget>

#include <gtest/gtest.h>

namespace agent_ui {
namespace {

namespace fs = std::filesystem;
using ::testing_support::read_file;
using ::testing_support::ScopedEnv;
using ::testing_support::TempDir;
using ::testing_support::write_file;

using testing_support::Box;

TEST(EditorsInTheWindow, TabsLoadWithTheWindowAndSavedChangesAskForNoRestart) {
  testing_support::test_application();
  TempDir tmp;
  ScopedEnv env("APPDATA", (tmp / "appdata").string());
  env.set("QALVO_AGENT_CONFIG", std::nullopt);
  // Nobody answers on the agent's port: the window finds it not running.
  env.set("AGENT_BIND_PORT", std::to_string(::testing_support::free_port()));
  write_file(tmp / "parties.json", R"({"buyers": {"Gulf Trading LLC": {"country": "OM"}}})");
  write_file(tmp / "items.json", R"({"items": {"Office Chair": {"category": "standard"}}})");

  DataFileLocator saved_locator = data_file_locator();
  FormRunner saved_runner = form_runner();
  testing_support::BoxRecorder recorder;
  const std::vector<Box>& boxes = recorder.boxes;
  data_file_locator() = [&](std::string_view name) { return tmp / std::string(name); };
  form_runner() = [](FormDialog& form) {
    form.set_var("name", "Oasis Foods");
    form._save();
  };

  {
    StatusWindow window;
    window.log_file = tmp / "agent.log";
    ASSERT_TRUE(QTest::qWaitFor([&] { return window._refreshes_done() >= 1; }, 15000));
    ASSERT_FALSE(window._running);
    ASSERT_TRUE(window.editors);
    Editors& editors = *window.editors;
    EXPECT_EQ(window.notebook->tabText(window.notebook->indexOf(window.notebook->widget(4))), "Customers");
    EXPECT_TRUE(window.notebook->widget(4)->isAncestorOf(editors.parties_table));
    EXPECT_TRUE(window.notebook->widget(5)->isAncestorOf(editors.items_table));
    EXPECT_EQ(editors.parties_table->topLevelItemCount(), 1);
    EXPECT_EQ(editors.items_table->topLevelItemCount(), 1);

    editors._edit_party(true);
    editors.items_table->setCurrentItem(editors.items_table->topLevelItem(0));
    editors._remove_item();

    std::vector<std::string> seen;
    for (const Box& box : boxes) {
      EXPECT_EQ(box.parent, window.window()) << box.title;
      seen.push_back(box.title + ": " + box.text);
    }
    // The connector rereads both files at its next check: nothing asks for
    // a restart, and each tab says when its change is used.
    EXPECT_EQ(seen, (std::vector<std::string>{
                        "Remove: Remove Office Chair?\n\nIt will then be treated as standard-rated.",
                    }));
    EXPECT_EQ(editors.parties_note->text().toStdString(),
              "Customer saved. The connector uses the change at its next check; it needs no restart.");
    EXPECT_EQ(editors.items_note->text().toStdString(),
              "Item removed. The connector uses the change at its next check; it needs no restart.");
  }
  EXPECT_TRUE(ordered_json::parse(read_file(tmp / "parties.json"))["buyers"].contains("Oasis Foods"));
  EXPECT_EQ(read_file(tmp / "items.json"), "{\n  \"items\": {}\n}");

  data_file_locator() = saved_locator;
  form_runner() = saved_runner;
}

}  // namespace
}  // namespace agent_ui
