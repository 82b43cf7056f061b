// The window's language: English as written in the code, or Arabic from the
// translation built into the program, laid out right to left.
#pragma once

#include <QString>
#include <Qt>

#include <string>

namespace agent_ui {

// Puts the application in `language` ("ar" or "en"; anything else is
// English): its translation, layout direction and locale. Call it before
// the window is built; calling it again with another language undoes the
// first. False when the Arabic translation could not be loaded (English
// stays).
bool use_language(const std::string& language);

// The language in use: "ar" or "en".
std::string language_in_use();

// Where a table cell's text sits: Arabic text at the right edge, whatever
// the window's language; any other text at the start of a line of the
// window's language (left in English, right in Arabic).
inline Qt::Alignment natural_alignment(const QString& text) {
  return text.isRightToLeft() ? Qt::AlignRight | Qt::AlignAbsolute | Qt::AlignVCenter
                              : Qt::AlignLeading | Qt::AlignVCenter;
}

}  // namespace agent_ui
