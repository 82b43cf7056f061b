#include "support/regex.h"

#include <gtest/gtest.h>

#include <thread>

namespace support {
namespace {

std::vector<std::string> _texts(const std::vector<Regex::Match>& matches) {
  std::vector<std::string> out;
  for (const auto& m : matches) out.emplace_back(*m.groups[0]);
  return out;
}

TEST(Regex, WordAndDigitClassesCoverEveryScript) {
  const Regex word(R"(^(\w+)\s+(\d+)$)");
  for (const std::string s : {"صندوق ٥٠", "коробка 12", "Box_2 7"}) EXPECT_TRUE(word.match(s)) << s;
  EXPECT_FALSE(word.match("Box- 7"));

  // The quantity shape: a number part, optional blanks, a unit word.
  const Regex quantity(R"(([\d.,-]+)\s*(\w*))");
  const auto m = quantity.match("1,250.5 صندوق = 50 Nos");
  ASSERT_TRUE(m);
  EXPECT_EQ(*m->groups[1], "1,250.5");
  EXPECT_EQ(*m->groups[2], "صندوق");
  EXPECT_EQ(m->begin, 0u);
  EXPECT_EQ(m->end, std::string("1,250.5 صندوق").size());
}

TEST(Regex, MatchIsAnchoredSearchIsNot) {
  const Regex re("(b)(x)?");
  EXPECT_FALSE(re.match("abab"));
  auto m = re.search("abab");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->begin, 1u);
  ASSERT_EQ(m->groups.size(), 3u);
  EXPECT_EQ(*m->groups[1], "b");
  EXPECT_FALSE(m->groups[2]);  // did not take part

  m = re.search("abab", 2);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->begin, 3u);
  EXPECT_FALSE(re.search("abab", 4));
  EXPECT_FALSE(re.search("abab", 99));
}

TEST(Regex, FindAllAsPythonFinditer) {
  // re.findall(r"\w*", "ab cd") == ["ab", "", "cd", ""]
  EXPECT_EQ(_texts(Regex(R"(\w*)").find_all("ab cd")), (std::vector<std::string>{"ab", "", "cd", ""}));
  // Empty matches fall between characters, never inside one.
  std::vector<size_t> starts;
  for (const auto& m : Regex("").find_all("éa")) starts.push_back(m.begin);
  EXPECT_EQ(starts, (std::vector<size_t>{0, 2, 3}));
  EXPECT_EQ(
      _texts(
          Regex("<COMPANY NAME=\"([^\"]*)\"").find_all(R"(<COMPANY NAME="A"/><COMPANY NAME="B &amp; C">)")),
      (std::vector<std::string>{R"(<COMPANY NAME="A")", R"(<COMPANY NAME="B &amp; C")"}));
  EXPECT_TRUE(Regex("x").find_all("abc").empty());
}

TEST(Regex, ErrorsThrowRegexError) {
  for (const char* bad : {"(", "[a-", "a{2,1}", "\\"}) EXPECT_THROW(Regex{bad}, RegexError) << bad;
  try {
    Regex{"(ab"};
  } catch (const RegexError& e) {
    EXPECT_NE(std::string(e.what()).find("missing closing parenthesis"), std::string::npos) << e.what();
  }
  EXPECT_THROW(Regex("a").search("\xFF"
                                 "a"),
               RegexError);
  EXPECT_THROW(Regex("a").find_all("a\xC3"), RegexError);
}

TEST(Regex, OneRegexServesSeveralThreads) {
  const Regex re(R"((\d+)\s*(\w+))");
  std::vector<std::thread> threads;
  std::vector<int> good(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      const std::string subject = std::to_string(t) + " كرتون " + std::to_string(t * 7) + " Nos";
      for (int i = 0; i < 500; ++i) {
        const auto all = re.find_all(subject);
        if (all.size() == 2 && *all[0].groups[1] == std::to_string(t) && *all[1].groups[2] == "Nos")
          ++good[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good, (std::vector<int>{500, 500, 500, 500}));
}

TEST(Regex, MovedRegexStillMatches) {
  Regex a("k+");
  Regex b = std::move(a);
  EXPECT_EQ(*b.search("xkkx")->groups[0], "kk");
}

}  // namespace
}  // namespace support
