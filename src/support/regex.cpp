#define PCRE2_CODE_UNIT_WIDTH 8
#include "support/regex.h"

#include <pcre2.h>

namespace support {
namespace {

std::string _pcre2_message(int code) {
  PCRE2_UCHAR buffer[256];
  if (pcre2_get_error_message(code, buffer, sizeof buffer) < 0) return "error " + std::to_string(code);
  return reinterpret_cast<const char*>(buffer);
}

struct MatchData {
  explicit MatchData(const pcre2_code* code) : data(pcre2_match_data_create_from_pattern(code, nullptr)) {
    if (data == nullptr) throw std::bad_alloc();
  }
  ~MatchData() { pcre2_match_data_free(data); }
  MatchData(const MatchData&) = delete;
  MatchData& operator=(const MatchData&) = delete;
  pcre2_match_data* data;
};

// Runs one match; PCRE2_ERROR_NOMATCH or the number of groups set + 1.
int _exec(const pcre2_code* code, std::string_view subject, size_t offset, uint32_t options,
          pcre2_match_data* md) {
  const auto* s = reinterpret_cast<PCRE2_SPTR>(subject.data());
  int rc = pcre2_match(code, s, subject.size(), offset, options, md, nullptr);
  if (rc == PCRE2_ERROR_JIT_STACKLIMIT) {
    // The JIT's small default stack ran out; the interpreter has its own limits.
    rc = pcre2_match(code, s, subject.size(), offset, options | PCRE2_NO_JIT, md, nullptr);
  }
  if (rc < 0 && rc != PCRE2_ERROR_NOMATCH) throw RegexError(_pcre2_message(rc));
  return rc;
}

template <typename Match>
Match _to_match(std::string_view subject, pcre2_match_data* md, int rc, uint32_t groups) {
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(md);
  Match m;
  m.begin = ovector[0];
  m.end = ovector[1];
  m.groups.reserve(groups + 1);
  for (uint32_t g = 0; g <= groups; ++g) {
    const PCRE2_SIZE b = ovector[2 * g], e = ovector[2 * g + 1];
    if (g >= static_cast<uint32_t>(rc) || b == PCRE2_UNSET) {
      m.groups.emplace_back(std::nullopt);
    } else {
      m.groups.emplace_back(subject.substr(b, e - b));
    }
  }
  return m;
}

}  // namespace

struct Regex::Code {
  pcre2_code* code = nullptr;
  uint32_t groups = 0;  // capture groups, not counting group 0
  ~Code() { pcre2_code_free(code); }
};

Regex::Regex(std::string_view pattern) : code_(std::make_unique<Code>()) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  code_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                              PCRE2_UTF | PCRE2_UCP, &error, &offset, nullptr);
  if (code_->code == nullptr) {
    throw RegexError(_pcre2_message(error) + " at offset " + std::to_string(offset) + " in pattern '" +
                     std::string(pattern) + "'");
  }
  pcre2_pattern_info(code_->code, PCRE2_INFO_CAPTURECOUNT, &code_->groups);
  // JIT is only faster; where it is not available the interpreter does the same.
  pcre2_jit_compile(code_->code, PCRE2_JIT_COMPLETE);
}

Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

std::optional<Regex::Match> Regex::match(std::string_view subject) const {
  return run(subject, 0, true);
}

std::optional<Regex::Match> Regex::search(std::string_view subject, size_t offset) const {
  return run(subject, offset, false);
}

std::optional<Regex::Match> Regex::run(std::string_view subject, size_t offset, bool anchored) const {
  if (offset > subject.size()) return std::nullopt;
  MatchData md(code_->code);
  const int rc = _exec(code_->code, subject, offset, anchored ? PCRE2_ANCHORED : 0, md.data);
  if (rc == PCRE2_ERROR_NOMATCH) return std::nullopt;
  return _to_match<Match>(subject, md.data, rc, code_->groups);
}

std::vector<Regex::Match> Regex::find_all(std::string_view subject) const {
  std::vector<Match> out;
  MatchData md(code_->code);
  size_t offset = 0;
  // The subject's UTF-8 is checked by the first call only, not once per match.
  uint32_t check = 0;
  bool after_empty = false;
  while (offset <= subject.size()) {
    // After an empty match, first try a non-empty one at the same place (as
    // Python's re.finditer does), otherwise step one character on.
    const uint32_t options = check | (after_empty ? PCRE2_NOTEMPTY_ATSTART | PCRE2_ANCHORED : 0);
    const int rc = _exec(code_->code, subject, offset, options, md.data);
    check = PCRE2_NO_UTF_CHECK;
    if (rc == PCRE2_ERROR_NOMATCH) {
      if (!after_empty || offset >= subject.size()) break;
      after_empty = false;
      ++offset;
      while (offset < subject.size() && (static_cast<unsigned char>(subject[offset]) & 0xC0) == 0x80)
        ++offset;
      continue;
    }
    Match m = _to_match<Match>(subject, md.data, rc, code_->groups);
    after_empty = m.begin == m.end;
    offset = m.end;
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace support
