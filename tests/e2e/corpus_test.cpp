// End-to-end corpus: complete runs of the real engine compared with stored
// results.
//
// Each folder of tests/e2e/corpus/ but data/ is one case: its file `args`
// holds the command line (words separated by blanks), every other file in it
// is an expected output: `exit_status`, `stdout.txt`, `stderr.txt` (only when
// not empty), every file of Dlv_Results/ and every file that the run leaves in
// its working directory (the logs). A case runs in a fresh working directory
// holding a copy of data/, so the data and user-model files are named without
// a folder. Time-stamp lines are left out of the comparison.
//
// KVX_UPDATE_CORPUS=1 rewrites the expected files of every case from the
// engine's output instead of comparing (a file whose only change is its time
// stamp is left as it is).
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "test_util.h"

namespace fs = std::filesystem;
using kvx_test::ReadFile;
using kvx_test::RunEngine;
using kvx_test::TempCwd;
using kvx_test::WriteFile;

namespace {

const fs::path kCorpus = KVX_CORPUS_DIR;

bool UpdateMode() {
  const char* v = std::getenv("KVX_UPDATE_CORPUS");
  return v != nullptr && std::string(v) == "1";
}

// A time stamp as the engine writes it: "Tue Dec 15 12:36:05 2026".
bool IsTimeStamp(const std::string& line) {
  static const std::set<std::string> kDays{"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  static const std::set<std::string> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  if (line.size() != 24 || !kDays.count(line.substr(0, 3)) || !kMonths.count(line.substr(4, 3)))
    return false;
  const std::string digits = line.substr(8, 2) + line.substr(11, 2) + line.substr(14, 2) +
                             line.substr(17, 2) + line.substr(20, 4);
  const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  return line[3] == ' ' && line[7] == ' ' && line[10] == ' ' && line[13] == ':' &&
         line[16] == ':' && line[19] == ' ' &&
         std::all_of(digits.begin() + 1, digits.end(), is_digit) &&
         (digits[0] == ' ' || is_digit(digits[0]));
}

// The lines of `text` (split at "\n"; a last line without line end counts),
// each with its number, time stamps left out.
std::vector<std::pair<int, std::string>> ComparedLines(const std::string& text) {
  std::vector<std::pair<int, std::string>> lines;
  std::istringstream in(text);
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    if (!IsTimeStamp(line)) lines.emplace_back(number, line);
  }
  if (!text.empty() && text.back() != '\n') lines.emplace_back(number, "<no line end>");
  return lines;
}

// Empty when the two texts agree but for time stamps; otherwise where they
// first differ.
std::string FirstDifference(const std::string& expected, const std::string& actual) {
  const auto e = ComparedLines(expected), a = ComparedLines(actual);
  for (std::size_t i = 0; i < std::max(e.size(), a.size()); ++i) {
    if (i < e.size() && i < a.size() && e[i].second == a[i].second) continue;
    std::ostringstream msg;
    msg << "first difference: expected line "
        << (i < e.size() ? std::to_string(e[i].first) + " \"" + e[i].second + "\""
                         : std::string("<end of file>"))
        << ", actual line "
        << (i < a.size() ? std::to_string(a[i].first) + " \"" + a[i].second + "\""
                         : std::string("<end of file>"));
    return msg.str();
  }
  return "";
}

std::vector<std::string> SplitWords(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// Every regular file under `dir`, by its path relative to `dir`, with contents.
std::map<std::string, std::string> FilesUnder(const fs::path& dir,
                                              const std::set<std::string>& skip) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    const std::string rel = fs::relative(entry.path(), dir).generic_string();
    if (!skip.count(rel)) files[rel] = ReadFile(entry.path());
  }
  return files;
}

// Runs one case and returns every output as a file name and its text.
std::map<std::string, std::string> RunCase(const fs::path& case_dir) {
  TempCwd cwd;
  std::set<std::string> data_files;
  for (const auto& entry : fs::directory_iterator(kCorpus / "data")) {
    fs::copy_file(entry.path(), cwd.path() / entry.path().filename());
    data_files.insert(entry.path().filename().string());
  }
  const kvx_test::EngineResult run = RunEngine(SplitWords(ReadFile(case_dir / "args")));
  std::map<std::string, std::string> outputs = FilesUnder(cwd.path(), data_files);
  outputs["exit_status"] = run.signal != 0 ? "signal " + std::to_string(run.signal) + "\n"
                                           : std::to_string(run.status) + "\n";
  outputs["stdout.txt"] = run.out;
  if (!run.err.empty()) outputs["stderr.txt"] = run.err;
  return outputs;
}

std::vector<fs::path> Cases() {
  std::vector<fs::path> cases;
  for (const auto& entry : fs::directory_iterator(kCorpus))
    if (entry.is_directory() && entry.path().filename() != "data") cases.push_back(entry.path());
  std::sort(cases.begin(), cases.end());
  return cases;
}

void UpdateCase(const fs::path& case_dir, const std::map<std::string, std::string>& actual) {
  const std::map<std::string, std::string> old = FilesUnder(case_dir, {"args"});
  for (const auto& [name, text] : old)
    if (!actual.count(name)) fs::remove(case_dir / name);
  for (const auto& [name, text] : actual) {
    const auto it = old.find(name);
    if (it == old.end() || !FirstDifference(it->second, text).empty())
      WriteFile(case_dir / name, text);
  }
  // Folders left empty by removed files.
  for (const auto& entry : fs::directory_iterator(case_dir))
    if (entry.is_directory() && fs::is_empty(entry.path())) fs::remove(entry.path());
}

TEST(EndToEndCorpus, EveryCaseReproducesItsStoredOutputs) {
  const std::vector<fs::path> cases = Cases();
  ASSERT_GE(cases.size(), 20u) << "corpus not found under " << kCorpus;
  for (const fs::path& case_dir : cases) {
    const std::string name = case_dir.filename().string();
    std::string args = ReadFile(case_dir / "args");
    while (!args.empty() && std::isspace(static_cast<unsigned char>(args.back()))) args.pop_back();
    SCOPED_TRACE("corpus case " + name + " (args: " + args + ")");
    const std::map<std::string, std::string> actual = RunCase(case_dir);
    if (UpdateMode()) {
      UpdateCase(case_dir, actual);
      continue;
    }
    const std::map<std::string, std::string> expected = FilesUnder(case_dir, {"args"});
    for (const auto& [file, text] : expected) {
      const auto it = actual.find(file);
      if (it == actual.end()) {
        ADD_FAILURE() << name << ": the run wrote no " << file;
        continue;
      }
      const std::string diff = FirstDifference(text, it->second);
      EXPECT_TRUE(diff.empty()) << name << "/" << file << ": " << diff;
    }
    for (const auto& [file, text] : actual)
      EXPECT_TRUE(expected.count(file)) << name << ": the run wrote an unexpected " << file;
  }
}

// The comparison itself: time stamps are skipped, anything else counts.
TEST(EndToEndCorpus, ComparisonIgnoresOnlyTimeStamps) {
  EXPECT_TRUE(IsTimeStamp("Tue Dec 15 12:36:05 2026"));
  EXPECT_TRUE(IsTimeStamp("Mon Jan  5 01:02:03 2026"));
  EXPECT_FALSE(IsTimeStamp("Tue Dec 15 12:36:05 2026 "));
  EXPECT_FALSE(IsTimeStamp("File name: f0_3x3.txt.out  "));
  EXPECT_EQ(FirstDifference("Tue Dec 15 12:36:05 2026\n\nx\n", "Wed Dec 16 08:00:00 2026\n\nx\n"),
            "");
  EXPECT_EQ(FirstDifference("a\nb\n", "a\nc\n"),
            "first difference: expected line 2 \"b\", actual line 2 \"c\"");
  EXPECT_EQ(FirstDifference("a\nb\n", "a\n"),
            "first difference: expected line 2 \"b\", actual line <end of file>");
  EXPECT_EQ(FirstDifference("a\n", "a"),
            "first difference: expected line <end of file>, actual line 1 \"<no line end>\"");
}

}  // namespace
