#include "tally_connector/refusal_message.h"

#include <gtest/gtest.h>

namespace tally_connector {
namespace {

TEST(RefusalMessage, TakesTheMessageOutOfEveryReplyShapeThePlatformUses) {
  struct Case {
    const char* reply;
    const char* message;
  };
  const Case cases[] = {
      {R"({"detail":"Invalid API key"})", "Invalid API key"},
      {R"({"message":"Invoice number already used"})", "Invoice number already used"},
      {R"({"error":"buyer unknown"})", "buyer unknown"},
      {R"({"error":{"code":"E12","message":"seller VAT number missing"}})", "seller VAT number missing"},
      {R"({"errors":[{"field":"buyer.name","message":"required"},{"message":"date in the future"}]})",
       "required; date in the future"},
      {R"({"detail":[{"loc":["body","invoice"],"msg":"field required","type":"missing"}]})",
       "field required"},
      // An empty message gives way to the next member that has one.
      {R"({"message":"","error":"too late"})", "too late"},
      // Nothing a person reads: the reply as it came, trimmed.
      {R"({"code":17})", R"({"code":17})"},
      {"  <html><body>Bad Gateway</body></html>\n", "<html><body>Bad Gateway</body></html>"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal_message(c.reply), c.message) << c.reply;
}

TEST(RefusalMessage, SaysTheStatusInWordsBeforeTheMessage) {
  EXPECT_EQ(refusal_words(401, R"({"detail":"Invalid API key"})"),
            "The platform refused the invoice: Invalid API key");
  EXPECT_EQ(refusal_words(422, R"({"errors":[{"message":"buyer VAT number is not valid"}]})"),
            "The platform refused the invoice: buyer VAT number is not valid");
  EXPECT_EQ(refusal_words(503, "Service Unavailable"),
            "The platform is unavailable for now (HTTP 503): Service Unavailable");
  EXPECT_EQ(refusal_words(500, "<html>Internal Server Error</html>"),
            "The platform had a fault of its own (HTTP 500): <html>Internal Server Error</html>");
  EXPECT_EQ(refusal_words(429, ""), "The platform is busy and asked to be tried later (HTTP 429)");
  // Without a message the status is said once.
  EXPECT_EQ(refusal_words(503, ""), "The platform is unavailable for now (HTTP 503)");
  EXPECT_EQ(refusal_words(500, " "), "The platform had a fault of its own (HTTP 500)");
  EXPECT_EQ(refusal_words(302, ""), "The platform answered HTTP 302");
}

}  // namespace
}  // namespace tally_connector
