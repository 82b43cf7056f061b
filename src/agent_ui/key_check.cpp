/*
 * Turns the connector's verdict on an API key into an outcome and one translated sentence for the
 * clerk. The request itself is made by ask_about_key(); only the wording is decided here.
 */
#include "agent_ui/key_check.h"

#include "support/text.h"
#include "tally_connector/api_key_check.h"

#include <QCoreApplication>
#include <QString>

namespace agent_ui {

// The unchecked sentence says the key was saved, so the check belongs after the save. Status 0
// means there was no HTTP answer, and the reply's body then gives the reason, as text or as dumped
// JSON. With any other status the number is the reason: an unchecked reply with status 503 ends in
// "the platform answered HTTP 503".
KeyCheck check_api_key(const std::string& base_url, const std::string& key, double timeout_seconds) {
  using tally_connector::KeyVerdict;
  const tally_connector::KeyAnswer answer =
      tally_connector::ask_about_key(tally_connector::api_base(base_url), key, timeout_seconds);
  const tally_connector::ApiReply& reply = answer.reply;
  KeyCheck check;
  if (answer.verdict == KeyVerdict::accepted) {
    check.outcome = KeyCheck::Outcome::accepted;
    check.text =
        QCoreApplication::translate("agent_ui", "\u2713 The platform accepted the API key.").toStdString();
  } else if (answer.verdict == KeyVerdict::refused) {
    check.outcome = KeyCheck::Outcome::refused;
    check.text =
        QCoreApplication::translate("agent_ui",
                                    "\u2717 The API key was refused by the platform (HTTP %1). Check "
                                    "it, enter it again and save.")
            .arg(reply.status)
            .toStdString();
  } else {
    // No answer, or one that says nothing about the key: the platform client
    // describes what went wrong, without the key.
    const std::string reason =
        reply.status == 0 ? (reply.body.is_string() ? reply.body.get<std::string>() : reply.body.dump())
                          : QCoreApplication::translate("agent_ui", "the platform answered HTTP %1")
                                .arg(reply.status)
                                .toStdString();
    check.outcome = KeyCheck::Outcome::unchecked;
    // The reason is trimmed because it ends the sentence.
    check.text = QCoreApplication::translate("agent_ui", "The API key was saved but could not be checked: %1")
                     .arg(QString::fromStdString(support::trim(reason)))
                     .toStdString();
  }
  return check;
}

}  // namespace agent_ui
