// The agent's sentences in Arabic: every template complete and reachable,
// real messages with names and amounts, joined ones, and ones no template
// knows, which are shown as they are.
#include "tally_agent/agent_words.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace tally_agent {
namespace {

// What is left of a template once its placeholders are taken out, the common ground of both
// template tests. The names keep their order and their repeats, so a test can compare two
// languages name by name and notice one that occurs twice.
struct Parsed {
  std::vector<std::string> names;  // the placeholders, in order
  std::string literal;             // the rest
  bool adjacent = false;           // two placeholders with nothing between
};

// A brace opens a placeholder when a closing brace follows and the name between is made of
// lower-case letters and underscores; otherwise it counts as plain text. "add {buyer} in" gives
// the name "buyer" and the literal "add  in" with both spaces, while "{}" and "{A}" stay in the
// literal.
Parsed parse(const std::string& text) {
  Parsed parsed;
  bool last_was_name = false;
  for (std::size_t at = 0; at < text.size();) {
    // An ordinary character and a brace that is not closed both end up with npos here, so both get
    // an empty name and take the literal branch.
    const std::size_t close = text[at] == '{' ? text.find('}', at) : std::string::npos;
    const std::string name = close == std::string::npos ? "" : text.substr(at + 1, close - at - 1);
    if (!name.empty() && name.find_first_not_of("abcdefghijklmnopqrstuvwxyz_") == std::string::npos) {
      // "{a}{b}" sets the flag, "{a} {b}" does not: the space goes through the literal branch,
      // which clears last_was_name. Once set, the flag stays set for the whole template.
      parsed.adjacent = parsed.adjacent || last_was_name;
      parsed.names.push_back(name);
      last_was_name = true;
      at = close + 1;
    } else {
      parsed.literal += text[at++];
      last_was_name = false;
    }
  }
  return parsed;
}

// Whether the first letter outside the placeholders is Arabic, so a
// sentence is laid out right to left wherever it is shown.
bool begins_in_arabic(const std::string& literal) {
  // Digits, spaces, punctuation and marks such as « are skipped, so the first letter of either
  // script decides. A literal without any letter counts as not Arabic.
  for (std::size_t at = 0; at < literal.size(); ++at) {
    // A plain char may be signed, and then a byte such as 0xD8 would be negative and never equal
    // the lead bytes below.
    const unsigned char c = static_cast<unsigned char>(literal[at]);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return false;
    if (c == 0xD8 || c == 0xD9 || c == 0xDA || c == 0xDB) return true;  // U+0600-U+06FF
  }
  return false;
}

TEST(AgentWords, EveryTemplateHasArabicWithTheSamePlaceholders) {
  std::set<std::string> englishes;
  for (const AgentWords& words : agent_words()) {
    const std::string english = words.english;
    SCOPED_TRACE(english);
    // The second member of what insert returns is false when the same English text came earlier in
    // the table.
    EXPECT_TRUE(englishes.insert(english).second) << "twice in the table";
    const Parsed en = parse(english);
    const Parsed ar = parse(words.arabic);
    // Multisets ignore order but count repeats: the Arabic may put the names where its grammar
    // wants them, yet may not drop, add or double one.
    EXPECT_EQ(std::multiset<std::string>(en.names.begin(), en.names.end()),
              std::multiset<std::string>(ar.names.begin(), ar.names.end()));
    EXPECT_FALSE(en.adjacent) << "two placeholders together cannot be told apart";
    // A template of placeholders alone would have no fixed words by which to recognise a sentence.
    EXPECT_FALSE(en.literal.empty());
    EXPECT_TRUE(begins_in_arabic(ar.literal)) << words.arabic;
    // A set drops repeats, so the names a, b, a would give 2 against 3 and fail.
    EXPECT_EQ(std::set<std::string>(en.names.begin(), en.names.end()).size(), en.names.size())
        << "a name used twice";
  }
}

// Each template filled with plain values comes out as its own Arabic: none
// is hidden behind another that takes the same sentences.
TEST(AgentWords, EveryTemplateIsTheOneThatMatchesItsOwnSentences) {
  for (const AgentWords& words : agent_words()) {
    std::string english = words.english;
    std::string arabic = words.arabic;
    const Parsed en = parse(english);
    // Fills both languages name by name, so the Arabic gets the right value even where its
    // placeholders stand in another order.
    for (std::size_t i = 0; i < en.names.size(); ++i) {
      const std::string& name = en.names[i];
      // A "tabs" value has to be a real tab name, because it is translated by that name:
      // "Settings" is expected as its Arabic word, without an isolate around it.
      const bool tabs = name.size() >= 4 && name.substr(name.size() - 4) == "tabs";
      // Each position gets its own value, "v0x", "v1x" and so on, so two values that change places
      // show up as a difference. A name ending in "words" gets such a value too, and is expected
      // to pass through unchanged inside its isolate.
      const std::string value = tabs ? "Settings" : "v" + std::to_string(i) + "x";
      const std::string shown =
          tabs ? "\u0627\u0644\u0625\u0639\u062f\u0627\u062f\u0627\u062a" : isolated(value);
      // The 2 added to the name's length takes away the braces as well: "{item}" is 4 + 2 = 6
      // characters.
      english.replace(english.find("{" + name + "}"), name.size() + 2, value);
      arabic.replace(arabic.find("{" + name + "}"), name.size() + 2, shown);
    }
    // The table's own text is asked here, since the filled sentence no longer starts with a brace.
    if (words.arabic[0] == '{') arabic.insert(0, "\u200f");  // a sentence that begins with a name
    EXPECT_EQ(shown_words(english, "ar"), arabic) << english;
  }
}

TEST(AgentWords, RealMessagesComeOutWithTheirValuesUntouched) {
  const std::string customer = "\u0634\u0631\u0643\u0629 \u0627\u0644\u0646\u0648\u0631";  // an Arabic name
  struct Case {
    const char* what;
    std::string english;
    std::string arabic;
  };
  const std::vector<Case> cases = {
      {"an address", "TallyPrime is not running or its gateway is off at http://localhost:9000",
       "برنامج TallyPrime لا يعمل أو بوابته متوقفة على " + isolated("http://localhost:9000")},
      {"an Arabic name and an amount",
       customer +
           " is abroad (AE), so this sale is a zero-rated export, but the voucher charges VAT of 1,250.500 "
           "- remove the VAT ledger from the voucher in TallyPrime",
       "\u200f" + isolated(customer) + " خارج عُمان (" + isolated("AE") +
           ")، فهذا البيع تصدير بنسبة صفر، لكن القسيمة تحتسب ضريبة قيمة مضافة قدرها " +
           isolated("1,250.500") + " - احذف حساب الضريبة من القسيمة في TallyPrime"},
      {"problems joined, one with an apostrophe in a name",
       "add Gulf Horizon Trading LLC in Customers with its country and address; the buyer's VAT number "
       "'OM12' must be OM followed by 10 digits",
       "أضف " + isolated("Gulf Horizon Trading LLC") + " في العملاء مع بلده وعنوانه\u061b " +
           "يجب أن يتكون الرقم الضريبي للمشتري «" + isolated("OM12") + "» من OM تليها 10 أرقام"},
      {"a sentence that holds \"; \" itself, with words of the agent inside",
       "invoice number ZRC-7 was already used by the invoice sent on an earlier day (no transaction id) - "
       "invoice numbers must be unique; give this voucher a new number in TallyPrime (for example with the "
       "year in the prefix)",
       "رقم الفاتورة " + isolated("ZRC-7") + " استُخدم من قبل للفاتورة المرسلة في " + isolated("يوم سابق") +
           " (" + isolated("دون رقم معاملة") +
           ") - يجب ألا يتكرر رقم الفاتورة؛ أعطِ هذه القسيمة رقمًا جديدًا في TallyPrime (مثلًا بإضافة السنة إلى "
           "البادئة)"},
      {"what to do: problems, then the tabs",
       "voucher has no number; unit 'BOX' of item 'Chair' has no unit code - add the unit with its code "
       "under "
       "\"units\" in the Item VAT file (items.json in the connector's folder) - correct it on the Item VAT, "
       "Customers tab",
       "\u200f" +
           isolated("القسيمة بلا رقم\u061b الوحدة «" + isolated("BOX") + "» للصنف «" + isolated("Chair") +
                    "» بلا رمز وحدة - أضف الوحدة ورمزها في قسم الوحدات في تبويب ضريبة الأصناف") +
           " - صحّحها في تبويب ضريبة الأصناف\u060c العملاء"},
      {"the key's reason, itself the agent's words",
       "API key stored, could not be checked: platform unreachable: connection refused",
       "مفتاح API محفوظ، تعذّر التحقق منه: " +
           isolated("تعذّر الوصول إلى المنصة: " + isolated("connection refused"))},
      {"the platform's own message carried as it is", "The platform refused the invoice: Invalid buyer",
       "رفضت المنصة الفاتورة: " + isolated("Invalid buyer")},
      {"nothing the agent knows", "a message of a newer version", "a message of a newer version"},
      {"one part known, one not", "voucher has no number; a message of a newer version",
       "القسيمة بلا رقم\u061b a message of a newer version"},
      {"a cut message keeps what it has", "voucher has no number; the buyer's VAT number 'OM1",
       "القسيمة بلا رقم\u061b the buyer's VAT number 'OM1"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    // Both languages run over the same cases: the English call has to give back its input
    // unchanged, joined and cut messages included.
    EXPECT_EQ(shown_words(c.english, "ar"), c.arabic) << c.what;
    EXPECT_EQ(shown_words(c.english, "en"), c.english) << c.what;
  }
}

// The cases fix three rules: case and region do not matter ("AR-om"), weight beats position
// ("en;q=0.5, ar" is Arabic, as a missing q counts as 1), and q=0 refuses a language. A wildcard
// or a third language falls back to English.
TEST(AgentWords, TheCallersLanguageComesFromItsAcceptLanguage) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "en"},
      {"ar", "ar"},
      {"AR-om", "ar"},
      {"ar-OM,ar;q=0.9,en;q=0.8", "ar"},
      {"en-GB,en;q=0.9,ar;q=0.8", "en"},
      {"en;q=0.5, ar", "ar"},
      {"ar;q=0", "en"},
      {"fr-FR", "en"},
      {"*", "en"},
  };
  for (const auto& [header, language] : cases) EXPECT_EQ(asked_language(header), language) << header;
}

}  // namespace
}  // namespace tally_agent
