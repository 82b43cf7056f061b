// The parts of the OS layer that are the same on every system.
#include "platform/platform.h"

#include <atomic>

namespace platform {

namespace {

// What a ScopedDataProtection installed; nullptr when none is. The address of
// MISSING_FACILITY stands for "installed: no facility".
std::atomic<const DataProtection*> _override{nullptr};
const DataProtection MISSING_FACILITY{};

// Letters, digits and what RFC 3986 allows besides: unreserved, gen-delims,
// sub-delims and the percent sign. Blanks, quotes, backslashes, angle
// brackets and anything beyond ASCII are out, so the URL cannot be split or
// add options on a browser's command line.
bool _is_url_char(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~:/?#[]@!$&'()*+,;=%").find(static_cast<char>(c)) != std::string_view::npos;
}

bool _starts_with_ci(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

}  // namespace

std::string language_of_locale_name(std::string_view name) {
  std::string language;
  for (char c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c < 'a' || c > 'z') break;
    language += c;
  }
  const bool separated = language.size() == name.size() ||
                         std::string_view("_-.@").find(name[language.size()]) != std::string_view::npos;
  if (language.size() < 2 || language.size() > 3 || !separated) return {};
  return language;
}

const DataProtection* data_protection() {
  const DataProtection* installed = _override.load(std::memory_order_acquire);
  if (!installed) return detail::system_data_protection();
  return installed == &MISSING_FACILITY ? nullptr : installed;
}

ScopedDataProtection::ScopedDataProtection(DataProtection replacement)
    : installed_(std::move(replacement)),
      previous_(_override.exchange(&installed_, std::memory_order_acq_rel)) {}

ScopedDataProtection::ScopedDataProtection(std::nullptr_t)
    : previous_(_override.exchange(&MISSING_FACILITY, std::memory_order_acq_rel)) {}

ScopedDataProtection::~ScopedDataProtection() {
  _override.store(previous_, std::memory_order_release);
}

bool start_detached(const std::vector<std::string>& args, std::string* error) {
  std::filesystem::path self = executable_path();
  if (self.empty()) {
    if (error) *error = "the path of the running program is unknown";
    return false;
  }
  return start_detached_program(self, args, error);
}

namespace detail {

// The parser's rules: backslashes are literal unless they precede a double
// quote; then 2n backslashes give n and the quote delimits, 2n+1 give n and a
// literal quote. So inside quotes every run of backslashes before a quote (or
// before the closing quote) is doubled, and a quote gets one more.
std::string quote_windows_argument(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) return std::string(arg);
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, '\\');
  out += '"';
  return out;
}

// The program name is parsed by simpler rules (no backslash escapes), and a
// Windows path cannot contain a double quote, so plain quotes suffice there.
std::string windows_command_line(const std::filesystem::path& program, const std::vector<std::string>& args) {
  std::string line(1, '"');
  line += path_to_utf8(program);
  line += '"';
  for (const auto& arg : args) {
    line += ' ';
    line += quote_windows_argument(arg);
  }
  return line;
}

bool is_browser_url(std::string_view url) {
  std::string_view rest;
  if (_starts_with_ci(url, "http://"))
    rest = url.substr(7);
  else if (_starts_with_ci(url, "https://"))
    rest = url.substr(8);
  else
    return false;
  if (rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#') return false;
  for (char c : url)
    if (!_is_url_char(static_cast<unsigned char>(c))) return false;
  return true;
}

}  // namespace detail

}  // namespace platform
