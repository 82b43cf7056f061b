// A compiled PCRE2 pattern with UTF and Unicode properties switched on, so
// \w and \d match letters and digits of every script.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace support {

struct RegexError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class Regex {
 public:
  // Throws RegexError with PCRE2's message when the pattern does not compile.
  explicit Regex(std::string_view pattern);
  ~Regex();
  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;

  // One match: group 0 is the whole match; a group that did not take part
  // is nullopt.
  struct Match {
    std::vector<std::optional<std::string_view>> groups;
    size_t begin = 0;  // byte offset of the whole match
    size_t end = 0;
  };

  // The subject must be UTF-8: invalid UTF-8 (or a pattern that runs into
  // PCRE2's match limits) throws RegexError.

  // Match anchored at the start of the subject (like Python's re.match).
  std::optional<Match> match(std::string_view subject) const;
  // First match anywhere at or after the byte offset.
  std::optional<Match> search(std::string_view subject, size_t offset = 0) const;
  // Every non-overlapping match, left to right (empty matches as Python's
  // re.finditer gives them).
  std::vector<Match> find_all(std::string_view subject) const;

  // Safe to call from several threads at once: match data is per call.
 private:
  std::optional<Match> run(std::string_view subject, size_t offset, bool anchored) const;
  struct Code;
  std::unique_ptr<Code> code_;
};

}  // namespace support
