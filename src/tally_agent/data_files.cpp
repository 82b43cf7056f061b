#include "tally_agent/data_files.h"

#include "platform/platform.h"
#include "support/json_read.h"
#include "support/text.h"

#include <fstream>
#include <iostream>
#include <sstream>
#include <system_error>

namespace tally_agent {

namespace {

// "parse error at line 3, column 5: syntax error ..." -> "at line 3:
// syntax error ...": the clerk opens the file at a line, not a column.
std::string _where_and_what(const std::string& message) {
  const std::string at = "at line ";
  const std::size_t line = message.find(at);
  const std::size_t colon = line == std::string::npos ? std::string::npos : message.find(": ", line);
  if (colon == std::string::npos) return ": " + message;
  std::string number = message.substr(line + at.size(), colon - line - at.size());
  number = number.substr(0, number.find(','));
  return " at line " + number + ": " + message.substr(colon + 2);
}

}  // namespace

FileStamp file_stamp(const std::filesystem::path& path) {
  std::error_code ec;
  FileStamp stamp;
  if (!std::filesystem::is_regular_file(path, ec)) return stamp;
  stamp.size = std::filesystem::file_size(path, ec);
  if (ec) return FileStamp{};
  stamp.modified = std::filesystem::last_write_time(path, ec);
  if (ec) return FileStamp{};
  stamp.exists = true;
  return stamp;
}

DataFileRead read_data_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {std::nullopt, "cannot be opened"};
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad()) return {std::nullopt, "cannot be read"};
  try {
    nlohmann::ordered_json doc = support::read_json_file_text(content.str());
    if (!doc.is_object()) return {std::nullopt, "does not hold one { ... } block at its top"};
    return {std::move(doc), {}};
  } catch (const support::JsonReadError& e) {
    return {std::nullopt, "has an error" + _where_and_what(e.what())};
  }
}

std::optional<nlohmann::ordered_json> reread_when_changed(WatchedDataFile& file) {
  if (file.path.empty()) return std::nullopt;
  const FileStamp now = file_stamp(file.path);
  if (!file.stamp) {
    file.stamp = now;
    return std::nullopt;
  }
  if (*file.stamp == now) return std::nullopt;
  file.stamp = now;
  DataFileRead read = now.exists ? read_data_file(file.path) : DataFileRead{std::nullopt, "is missing"};
  if (!read.doc) {
    file.problem = file.label + " " + read.error + "; using the previous version";
    std::cout << "  ! " << file.problem << " (" << platform::path_to_utf8(file.path) << ")" << std::endl;
    return std::nullopt;
  }
  file.problem.clear();
  std::cout << "  " << file.label << " changed - read again (" << platform::path_to_utf8(file.path) << ")"
            << std::endl;
  return std::move(read.doc);
}

}  // namespace tally_agent
