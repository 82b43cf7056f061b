// The window's own words in the clerk's language. Member functions of the
// window's classes call tr() (each class declares the one context
// "agent_ui"); free functions call Words::tr(). Words kept in tables are
// marked with QT_TRANSLATE_NOOP("agent_ui", ...) and passed through
// Words::tr() where they are shown. `./run translations` collects them all
// into translations/qalvo_ar.ts.
#pragma once

#include <QCoreApplication>
#include <QString>

namespace agent_ui {

struct Words {
  Q_DECLARE_TR_FUNCTIONS(agent_ui)
};

}  // namespace agent_ui
