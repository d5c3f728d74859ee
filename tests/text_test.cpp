// Tests of the text helpers and the log writer.
#include "text.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "test_util.h"

using kvx_test::ReadFile;
using kvx_test::TempCwd;

TEST(GetWords, SplitsAtTheSixSeparatorsOnly) {
  struct Case {
    std::string line;
    std::vector<std::string> words;
  };
  const Case cases[] = {
      {"3,4;;5\t 6\r\n", {"3", "4", "5", "6"}},
      {" ,;\t\r\n", {}},
      {"", {}},
      {"a\fb", {"a\fb"}},                                   // form feed belongs to the word
      {"x\vy z", {"x\vy", "z"}},                            // so does vertical tab
      {"\xc3\xa9t\xc3\xa9;2", {"\xc3\xa9t\xc3\xa9", "2"}},  // bytes from 0x80 up too
      {"##  1", {"##", "1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(get_words(c.line), c.words);
  }
}

TEST(TrimLeft, RemovesOnlyLeadingCharactersOfTheSet) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {" \tname.txt", "name.txt"}, {"\n\n\n", ""},   {"my file.txt", "my file.txt"},
      {"  a b ", "a b "},          {"\f\v\rx", "x"},
  };
  for (const Case& c : cases) {
    std::string s = c.in;
    trim_left(s, kBlankChars);
    EXPECT_EQ(s, c.out) << "input: [" << c.in << "]";
  }
}

TEST(NtoS, UsesTheDefaultStreamFormat) {
  EXPECT_EQ(NtoS(0.0001), "0.0001");
  EXPECT_EQ(NtoS(0.00001), "1e-05");
  EXPECT_EQ(NtoS(100000.0), "100000");
  EXPECT_EQ(NtoS(1000000.0), "1e+06");
  EXPECT_EQ(NtoS(0.05), "0.05");
  EXPECT_EQ(NtoS(1e-06), "1e-06");
  EXPECT_EQ(NtoS(2.0), "2");
  EXPECT_EQ(NtoS(1234567.0), "1.23457e+06");
  EXPECT_EQ(NtoS(-0.5), "-0.5");
  EXPECT_EQ(NtoS(-7), "-7");
  EXPECT_EQ(NtoS(std::uint64_t{18446744073709551615u}), "18446744073709551615");
}

TEST(PrefixConversion, TakesTheLeadingNumberAndIgnoresTheRest) {
  EXPECT_EQ(prefix_int("10000abc"), 10000);
  EXPECT_EQ(prefix_int("1e5"), 1);
  EXPECT_EQ(prefix_int("2.9"), 2);
  EXPECT_EQ(prefix_int("-1"), -1);
  EXPECT_EQ(prefix_int("yes"), 0);
  EXPECT_EQ(prefix_int(""), 0);
  EXPECT_DOUBLE_EQ(prefix_double("1e5"), 100000.0);
  EXPECT_DOUBLE_EQ(prefix_double("  -3.5x"), -3.5);
  EXPECT_DOUBLE_EQ(prefix_double("+.25"), 0.25);
  EXPECT_EQ(prefix_double("abc"), 0.0);
}

TEST(Errormsg, WarningsAreAppendedOneLineEach) {
  TempCwd cwd;
  kvx_test::WriteFile("Dalvex_Data_WARNING.log", "earlier run\n");
  errormsg(0, "Dalvex_Data_WARNING.log", "first", true, false);
  errormsg(0, "Dalvex_Data_WARNING.log", "second\n", true, false);
  EXPECT_EQ(ReadFile("Dalvex_Data_WARNING.log"), "earlier run\nfirst\nsecond\n\n");
}

TEST(Errormsg, AnUnopenableLogIsSkipped) {
  TempCwd cwd;
  errormsg(0, "no_such_folder/log.txt", "lost", true, false);
  EXPECT_FALSE(kvx_test::FileExists("no_such_folder"));
}

TEST(Errormsg, FatalStatusNeverReadsAsSuccess) {
  EXPECT_EQ(fatal_exit_status(6), 6);
  EXPECT_EQ(fatal_exit_status(0), 1);
  EXPECT_EQ(fatal_exit_status(256), 1);
  EXPECT_EQ(fatal_exit_status(-512), 1);
  EXPECT_EQ(fatal_exit_status(-2), -2);
  EXPECT_EQ(fatal_exit_status(255), 255);
}

TEST(ErrormsgDeathTest, FatalRewritesTheLogAndExits) {
  TempCwd cwd;
  kvx_test::WriteFile("Dalvex_ERROR.log", "old entry\n");
  EXPECT_EXIT(errormsg(7, "Dalvex_ERROR.log", "the message", false, true),
              testing::ExitedWithCode(7), "");
  EXPECT_EQ(ReadFile("Dalvex_ERROR.log"), "the message\n");
  EXPECT_EXIT(errormsg(0, "Dalvex_ERROR.log", "status zero", false, true),
              testing::ExitedWithCode(1), "");
  EXPECT_EQ(ReadFile("Dalvex_ERROR.log"), "status zero\n");
  // A negative status is handed to the platform as it is: -2 reads as 254.
  EXPECT_EXIT(errormsg(-2, "Quennet.err", "appended", true, true), testing::ExitedWithCode(254),
              "");
}
