// Helpers of the end-to-end tests of result files: the arguments of a small
// run, the reports and files a run left with their time stamps taken out, the
// message of a lost file, and the engine's temporary files in a folder.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "test_util.h"

namespace kvx_test {

inline const std::string& DataDir() {
  static const std::string data = CorpusDir() + "/data/";
  return data;
}

inline const std::string kEnd = "\nEnd of Dalvex analysis\n";

// A run of the corpus table `input` with a fixed seed and 50 resamples, and
// `extra` options after those.
inline std::vector<std::string> Args(const std::string& input,
                                     std::vector<std::string> extra = {}) {
  std::vector<std::string> args{"-path",    DataDir(), "-input",   input,
                                "-fixseed", "1",       "-numiter", "50"};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

// `text` without its time-stamp lines (the report headers').
inline std::string WithoutTimeStamps(const std::string& text) {
  static const std::regex stamp("[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] [0-9:]{8} [0-9]{4}\n");
  return std::regex_replace(text, stamp, "");
}

// Every file that a run left in the working directory, by relative path.
inline std::map<std::string, std::string> Outputs() {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator("."))
    if (fs::is_regular_file(fs::symlink_status(entry.path())))
      files[fs::relative(entry.path(), ".").generic_string()] =
          WithoutTimeStamps(ReadFile(entry.path()));
  return files;
}

// What the engine prints when the result file at `path` is lost.
inline std::string LostMessage(const std::string& path, const std::string& reason) {
  return "\nKvx error: the result file " + path + " could not be written: " + reason + "\n";
}

inline bool EndsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The files of the engine's temporary name in `folder`, by name.
inline std::vector<std::string> TemporaryFiles(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    if (IsTemporaryName(entry.path().filename().string()))
      names.push_back(entry.path().filename().string());
  return names;
}

// The reports in Dlv_Results/ of `folder`, time stamps left out.
inline std::map<std::string, std::string> Reports(const std::filesystem::path& folder = ".") {
  std::map<std::string, std::string> reports;
  for (const auto& entry : std::filesystem::directory_iterator(folder / "Dlv_Results"))
    reports[entry.path().filename().string()] = WithoutTimeStamps(ReadFile(entry.path()));
  return reports;
}

// The names of the reports that `actual` lacks, has in excess or holds
// otherwise than `expected`.
inline std::vector<std::string> DifferingReports(
    const std::map<std::string, std::string>& actual,
    const std::map<std::string, std::string>& expected) {
  std::vector<std::string> names;
  for (const auto& [name, text] : expected) {
    const auto found = actual.find(name);
    if (found == actual.end() || found->second != text) names.push_back(name);
  }
  for (const auto& entry : actual)
    if (expected.count(entry.first) == 0) names.push_back(entry.first);
  return names;
}

// The permission bits of the file at `path` (a link followed); 0 when it
// cannot be read.
inline mode_t ModeOf(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

}  // namespace kvx_test
