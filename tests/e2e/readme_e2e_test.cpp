// README.md against the engine. The README reads the reports of the bundled
// example as scripts/run-example writes them and lists the messages that a
// user meets; these tests hold both to what the engine prints:
// - every excerpt (a code block after "<!-- from <report> -->", or after
//   "<!-- from examples/<file> -->" for a file of the project) is the lines of
//   that report or file, and every number in backticks in the prose between
//   "<!-- example figures -->" and "<!-- /example figures -->" is a figure of
//   an excerpt;
// - every message of the table of refusals is printed by a run of a bad input
//   below, and every message of the tables of fatal errors and of warnings is
//   a text of source/;
// - the section that scripts/run-example names is a heading of the README.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "test_util.h"

namespace {

using kvx_test::ReadFile;
using kvx_test::RunEngine;
using kvx_test::TempCwd;
using kvx_test::WriteFile;

const std::string kProject = KVX_PROJECT_DIR;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The line with every run of blanks (tabs included) made one space, and none
// at either end: the README shows a report's tabs as spaces.
std::string Normalised(const std::string& line) {
  std::string out;
  bool blank = false;
  for (const char c : line) {
    if (c == ' ' || c == '\t' || c == '\r') {
      blank = true;
      continue;
    }
    if (blank && !out.empty()) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

// The lines of `text` that are not blank, normalised.
std::vector<std::string> Content(const std::vector<std::string>& lines) {
  std::vector<std::string> content;
  for (const std::string& line : lines)
    if (const std::string n = Normalised(line); !n.empty()) content.push_back(n);
  return content;
}

// A code block of the README that shows lines of a report: the lines between
// its "..." lines are runs of the report's non-blank lines, in order.
struct Excerpt {
  std::string report;
  int line = 0;  // of the marker, from 1
  std::vector<std::vector<std::string>> runs;
};

std::vector<Excerpt> Excerpts(const std::vector<std::string>& readme) {
  static const std::regex marker(R"(^<!-- from (\S+) -->$)");
  std::vector<Excerpt> excerpts;
  for (std::size_t i = 0; i < readme.size(); ++i) {
    std::smatch m;
    if (!std::regex_match(readme[i], m, marker)) continue;
    Excerpt e{m[1], static_cast<int>(i) + 1, {{}}};
    // The code block follows the marker at once.
    EXPECT_TRUE(i + 1 < readme.size() && readme[i + 1] == "```")
        << "README.md line " << e.line << ": no code block after the marker";
    for (std::size_t j = i + 2; j < readme.size() && readme[j] != "```"; ++j) {
      const std::string n = Normalised(readme[j]);
      if (n == "...")
        e.runs.emplace_back();
      else if (!n.empty())
        e.runs.back().push_back(n);
    }
    excerpts.push_back(e);
  }
  return excerpts;
}

// Whether the runs of `e` stand in `report` (non-blank lines), each as
// consecutive lines and after the one before.
bool StandsIn(const Excerpt& e, const std::vector<std::string>& report) {
  auto from = report.begin();
  for (const std::vector<std::string>& run : e.runs) {
    if (run.empty()) continue;
    const auto at = std::search(from, report.end(), run.begin(), run.end());
    if (at == report.end()) return false;
    from = at + static_cast<std::ptrdiff_t>(run.size());
  }
  return true;
}

// The texts in backticks of `line`.
std::vector<std::string> CodeSpans(const std::string& line) {
  static const std::regex span("`([^`]+)`");
  std::vector<std::string> spans;
  for (std::sregex_iterator it(line.begin(), line.end(), span), end; it != end; ++it)
    spans.push_back((*it)[1]);
  return spans;
}

// A number as the reports write it: 0.592301, -591.73, 3.14427e-34.
const std::regex kNumber(R"(-?[0-9]+(\.[0-9]+)?(e[-+]?[0-9]+)?)");

// The numbers in backticks of the prose between the example-figure markers,
// code blocks left out, each with its line.
std::vector<std::pair<int, std::string>> ProseFigures(const std::vector<std::string>& readme) {
  std::vector<std::pair<int, std::string>> figures;
  bool on = false, code = false;
  for (std::size_t i = 0; i < readme.size(); ++i) {
    const std::string& line = readme[i];
    if (line == "<!-- example figures -->") on = true;
    if (line == "<!-- /example figures -->") on = false;
    if (line.rfind("```", 0) == 0) code = !code;
    if (!on || code) continue;
    for (const std::string& s : CodeSpans(line))
      if (std::regex_match(s, kNumber)) figures.emplace_back(static_cast<int>(i) + 1, s);
  }
  return figures;
}

// The runs that the README quotes: scripts/run-example's (the first), the
// same under the other two criteria, and scripts/run-example's run of the
// trait values of example_format4.txt.
const std::vector<std::vector<std::string>> kQuotedRuns = {
    {"-input", "example_format0.txt", "-fixseed", "1"},
    {"-input", "example_format0.txt", "-fixseed", "1", "-ic", "KICc"},
    {"-input", "example_format0.txt", "-fixseed", "1", "-ic", "BIC"},
    {"-input", "example_format4.txt", "-fixseed", "1"},
};

// The messages of the README table between "<!-- name -->" and
// "<!-- /name -->": the texts in backticks of the first cell of each row.
std::vector<std::string> TableMessages(const std::vector<std::string>& readme,
                                       const std::string& name) {
  std::vector<std::string> messages;
  bool on = false;
  for (const std::string& line : readme) {
    if (line == "<!-- " + name + " -->") on = true;
    if (line == "<!-- /" + name + " -->") on = false;
    if (!on || line.rfind("| `", 0) != 0) continue;
    const std::size_t end = line.find(" | ", 2);
    for (const std::string& m : CodeSpans(line.substr(0, end))) messages.push_back(m);
  }
  return messages;
}

// The status cell (the second) of the row of `message` in table `name`: a
// whole number, or -1 when it is none.
int TableStatus(const std::vector<std::string>& readme, const std::string& name,
                const std::string& message) {
  bool on = false;
  for (const std::string& line : readme) {
    if (line == "<!-- " + name + " -->") on = true;
    if (line == "<!-- /" + name + " -->") on = false;
    if (!on || line.find("`" + message + "`") == std::string::npos) continue;
    const std::size_t first = line.find(" | ", 2);
    const std::size_t second = line.find(" | ", first + 3);
    const std::string cell = line.substr(first + 3, second - first - 3);
    return std::all_of(cell.begin(), cell.end(), [](char c) { return std::isdigit(c); })
               ? std::stoi(cell)
               : -1;
  }
  return -1;
}

// The pieces of a message between its placeholders (<name>).
std::vector<std::string> Pieces(const std::string& message) {
  static const std::regex placeholder("<[A-Za-z0-9_]+>");
  std::vector<std::string> pieces;
  std::sregex_token_iterator it(message.begin(), message.end(), placeholder, -1), end;
  for (; it != end; ++it)
    if (!it->str().empty()) pieces.push_back(*it);
  return pieces;
}

// A pattern of the message that any value matches in place of a placeholder,
// within one line.
std::regex Pattern(const std::string& message) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  static const std::regex placeholder("<[A-Za-z0-9_]+>");
  const std::string escaped = std::regex_replace(message, special, R"(\$&)");
  return std::regex(std::regex_replace(escaped, placeholder, "[^\n]*"));
}

// The text of source/ with adjacent string literals joined, as the compiler
// joins them: a message split over lines is found whole.
std::string SourceText() {
  std::string text;
  for (const auto& entry : std::filesystem::directory_iterator(KVX_SOURCE_DIR))
    text += ReadFile(entry.path());
  static const std::regex adjacent(R"("\s+")");
  return std::regex_replace(text, adjacent, "");
}

std::string Format0(const std::string& males, const std::string& females, const std::string& rows) {
  return "# format\n0\n# classes\n3\n# males\n" + males + "\n# females\n" + females +
         "\n# matings\n" + rows;
}

const std::string kMales = "120 105 75", kFemales = "90 120 90";
const std::string kRows = "72 16 14\n18 60 30\n6 20 64\n";
const std::string kTable = Format0(kMales, kFemales, kRows);

// A bad input: the data file d.txt (none when empty), the user-model file
// u.txt (none when empty), the arguments and the status of the run.
struct BadInput {
  const char* what;
  std::string data;
  std::vector<std::string> args;
  int status = 1;
  std::string user = {};
  std::vector<std::string> environment = {};
  const char* folder = nullptr;  // a folder made in the working directory
  const char* file = nullptr;    // a file made in the working directory
};

const std::vector<std::string> kRun = {"-input", "d.txt"};

std::vector<std::string> RunWith(std::initializer_list<std::string> more) {
  std::vector<std::string> args = kRun;
  args.insert(args.end(), more);
  return args;
}

const std::vector<BadInput>& BadInputs() {
  static const std::vector<BadInput> cases = {
      {"no such file", "", {"-input", "missing.txt"}},
      {"a folder", "", {"-input", "folder.txt"}, 1, "", {}, "folder.txt"},
      {"no # line", "0\n3\n120 105 75\n90 120 90\n72 16 14\n18 60 30\n6 20 64\n", kRun},
      {"lone CR line ends", std::regex_replace(kTable, std::regex("\n"), "\r"), kRun},
      {"no size line", "# format\n0\n", kRun},
      {"a row short", Format0(kMales, kFemales, "72 16 14\n18 60 30\n"), kRun},
      {"a comment in the table", Format0(kMales, kFemales, "72 16 14\n18 60 30 ## x\n6 20 64\n"),
       kRun},
      {"a decimal comma", Format0(kMales, kFemales, "72,5 16 14\n18 60 30\n6 20 64\n"), kRun},
      {"two male premating counts", Format0("120 105", kFemales, kRows), kRun},
      {"two female premating counts", Format0(kMales, "90 120", kRows), kRun},
      {"a male premating count of 0", Format0("120 0 75", kFemales, kRows), kRun},
      {"a female premating count that is a word", Format0(kMales, "90 x 90", kRows), kRun},
      {"two words on the format line", "# format\n0 1\n", kRun},
      {"format 7", "# format\n7\n# classes\n3\n", kRun},
      {"format 0, two sizes", "# format\n0\n# classes\n3 3\n", kRun},
      {"format 1, two sizes", "# format\n1\n# classes\n3 3\n", kRun},
      {"0 classes", "# format\n0\n# classes\n0\n", kRun},
      {"a line announced after the table", kTable + "# more\n1 2 3\n", kRun},
      {"one female class",
       "# format\n2\n# classes\n1 3\n# males\n10 10 10\n# females\n30\n# matings\n5 5 5\n", kRun},
      {"21 matings in 9 cells", Format0(kMales, kFemales, "5 1 1\n1 5 1\n1 1 5\n"), kRun},
      {"a rare female class", Format0(kMales, "1 1000 1000", kRows), kRun},
      {"a rare male class", Format0("1 1000 1000", kFemales, kRows), kRun},
      {"an unknown option", kTable, RunWith({"-inptu", "x"})},
      {"-zeros 0", kTable, RunWith({"-zeros", "0"})},
      {"-numiter 10", kTable, RunWith({"-numiter", "10"})},
      {"-sl 0", kTable, RunWith({"-sl", "0"})},
      {"-slmodel -1", kTable, RunWith({"-slmodel", "-1"})},
      {"a file named Dlv_Results", kTable, kRun, 1, "", {}, nullptr, "Dlv_Results"},
      {"format 4, 3 pairs", "# format\n4\n# sizes\n10 10 3\n", kRun},
      {"format 5, 3 pairs", "# format\n5\n# pairs\n3\n", kRun},
      {"format 5, a row of 3 values", "# format\n5\n# pairs\n5\n# rows\n1 2\n1 2 3\n", kRun},
      {"equal trait values", "# format\n5\n# pairs\n5\n# rows\n1 1\n1 1\n1 1\n1 1\n1 1\n", kRun},
      // Fatal errors.
      {"resamples beyond memory", kTable, kRun, 71, "", {"KVX_TEST_MEMORY_BYTES=1000"}},
      {"a 2 x 2 user model", kTable, RunWith({"-user", "u.txt"}), 4, "1\n2 2\n1 2\n2 1\n"},
      {"a user model with -3", kTable, RunWith({"-user", "u.txt"}), 253,
       "1\n3 3\n1 -3 1\n1 1 1\n1 1 1\n"},
      {"a user-model file short of a model", kTable, RunWith({"-user", "u.txt"}), 1,
       "2\n3 3\n2 1 1\n1 2 1\n1 1 2\n"},
  };
  return cases;
}

}  // namespace

TEST(ReadmeEngine, EveryExcerptAndFigureOfTheExampleStandsInItsReport) {
  const std::vector<std::string> readme = Lines(ReadFile(kProject + "/README.md"));
  const std::vector<Excerpt> excerpts = Excerpts(readme);
  ASSERT_FALSE(excerpts.empty()) << "README.md shows no excerpt of a report";

  const TempCwd cwd;
  for (std::vector<std::string> args : kQuotedRuns) {
    args.insert(args.begin(), {"-path", std::string(KVX_EXAMPLES_DIR) + "/"});
    const auto run = RunEngine(args);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
  }

  std::vector<std::string> shown;  // every figure of the excerpts
  for (const Excerpt& e : excerpts) {
    SCOPED_TRACE("README.md line " + std::to_string(e.line) + ": " + e.report);
    // A report of the runs, or a file of the project (examples/...).
    const std::filesystem::path report = e.report.find('/') == std::string::npos
                                             ? "Dlv_Results/" + e.report
                                             : kProject + "/" + e.report;
    ASSERT_TRUE(std::filesystem::exists(report)) << "no run writes this report";
    EXPECT_TRUE(StandsIn(e, Content(Lines(ReadFile(report)))))
        << "the excerpt is not the report's text:\n"
        << ReadFile(report);
    for (const auto& run : e.runs)
      for (const std::string& line : run)
        for (std::sregex_iterator it(line.begin(), line.end(), kNumber), end; it != end; ++it)
          shown.push_back(it->str());
  }

  const auto figures = ProseFigures(readme);
  ASSERT_FALSE(figures.empty()) << "README.md quotes no figure of the example";
  for (const auto& [line, figure] : figures)
    EXPECT_NE(std::find(shown.begin(), shown.end(), figure), shown.end())
        << "README.md line " << line << " quotes " << figure << ", which no excerpt shows";
}

TEST(ReadmeEngine, EveryRefusalOfTheTableIsPrintedByARunOfABadInput) {
  const std::vector<std::string> readme = Lines(ReadFile(kProject + "/README.md"));
  const std::vector<std::string> refusals = TableMessages(readme, "refusals");
  const std::vector<std::string> fatal = TableMessages(readme, "fatal");
  ASSERT_FALSE(refusals.empty()) << "README.md has no table of refusals";

  std::vector<std::string> unmatched = refusals;
  for (const BadInput& c : BadInputs()) {
    SCOPED_TRACE(c.what);
    const TempCwd cwd;
    if (!c.data.empty()) WriteFile("d.txt", c.data);
    if (!c.user.empty()) WriteFile("u.txt", c.user);
    if (c.folder != nullptr) std::filesystem::create_directory(c.folder);
    if (c.file != nullptr) WriteFile(c.file, "");
    kvx_test::ChildSetup setup;
    setup.environment = c.environment;
    const auto run = RunEngine(c.args, setup);
    const std::string printed = run.out + run.err;
    EXPECT_EQ(run.status, c.status) << printed;

    // The rows that the run's message belongs to.
    bool listed = false;
    for (const auto* table : {&refusals, &fatal})
      for (const std::string& m : *table) {
        if (!std::regex_search(printed, Pattern(m))) continue;
        listed = true;
        unmatched.erase(std::remove(unmatched.begin(), unmatched.end(), m), unmatched.end());
        // A fatal error's status, where its row gives it as a number.
        if (table == &fatal) {
          const int status = TableStatus(readme, "fatal", m);
          if (status >= 0) {
            EXPECT_EQ(run.status, status) << m;
          }
        }
      }
    EXPECT_TRUE(listed) << "its message is in no row of README.md's tables:\n" << printed;
  }
  for (const std::string& m : unmatched)
    ADD_FAILURE() << "README.md lists a refusal that no bad input makes the engine print: " << m;
}

TEST(Readme, MessagesOfTheFatalErrorsAndWarningsAreTextsOfTheEngine) {
  const std::vector<std::string> readme = Lines(ReadFile(kProject + "/README.md"));
  const std::string source = SourceText();
  for (const char* table : {"fatal", "warnings"}) {
    SCOPED_TRACE(table);
    const std::vector<std::string> messages = TableMessages(readme, table);
    EXPECT_FALSE(messages.empty()) << "README.md has no such table";
    for (const std::string& m : messages)
      for (const std::string& piece : Pieces(m))
        EXPECT_NE(source.find(piece), std::string::npos)
            << "README.md lists \"" << m << "\": source/ holds no \"" << piece << "\"";
  }
}

TEST(Readme, RunExampleRunsTheQuotedExampleAndNamesASectionThatExists) {
  const std::string script = ReadFile(kProject + "/scripts/run-example");
  // The run of the excerpts: the default example, with -fixseed 1.
  EXPECT_NE(script.find("example=${1:-" + kQuotedRuns[0][1] + "}"), std::string::npos);
  EXPECT_NE(script.find("-input \"$example\" -fixseed 1\n"), std::string::npos);

  const std::vector<std::string> readme = Lines(ReadFile(kProject + "/README.md"));
  std::vector<std::string> headings;
  for (const std::string& line : readme)
    if (line.rfind("#", 0) == 0 && line.find("# ") != std::string::npos)
      headings.push_back(line.substr(line.find("# ") + 2));
  // GitHub's anchor of a heading: lower case, without punctuation, a dash for
  // each space.
  const auto anchor = [](const std::string& heading) {
    std::string a;
    for (const char c : heading) {
      if (c == ' ')
        a += '-';
      else if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_')
        a += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return a;
  };

  static const std::regex named(R"(section="([^"]+)\"\s+anchor="([^"]+)\")");
  int sections = 0;
  for (std::sregex_iterator it(script.begin(), script.end(), named), end; it != end; ++it) {
    const std::string section = (*it)[1], link = (*it)[2];
    SCOPED_TRACE(section);
    ++sections;
    EXPECT_NE(std::find(headings.begin(), headings.end(), section), headings.end())
        << "README.md has no heading of that name";
    EXPECT_EQ(anchor(section), link);
  }
  EXPECT_GE(sections, 2) << "scripts/run-example names no section with its anchor";
}
