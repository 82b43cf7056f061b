/*
 * Switches the application between English and Arabic by first undoing what the last switch
 * installed, then, for "ar", adding translator, layout direction and locale. One static record
 * remembers what is in place.
 */
#include "agent_ui/ui_language.h"

#include <QGuiApplication>
#include <QLocale>
#include <QTranslator>

#include <memory>

namespace agent_ui {

namespace {

// Built into the program (CMakeLists.txt), so nothing beside it is needed.
constexpr const char* ARABIC_TRANSLATION = ":/translations/qalvo_ar.qm";

struct InstalledLanguage {
  std::unique_ptr<QTranslator> translator;
  std::string language = "en";
  QLocale system = QLocale();  // the default before any language was put in place
};

// Built on the first call, before use_language changes the default locale, so `system` keeps the
// one to restore.
InstalledLanguage& _installed() {
  static InstalledLanguage installed;
  return installed;
}

}  // namespace

bool use_language(const std::string& language) {
  InstalledLanguage& installed = _installed();
  if (installed.translator) {
    QCoreApplication::removeTranslator(installed.translator.get());
    installed.translator.reset();
  }
  installed.language = "en";
  QGuiApplication::setLayoutDirection(Qt::LeftToRight);
  QLocale::setDefault(installed.system);
  if (language != "ar") return true;

  auto translator = std::make_unique<QTranslator>();
  // On failure the local translator is dropped and the English state set above stands.
  if (!translator->load(QString::fromLatin1(ARABIC_TRANSLATION))) return false;
  QCoreApplication::installTranslator(translator.get());
  // Qt does not own an installed translator, so the record must keep it alive.
  installed.translator = std::move(translator);
  installed.language = "ar";
  QGuiApplication::setLayoutDirection(Qt::RightToLeft);
  QLocale::setDefault(QLocale(QLocale::Arabic, QLocale::Oman));
  return true;
}

std::string language_in_use() {
  return _installed().language;
}

}  // namespace agent_ui
