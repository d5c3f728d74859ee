// Tests of the mating-data file reader (its stream core and its file wrapper),
// of WriteData and of the phase ReadInput. Expected texts and tables are
// written out by hand from the file layouts of each format.
#include "matingtable.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <iomanip>
#include <sstream>
#include <string>
#include <vector>

#include "Dalvex.h"
#include "test_util.h"

using kvx_test::TempCwd;
using kvx_test::WriteFile;

namespace {

using Rows = std::vector<std::vector<double>>;
using Values = std::vector<double>;

struct Outcome {
  int format = -99;
  tmatingtable table;
  std::string echo;
  bool failed = false;
  std::string error;  // what() of the std::invalid_argument
};

Outcome Read(const std::string& text, bool sample_in_pop = false) {
  std::istringstream in(text);
  std::ostringstream echo;
  Outcome o;
  try {
    ReadTableStream(in, echo, o.format, o.table, sample_in_pop);
  } catch (const std::invalid_argument& e) {
    o.failed = true;
    o.error = e.what();
  }
  o.echo = echo.str();
  return o;
}

// The lines joined, each followed by a line feed.
std::string Lines(std::initializer_list<const char*> lines) {
  std::string text;
  for (const char* l : lines) text += std::string(l) + "\n";
  return text;
}

// A format-4 file with sizes Nf, Nm and n whose rows hold the right words,
// except row `bad_row`, which holds `bad_words` words.
std::string Format4File(int Nf, int Nm, int n, int bad_row, int bad_words) {
  std::string text = "#\n4\n#\n" + std::to_string(Nf) + " " + std::to_string(Nm) + " " +
                     std::to_string(n) + "\n#\n";
  const int rows = std::max({Nf, Nm, n});
  for (int r = 0; r < rows; ++r) {
    const int words = r == bad_row ? bad_words : (r < Nf) + (r < Nm) + 2 * (r < n);
    for (int w = 0; w < words; ++w) text += (w ? " " : "") + std::to_string(10 + w);
    text += "\n";
  }
  return text;
}

const std::string kSampleRow = " bad number of columns under format 4\n";
const std::string kEqualPopulationsRow =
    " bad number of columns for population data under format 4\n";
const std::string kFewerMalesRow =
    " bad number of columns for population female and males data under format 4\n";
const std::string kFewerFemalesRow =
    " bad number of columns for population females and males data under format 4\n";
const std::string kFemalesBeyondMalesRow =
    " bad number of columns in last female column for population female data under format 4\n";
const std::string kMalesBeyondFemalesRow =
    " bad number of columns in last male column for population male data under format 4\n";

}  // namespace

TEST(ReadTableStream, RefusedContentGivesItsExactMessage) {
  struct Case {
    const char* what;
    std::string text;
    std::string message;
    bool sample_in_pop = false;
  };
  const std::string f0 = "#\n0\n#\n2\n";                   // format 0, k = 2
  const std::string f0p = f0 + "#\n10 20\n#\n15 15\n";     // ... with both premating lines
  const std::string f2 = "#\n2\n#\n2 3\n";                 // format 2, 2 x 3
  const std::string f2p = f2 + "#\n30 40 30\n#\n50 50\n";  // ... with both premating lines
  const Case cases[] = {
      // Format line.
      {"two words on the format line", "#\n0 1\n", "bad format"},
      {"a ## line after # is the data line", "# format\n## 0\n", "bad format"},
      {"separators only on the format line", "#\n ,;\t\n", "bad format"},
      {"format 7 then a data line", "#\n7\n#\n3\n", "\nUnknown format\n"},
      // Format 0.
      {"f0 size line of two words", "#\n0\n#\n2 2\n", "bad numtypes"},
      {"f0 size line of separators only", "#\n0\n#\n \n", "bad numtypes"},
      {"f0 male dimension", f0 + "#\n10 20 30\n", "\nBad male premating dimension\n"},
      {"f0 male value 0", f0 + "#\n10 0\n", "\nNull male premating number\n"},
      {"f0 male value negative", f0 + "#\n-1 10\n", "\nNull male premating number\n"},
      {"f0 male value of letters", f0 + "#\n10 abc\n", "\nNull male premating number\n"},
      {"f0 female dimension", f0 + "#\n10 20\n#\n15\n", "\nBad female premating dimension\n"},
      {"f0 female value 0", f0 + "#\n10 20\n#\n0 15\n", "\nNull female premating number\n"},
      {"f0 row 0", f0p + "#\n1 2 3\n", "\nRow 0 bad male table dimension\n"},
      {"f0 row 1", f0p + "#\n1 2\n3\n", "\nRow 1 bad male table dimension under format 0\n"},
      // Format 1 reports its rows with the texts of format 0.
      {"f1 size line of two words", "#\n1\n#\n2 2\n", "\nBad numtypes\n"},
      {"f1 size line of separators only", "#\n1\n#\n;\n", "\nBad numtypes\n"},
      {"f1 row 0", "#\n1\n#\n2\n#\n1\n", "\nRow 0 bad male table dimension under format 0\n"},
      {"f1 row 1", "#\n1\n#\n2\n#\n1 2\n3\n", "\nRow 1 bad male table dimension under format 0\n"},
      // Formats 2 and 15.
      {"f2 size line of one word", "#\n2\n#\n2\n", "\nBad numtypes\n"},
      {"f2 male dimension", f2 + "#\n30 40\n", "\nBad male premating dimension under format 2\n"},
      {"f2 male value 0", f2 + "#\n30 0 30\n", "\nNull male premating number\n"},
      {"f2 female dimension", f2 + "#\n30 40 30\n#\n50 50 50\n",
       "\nBad female premating dimension under format 2\n"},
      {"f2 female value negative", f2 + "#\n30 40 30\n#\n50 -1\n",
       "\nNull female premating number\n"},
      {"f2 row 0", f2p + "#\n14 6\n", "\nRow 0 bad male table dimension under format 2\n"},
      {"f2 row 1 of four values", f2p + "#\n14 6 3\n4 9 12 1\n",
       "\nRow 1 bad male table dimension 4 under format 2\n"},
      {"f15 row 1 of four values", "#\n15\n#\n2 3\n#\n30 40 30\n#\n50 50\n#\n14 6 3\n4 9 12 1\n",
       "\nRow 1 bad male table dimension 4 under format 2\n"},
      // Format 3.
      {"f3 size line of one word", "#\n3\n#\n2\n", "\nBad numtypes\n"},
      {"f3 row 0", "#\n3\n#\n2 3\n#\n1 2\n", "\nRow 0 bad male table dimension under format 3\n"},
      {"f3 row 1", "#\n3\n#\n2 3\n#\n1 2 3\n4 5\n",
       "\nRow1 bad male table dimension  under format 3\n"},
      // Format 4 (the row messages have their own test).
      {"f4 two sizes", "#\n4\n#\n7 6\n", "\nBad format 4: Invalid sample and population sizes\n"},
      {"f4 sample larger than a population", "#\n4\n#\n7 6 7\n",
       "\nBad format 4: Sample size cannot be greater than the population size\n", true},
      {"f4 sample of 4", "#\n4\n#\n7 6 4\n",
       "\nBad format 4: Sample size cannot be lower than 5\n"},
      // Format 5.
      {"f5 size line of two words", "#\n5\n#\n5 5\n", "\nBad format 5: Invalid sample size\n"},
      {"f5 sample of 3", "#\n5\n#\n3\n", "\nBad format 5: Sample size cannot be lower than 5\n"},
      {"f5 row 0 of three values", "#\n5\n#\n5\n#\n1 2 3\n",
       "\nData Columns=3 bad number of columns under format 5\n"},
      {"f5 row 2 of one value", "#\n5\n#\n5\n#\n1 2\n3 4\n5\n",
       "\nData Columns=1 bad number of columns under format 5\n"},

      // Refusals of tables that cannot be used.
      {"no announced line at all", "1 2 3\n## only a comment\n",
       "\nIncomplete file: the file ends before the format line\n"},
      {"only a negative format", "#\n-3\n",
       "\nIncomplete file: the file ends before the format line\n"},
      {"format 7 and nothing else", "#\n7\n", "\nUnknown format\n"},
      {"f0 ends before the size line", "#\n0\n",
       "\nIncomplete file: the file ends before the size line under format 0\n"},
      {"f0 ends before the male line", f0,
       "\nIncomplete file: the file ends before the male premating line under format 0\n"},
      {"f2 ends before the female line", f2 + "#\n30 40 30\n",
       "\nIncomplete file: the file ends before the female premating line under format 2\n"},
      {"f0 ends before row 0", f0p,
       "\nIncomplete table: the file ends before row 0 of the 2 rows announced under format 0\n"},
      {"f0 ends inside the block", f0p + "#\n1 2\n",
       "\nIncomplete table: the file ends before row 1 of the 2 rows announced under format 0\n"},
      {"f1 ends inside the block after empty lines", "#\n1\n#\n3\n#\n1 2 3\n4 5 6\n\n\r\n",
       "\nIncomplete table: the file ends before row 2 of the 3 rows announced under format 1\n"},
      {"f4 ends inside the block", "#\n4\n#\n7 6 5\n#\n1 2 3 4\n",
       "\nIncomplete table: the file ends before row 1 of the 7 rows announced under format 4\n"},
      {"f5 ends before row 0", "#\n5\n#\n5\n",
       "\nIncomplete table: the file ends before row 0 of the 5 rows announced under format 5\n"},
      // Line 13 is the announced "5 6" after the 11 lines of a complete table and its "#".
      {"announced line after the complete table", f0p + "#\n1 2\n3 4\n#\n5 6\n",
       "\nA data line is announced at line 13 after the complete table: a file holds one table "
       "only\n"},
      {"f0 zero classes", "#\n0\n#\n0\n",
       "\nThe number of classes must be at least 1, not 0, under format 0\n"},
      {"f1 negative classes", "#\n1\n#\n-2\n",
       "\nThe number of classes must be at least 1, not -2, under format 1\n"},
      {"f2 zero male classes", "#\n2\n#\n2 0\n",
       "\nThe numbers of female and male classes must be at least 1, not 2 and 0, under format "
       "2\n"},
      {"f3 zero female classes", "#\n3\n#\n0 3\n",
       "\nThe numbers of female and male classes must be at least 1, not 0 and 3, under format "
       "3\n"},
      {"f15 zero classes", "#\n15\n#\n0 0\n",
       "\nThe numbers of female and male classes must be at least 1, not 0 and 0, under format "
       "15\n"},
      {"f4 no female population", "#\n4\n#\n0 6 5\n",
       "\nBad format 4: Population sizes must be at least 1, not Nf = 0 and Nm = 6\n"},
      {"f4 negative male population", "#\n4\n#\n7 -1 5\n",
       "\nBad format 4: Population sizes must be at least 1, not Nf = 7 and Nm = -1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome o = Read(c.text, c.sample_in_pop);
    EXPECT_TRUE(o.failed);
    EXPECT_EQ(o.error, c.message);
  }
}

// Which part of a format-4 file a row lies in decides its message; the size
// cases are small (n <= min(Nf, Nm)), medium and large (n > max(Nf, Nm)).
TEST(ReadTableStream, Format4RowMessagesNameThePartOfTheFile) {
  struct Case {
    int Nf, Nm, n, row, words;
    std::string suffix;
  };
  const Case cases[] = {
      // Small, Nm < Nf: [1, n) 4 words, [n, Nm) F M, [Nm, Nf) F.
      {7, 6, 5, 0, 3, kSampleRow},
      {7, 6, 5, 3, 3, kSampleRow},
      {7, 6, 5, 5, 3, kFewerMalesRow},
      {7, 6, 5, 6, 2, kFemalesBeyondMalesRow},
      // Small, Nm = Nf.
      {6, 6, 5, 4, 2, kSampleRow},
      {6, 6, 5, 5, 1, kEqualPopulationsRow},
      // Small, Nm > Nf: [n, Nf) F M, [Nf, Nm) M.
      {6, 7, 5, 5, 1, kFewerFemalesRow},
      {6, 7, 5, 6, 2, kMalesBeyondFemalesRow},
      // Medium, Nm < Nf: [1, Nm) 4 words, [Nm, n) F Tf Tm, [n, Nf) F.
      {8, 5, 6, 0, 5, kSampleRow},
      {8, 5, 6, 4, 3, kFewerMalesRow},
      {8, 5, 6, 5, 4, kSampleRow},
      {8, 5, 6, 7, 2, kFemalesBeyondMalesRow},
      // Medium, Nm > Nf: [1, Nf) 4 words, [Nf, n) M Tf Tm, [n, Nm) M.
      {5, 8, 6, 1, 2, kFewerFemalesRow},
      {5, 8, 6, 5, 2, kSampleRow},
      {5, 8, 6, 6, 3, kMalesBeyondFemalesRow},
      // Large, Nm < Nf: [1, Nm) 4 words, [Nm, Nf) F Tf Tm, [Nf, n) Tf Tm.
      {6, 5, 8, 2, 3, kFewerMalesRow},
      {6, 5, 8, 5, 2, kFemalesBeyondMalesRow},
      {6, 5, 8, 7, 3, kSampleRow},
      // Large, Nm = Nf: [1, N) 4 words, [N, n) Tf Tm.
      {5, 5, 8, 4, 2, kEqualPopulationsRow},
      {5, 5, 8, 6, 3, kSampleRow},
      // Large, Nm > Nf: [1, Nf) 4 words, [Nf, Nm) M Tf Tm, [Nm, n) Tf Tm.
      {5, 6, 8, 1, 3, kFewerFemalesRow},
      {5, 6, 8, 5, 2, kMalesBeyondFemalesRow},
      {5, 6, 8, 6, 1, kSampleRow},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "Nf=" << c.Nf << " Nm=" << c.Nm << " n=" << c.n << " row=" << c.row);
    // The same file with every row right reads without error.
    EXPECT_FALSE(Read(Format4File(c.Nf, c.Nm, c.n, -1, 0)).failed);
    const Outcome o = Read(Format4File(c.Nf, c.Nm, c.n, c.row, c.words));
    EXPECT_EQ(o.error, "\nData Columns=" + std::to_string(c.words) + c.suffix);
  }
  // A sample that fits both populations is always the small case, sample_in_pop or not.
  EXPECT_EQ(Read(Format4File(7, 6, 5, 6, 2), true).error,
            "\nData Columns=2" + kFemalesBeyondMalesRow);
}

TEST(ReadTableStream, Format4RowsFillThePopulationsAndTheMatings) {
  // Nf = 7, Nm = 6, n = 5: rows 0 to 4 hold F M Tf Tm, row 5 F M, row 6 F.
  Outcome o = Read(Lines({"#", "4", "#", "7 6 5", "#", "1 11 21 31", "2 12 22 32", "3 13 23 33",
                          "4 14 24 34", "5 15 25 35", "6 16", "7"}));
  ASSERT_FALSE(o.failed) << o.error;
  EXPECT_EQ(o.format, 4);
  EXPECT_EQ(o.table.premating_females, (Values{1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(o.table.premating_males, (Values{11, 12, 13, 14, 15, 16}));
  EXPECT_EQ(o.table.matings, (Rows{{21, 31}, {22, 32}, {23, 33}, {24, 34}, {25, 35}}));

  // Nf = Nm = 5, n = 8: rows 1 to 4 hold four words, rows 5 to 7 two.
  o = Read(Lines({"#", "4", "#", "5 5 8", "#", "1 11 21 31", "2 12 22 32", "3 13 23 33",
                  "4 14 24 34", "5 15 25 35", "26 36", "27 37", "28 38"}));
  ASSERT_FALSE(o.failed) << o.error;
  EXPECT_EQ(o.table.premating_females, (Values{1, 2, 3, 4, 5}));
  EXPECT_EQ(o.table.premating_males, (Values{11, 12, 13, 14, 15}));
  EXPECT_EQ(o.table.matings,
            (Rows{{21, 31}, {22, 32}, {23, 33}, {24, 34}, {25, 35}, {26, 36}, {27, 37}, {28, 38}}));
  // Three words on row 6 of the same file.
  o = Read(Lines({"#", "4", "#", "5 5 8", "#", "1 11 21 31", "2 12 22 32", "3 13 23 33",
                  "4 14 24 34", "5 15 25 35", "26 36", "1 27 37", "28 38"}));
  EXPECT_EQ(o.error, "\nData Columns=3" + kSampleRow);

  // Medium case, Nm > Nf (Nf = 5, Nm = 8, n = 6): rows 5 hold M Tf Tm, rows 6 and 7 M.
  o = Read(Lines({"#", "4", "#", "5 8 6", "#", "1 11 21 31", "2 12 22 32", "3 13 23 33",
                  "4 14 24 34", "5 15 25 35", "16 26 36", "17", "18"}));
  ASSERT_FALSE(o.failed) << o.error;
  EXPECT_EQ(o.table.premating_females, (Values{1, 2, 3, 4, 5}));
  EXPECT_EQ(o.table.premating_males, (Values{11, 12, 13, 14, 15, 16, 17, 18}));
  EXPECT_EQ(o.table.matings, (Rows{{21, 31}, {22, 32}, {23, 33}, {24, 34}, {25, 35}, {26, 36}}));
}

// The echo of each format and the table it gives, with empty and carriage-
// return-only lines inside the blocks: echoed by the formats that echo their
// block, skipped as rows by all.
TEST(ReadTableStream, EchoAndTableOfEachFormat) {
  struct Case {
    const char* what;
    std::string text;
    int format;
    std::string echo;
    Rows matings;
    Values males, females;
  };
  // clang-format off
  const Case cases[] = {
      {"format 0", Lines({"# f", "0", "# k", "2", "# m", "10 20", "# f", "15 15", "# rows", "1 2",
                          "", "\r", "3 4"}),
       0, "\nThe file format is 0\n\n\nThe number of categories for each sex is 2\n",
       {{1, 2}, {3, 4}}, {10, 20}, {15, 15}},
      {"format 1", Lines({"#", "1", "#", "2", "#", "5 6", "", "\r", "7 8", "not read as a row"}),
       1, "\nThe file format is 1\n\n\nThe number of female and males categories is 2\n\n\r\n7 8\n",
       {{5, 6}, {7, 8}}, {}, {}},
      {"format 2", Lines({"#", "2", "#", "2 3", "#", "30 40 30", "#", "50 50", "#", "14 6 3", "",
                          "4 9 12"}),
       2, "\nThe file format is 2\n\n2 3\n30 40 30\n50 50\n14 6 3\n\n4 9 12\n",
       {{14, 6, 3}, {4, 9, 12}}, {30, 40, 30}, {50, 50}},
      {"format 15", Lines({"#", "15", "#", "1 2", "#", "3 4", "#", "5", "#", "6 7"}), 15,
       "\nThe file format is 15\n\n1 2\n3 4\n5\n6 7\n", {{6, 7}}, {3, 4}, {5}},
      {"format 3", Lines({"#", "3", "#", "2 3", "#", "1 2 3", "\r", "4 5 6"}), 3,
       "\nThe file format is 3\n\n\r\n4 5 6\n", {{1, 2, 3}, {4, 5, 6}}, {}, {}},
      {"format 4", Lines({"#", "4", "#", "5 6 5", "#", "1 11 21 31", "2 12 22 32", "",
                          "3 13 23 33", "4 14 24 34", "5 15 25 35", "16"}),
       4,
       "\nThe file format is 4\n\n5 6 5\n1 11 21 31\n2 12 22 32\n\n3 13 23 33\n4 14 24 34\n"
       "5 15 25 35\n16\n",
       {{21, 31}, {22, 32}, {23, 33}, {24, 34}, {25, 35}}, {11, 12, 13, 14, 15, 16},
       {1, 2, 3, 4, 5}},
      {"format 5", Lines({"#", "5", "#", "5", "#", "1 2", "3 4", "\r", "5 6", "7 8", "9 10"}), 5,
       "\nThe file format is 5\n\nSamplesize is 5\n1 2\n3 4\n\r\n5 6\n7 8\n9 10\n",
       {{1, 2}, {3, 4}, {5, 6}, {7, 8}, {9, 10}}, {}, {}},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome o = Read(c.text);
    ASSERT_FALSE(o.failed) << o.error;
    EXPECT_EQ(o.format, c.format);
    EXPECT_EQ(o.echo, c.echo);
    EXPECT_EQ(o.table.matings, c.matings);
    EXPECT_EQ(o.table.premating_males, c.males);
    EXPECT_EQ(o.table.premating_females, c.females);
  }
}

// What is already written when a read fails: lines are echoed once they have
// passed their checks, block lines as soon as they are read.
TEST(ReadTableStream, EchoUpToAFailure) {
  struct Case {
    const char* what;
    std::string text;
    std::string echo;
  };
  const Case cases[] = {
      {"format 7", "#\n7\n#\n3\n", "\nThe file format is 7\n\n"},
      {"format 5 size 3", "#\n5\n#\n3\n", "\nThe file format is 5\n\nSamplesize is 3\n"},
      {"format 4 n = 4: size line not echoed", "#\n4\n#\n7 6 4\n", "\nThe file format is 4\n\n"},
      {"format 2 bad row 1 echoed before its check",
       "#\n2\n#\n2 3\n#\n30 40 30\n#\n50 50\n#\n14 6 3\n4 9 12 1\n",
       "\nThe file format is 2\n\n2 3\n30 40 30\n50 50\n14 6 3\n4 9 12 1\n"},
      {"format 2 bad female line not echoed", "#\n2\n#\n2 3\n#\n30 40 30\n#\n50\n",
       "\nThe file format is 2\n\n2 3\n30 40 30\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome o = Read(c.text);
    EXPECT_TRUE(o.failed);
    EXPECT_EQ(o.echo, c.echo);
  }
}

TEST(ReadTableStream, LineSyntax) {
  // A line with numbers and "##" is a comment, not an announcement: "9 9" stays unread.
  Outcome o = Read(Lines({"#", "1", "#", "2", "3 4 ## x", "9 9", "#", "1 2", "3 4"}));
  ASSERT_FALSE(o.failed) << o.error;
  EXPECT_EQ(o.table.matings, (Rows{{1, 2}, {3, 4}}));

  // A "#" line after a "#" line is the data line (here a format line of two words).
  EXPECT_EQ(Read(Lines({"# format", "# 1"})).error, "bad format");

  // An announced empty or carriage-return-only line does nothing; unannounced
  // lines are ignored.
  o = Read(Lines({"# a", "", "#", "\r", "stray text", "#", "1", "#", "1", "#", "5"}));
  ASSERT_FALSE(o.failed) << o.error;
  EXPECT_EQ(o.format, 1);
  EXPECT_EQ(o.table.matings, (Rows{{5}}));

  // A negative format leaves the format unset: the next data line is the format line again.
  o = Read(Lines({"#", "-2", "#", "1", "#", "1", "#", "8"}));
  ASSERT_FALSE(o.failed) << o.error;
  EXPECT_EQ(o.format, 1);
  EXPECT_EQ(o.echo,
            "\nThe file format is -2\n\n\nThe file format is 1\n\n"
            "\nThe number of female and males categories is 1\n");

  // Rows of a block get no comment handling; words convert by their numeric prefix.
  o = Read(Lines({"#", "3", "#", "3 2", "#", "1.5 2x", "# 3", "abc -4e1"}));
  ASSERT_FALSE(o.failed) << o.error;
  EXPECT_EQ(o.table.matings, (Rows{{1.5, 2}, {0, 3}, {0, -40}}));
  EXPECT_EQ(Read(Lines({"#", "1", "#", "2", "#", "1 2", "## 3 4"})).error,
            "\nRow 1 bad male table dimension under format 0\n");

  // A whole file saved with Windows line ends, blank lines included.
  o = Read("# format\r\n0\r\n\r\n# k\r\n2\r\n#\r\n10,20\r\n#\r\n15;15\r\n#\r\n1 2\r\n\r\n3\t4\r\n");
  ASSERT_FALSE(o.failed) << o.error;
  EXPECT_EQ(o.format, 0);
  EXPECT_EQ(o.table.matings, (Rows{{1, 2}, {3, 4}}));
  EXPECT_EQ(o.table.premating_males, (Values{10, 20}));
  EXPECT_EQ(o.table.premating_females, (Values{15, 15}));

  // A table cell of 0 is accepted; counts keep their decimals.
  o = Read(Lines({"#", "0", "#", "2", "#", "1 1", "#", "1 1", "#", "0 2.5", "3 0"}));
  ASSERT_FALSE(o.failed) << o.error;
  EXPECT_EQ(o.table.matings, (Rows{{0, 2.5}, {3, 0}}));
}

// Sizes are never trusted ahead of the rows: a size that the file does not
// hold is refused from the rows it does hold, with nothing allocated for it.
TEST(ReadTableStream, HugeAnnouncedSizesAreRefusedWithoutAllocating) {
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"#\n3\n#\n2000000000 2\n#\n1 2\n3 4\n",
       "\nIncomplete table: the file ends before row 2 of the 2000000000 rows announced under "
       "format 3\n"},
      {"#\n5\n#\n2000000000\n#\n1 2\n3 4\n5 6\n",
       "\nIncomplete table: the file ends before row 3 of the 2000000000 rows announced under "
       "format 5\n"},
      {"#\n4\n#\n2000000000 2 5\n#\n1 2 3 4\n1 2 3 4\n1 3 4\n1 3 4\n1 3 4\n",
       "\nIncomplete table: the file ends before row 5 of the 2000000000 rows announced under "
       "format 4\n"},
      // A size beyond int reads as the largest int.
      {"#\n1\n#\n99999999999\n#\n1 2\n", "\nRow 0 bad male table dimension under format 0\n"},
      {"#\n0\n#\n99999999999\n#\n1 2\n", "\nBad male premating dimension\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Read(c.text).error, c.message);
  }
}

TEST(ReadTable, OpensPathPlusNameAndFallsBackToKovrinCsv) {
  TempCwd cwd;
  const std::string table1 = "#\n1\n#\n1\n#\n4\n";
  WriteFile("data/Kovrin.csv", table1);
  std::string name = "Kovrin.txt";
  int format = -99;
  tmatingtable table;
  table.matings = {{9, 9}};  // emptied first
  const std::string out =
      kvx_test::StdoutOf([&] { ReadTable("data/", name, format, table, false); });
  EXPECT_EQ(name, "Kovrin.csv");
  EXPECT_EQ(out.rfind("\nReading file data/Kovrin.csv\n\nThe file format is 1\n", 0), 0u) << out;
  EXPECT_EQ(table.matings, (Rows{{4}}));

  // With Kovrin.txt present the csv file is not looked at.
  WriteFile("data/Kovrin.txt", "#\n1\n#\n1\n#\n7\n");
  name = "Kovrin.txt";
  kvx_test::StdoutOf([&] { ReadTable("data/", name, format, table, false); });
  EXPECT_EQ(name, "Kovrin.txt");
  EXPECT_EQ(table.matings, (Rows{{7}}));

  // A folder named Kovrin.txt cannot be read either: the csv file is.
  std::filesystem::create_directories("folder/Kovrin.txt");
  WriteFile("folder/Kovrin.csv", table1);
  name = "Kovrin.txt";
  kvx_test::StdoutOf([&] { ReadTable("folder/", name, format, table, false); });
  EXPECT_EQ(name, "Kovrin.csv");
  EXPECT_EQ(table.matings, (Rows{{4}}));
}

TEST(ReadTable, FileThatCannotBeOpenedWritesItsNameOnStandardErrorAndThrows) {
  TempCwd cwd;
  WriteFile("Kovrin.csv", "#\n1\n#\n1\n#\n4\n");
  // A folder opens as a stream and reads as an empty file: it is named as one.
  std::filesystem::create_directories("data");
  std::filesystem::create_directories("folders/Kovrin.txt");
  std::filesystem::create_directories("folders/Kovrin.csv");
  struct Case {
    std::string path, name, err;
  };
  const Case cases[] = {
      {"", "other.txt", "Could not open file: other.txt\n"},  // no fallback for other names
      {"nowhere/", "Kovrin.txt", "Could not open file: Kovrin.txt\n"},  // nor a csv there
      {"", "data", "Could not open file: data: it is a folder\n"},
      {"", "data/", "Could not open file: data/: it is a folder\n"},
      // The reason is that of the name given, after the csv file failed too.
      {"folders/", "Kovrin.txt", "Could not open file: Kovrin.txt: it is a folder\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string name = c.name;
    int format = 0;
    tmatingtable table;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    bool thrown = false;
    try {
      ReadTable(c.path, name, format, table, false);
    } catch (const file_open_error& e) {
      thrown = true;
      EXPECT_STREQ(e.what(), "");
    } catch (const std::invalid_argument& e) {
      ADD_FAILURE() << "read as a file: " << e.what();
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(thrown);
    EXPECT_EQ(name, c.name);
  }
}

TEST(ReadTable, ReadsEveryExampleFile) {
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(KVX_EXAMPLES_DIR)) {
    if (!entry.is_regular_file()) continue;
    std::string name = entry.path().filename().string();
    SCOPED_TRACE(name);
    ++files;
    int format = -99;
    tmatingtable table;
    kvx_test::StdoutOf([&] {
      EXPECT_NO_THROW(ReadTable(std::string(KVX_EXAMPLES_DIR) + "/", name, format, table, false));
    });
    // example_formatN.txt holds a table of format N.
    const std::string tag = "example_format";
    if (name.rfind(tag, 0) == 0) {
      EXPECT_EQ(format, std::stoi(name.substr(tag.size())));
    }
    EXPECT_FALSE(table.matings.empty());
  }
  EXPECT_GE(files, 6);
}

TEST(WriteData, BothForms) {
  tmatingtable format1;
  format1.matings = {{12, 4, 2}, {3, 10.5, 5}};
  std::ostringstream out;
  WriteData(out, format1);
  EXPECT_EQ(out.str(),
            "\nMatings (rows are females, columns are males)\n12\t4\t2\t\n3\t10.5\t5\t\n");

  tmatingtable format2;
  format2.matings = {{14, 6, 3}, {4, 9, 12}};
  format2.premating_males = {30, 40, 30};
  format2.premating_females = {50, 0.125};
  const std::string body =
      "\nPremating males\n30\t40\t30\t\n\nPremating females\n50\t0.125\t\n"
      "\nMatings (rows are females, columns are males)\n14\t6\t3\t\n4\t9\t12\t\n";
  out.str("");
  WriteData(out, format2);
  EXPECT_EQ(out.str(), body);

  out.str("");
  WriteData(out, format2, {{1.5, 2.25}, {-1, 1234567}});
  EXPECT_EQ(
      out.str(),
      "\nConverted continuous data to the following classes:\n[1.5-2.25)\n[-1-1.23457e+06)\n" +
          body);

  // Numbers follow the stream's current format.
  out.str("");
  out << std::fixed << std::setprecision(2);
  WriteData(out, format1);
  EXPECT_EQ(out.str(),
            "\nMatings (rows are females, columns are males)\n12.00\t4.00\t2.00\t\n"
            "3.00\t10.50\t5.00\t\n");
}

TEST(ReadInput, TrimsTheUserFileReadsTheTableAndEchoesItWhenVerbose) {
  TempCwd cwd;
  WriteFile("in/pop.txt", "#\n2\n#\n1 2\n#\n3 4\n#\n5\n#\n6 7\n");
  DalvexRun r;
  r.path = "in/";
  r.inputfile = "pop.txt";
  r.userfile = " \t models.txt";
  r.table.matings = {{1}};
  r.verbose = true;
  EXPECT_EQ(kvx_test::StdoutOf([&] { ReadInput(r); }),
            "\nReading file in/pop.txt\n\nThe file format is 2\n\n1 2\n3 4\n5\n6 7\n"
            "\nRead mating table:\n\n"
            "\nPremating males\n3\t4\t\n\nPremating females\n5\t\n"
            "\nMatings (rows are females, columns are males)\n6\t7\t\n");
  EXPECT_EQ(r.userfile, "models.txt");
  EXPECT_EQ(r.format, 2);
  EXPECT_EQ(r.table.matings, (Rows{{6, 7}}));

  r.verbose = false;
  EXPECT_EQ(kvx_test::StdoutOf([&] { ReadInput(r); }),
            "\nReading file in/pop.txt\n\nThe file format is 2\n\n1 2\n3 4\n5\n6 7\n");
}
