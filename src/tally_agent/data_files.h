// The customer's data files (the customers file parties.json and the items
// file items.json with its units) as the agent follows them: read again
// when their modification time or size changes, the last good content kept
// while a new one does not parse.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace tally_agent {

struct FileStamp {
  bool exists = false;
  std::uintmax_t size = 0;
  std::filesystem::file_time_type modified{};
  bool operator==(const FileStamp&) const = default;
};

FileStamp file_stamp(const std::filesystem::path& path);

struct DataFileRead {
  std::optional<nlohmann::ordered_json> doc;  // a JSON object, when the file holds one
  std::string error;                          // otherwise why: "has an error at line 3: ..."
};

// The file's document; a leading byte order mark is allowed (Notepad).
DataFileRead read_data_file(const std::filesystem::path& path);

struct WatchedDataFile {
  std::filesystem::path path;      // empty: not followed
  std::string label;               // "customers file", "items file"
  std::optional<FileStamp> stamp;  // of what was last looked at; nullopt: not yet
  std::string problem;             // "" while the last look found good content
};

// Looks at the file when its stamp differs from the last look's: its new
// document when it reads well, nullopt when nothing changed or it does not
// read (then `problem` says so: "customers file has an error at line 3:
// ...; using the previous version"), and the change is logged either way.
// The first look only takes the stamp: the content at start is loaded by
// the agent's start.
std::optional<nlohmann::ordered_json> reread_when_changed(WatchedDataFile& file);

}  // namespace tally_agent
