// Tests of the text helpers and the log writer.
#include "text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iomanip>
#include <limits>
#include <random>
#include <sstream>
#include <vector>

#include "test_util.h"

using kvx_test::ReadFile;
using kvx_test::TempCwd;

// The six separators are space, comma, semicolon, tab, carriage return and line feed. A run of
// them yields no empty words, so input made only of separators gives an empty list. Form feed,
// vertical tab and high bytes stay inside a word.
TEST(GetWords, SplitsAtTheSixSeparatorsOnly) {
  struct Case {
    std::string line;
    std::vector<std::string> words;
  };
  // For example, "3,4;;5\t 6\r\n" splits into four words, because ";;" and "\t " each count as one
  // break.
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

// Unlike get_words, kBlankChars also holds form feed, vertical tab, carriage return and line feed,
// as the "\f\v\rx" case shows. Blanks inside or after the text are kept.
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

// The default stream format has precision 6 and switches to an exponent when the exponent is below
// -4 or at least 6. So 0.0001 stays plain, 0.00001 becomes 1e-05, and 1234567 rounds to
// 1.23457e+06.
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
  // An integer argument keeps all its digits: the largest 64-bit value prints in full instead of
  // going through a six-digit double format.
  EXPECT_EQ(NtoS(std::uint64_t{18446744073709551615u}), "18446744073709551615");
}

// PutDouble and PutDoubles against the stream's own conversion: halfway cases, signed zeros,
// infinities, values that are not numbers (with either sign), the extremes and
// random bit patterns, in the stream states the writers use and in states that
// must go through the stream (another notation, a width, sign or case flags).
TEST(PutDouble, WritesWhatTheStreamWrites) {
  const double inf = std::numeric_limits<double>::infinity();
  // The list holds ties at two places (0.125, 2.5) and decimals that binary cannot hold exactly
  // (0.005, 1.005, 999.995), so any rounding that differs from the stream shows up. It also holds
  // subnormals (5e-324, 1e-310) and the largest double.
  std::vector<double> values = {0.0,
                                -0.0,
                                0.125,
                                0.375,
                                2.5,
                                -2.5,
                                0.005,
                                0.015,
                                1.005,
                                999.995,
                                1e300,
                                -1e300,
                                5e-324,
                                1e-310,
                                inf,
                                -inf,
                                std::nan(""),
                                -std::nan(""),
                                std::numeric_limits<double>::max(),
                                -1234.5678};
  // A fixed seed gives the same values on every run, so a failure can be reproduced.
  std::mt19937_64 gen(20240611);
  for (int i = 0; i < 4000; ++i) {
    const std::uint64_t bits = gen();
    double x;
    // Copying raw random bits covers every exponent, NaN payloads and both signs, none of which
    // arithmetic would reach evenly.
    std::memcpy(&x, &bits, sizeof x);
    values.push_back(x);
    // These are three-decimal values from -1000 to 999.999. For example, a draw of 1234567 gives
    // 1234.567 - 1000 = 234.567.
    values.push_back(static_cast<double>(gen() % 2000000) / 1000.0 - 1000.0);
  }
  // Each lambda is applied to both streams, so the expected text and PutDouble start from the same
  // flags, precision and width.
  const std::vector<std::pair<const char*, std::function<void(std::ostream&)>>> states = {
      {"fixed 2", [](std::ostream& o) { o << std::fixed << std::setprecision(2); }},
      {"fixed 0", [](std::ostream& o) { o << std::fixed << std::setprecision(0); }},
      {"fixed 6", [](std::ostream& o) { o << std::fixed << std::setprecision(6); }},
      {"fixed 40", [](std::ostream& o) { o << std::fixed << std::setprecision(40); }},
      {"default", [](std::ostream&) {}},
      {"scientific", [](std::ostream& o) { o << std::scientific << std::setprecision(3); }},
      {"width", [](std::ostream& o) { o << std::fixed << std::setprecision(2) << std::setw(12); }},
      {"showpos", [](std::ostream& o) { o << std::fixed << std::showpos; }},
      {"uppercase", [](std::ostream& o) { o << std::fixed << std::uppercase; }},
      {"showpoint",
       [](std::ostream& o) { o << std::fixed << std::setprecision(0) << std::showpoint; }},
  };
  for (const auto& [name, set] : states) {
    SCOPED_TRACE(name);
    // Every mismatch is counted, but only the first five are reported, which keeps thousands of
    // failures from flooding the output.
    int differ = 0;
    for (const double x : values) {
      std::ostringstream want, got;
      set(want);
      set(got);
      // Writing 1.5 after the value shows whether width, precision and flags were left as the
      // stream leaves them. A width of 12, for instance, must pad only x.
      want << x << '|' << 1.5;
      PutDouble(got, x);
      got << '|' << 1.5;  // the stream state after the value is the same too
      if (got.str() != want.str() && ++differ <= 5)
        ADD_FAILURE() << "got " << got.str() << ", want " << want.str();
    }
    EXPECT_EQ(differ, 0);

    // PutDoubles writes the whole list in one call: its buffer is filled and
    // written many times over with the longest texts (309 digits and more).
    std::ostringstream want, got;
    set(want);
    set(got);
    // The separator follows every value, the last one included, and PutDoubles must do the same.
    for (const double x : values) want << x << '\t';
    want << '|' << 1.5;
    PutDoubles(got, values, '\t');
    got << '|' << 1.5;
    // Comparing with EXPECT_TRUE keeps huge strings out of the report: under "fixed 40", 1e300
    // alone is over 300 digits.
    EXPECT_TRUE(got.str() == want.str()) << "PutDoubles differs from the stream";
  }
}

// prefix_int stops at the first character that is not part of an integer, so "1e5" gives 1 and
// "2.9" gives 2. No leading digits gives 0. prefix_double accepts leading spaces, a sign, a
// leading dot and an exponent.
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

// A newline is added after each message even when it already ends in one, so "second\n" leaves a
// blank line.
TEST(Errormsg, WarningsAreAppendedOneLineEach) {
  TempCwd cwd;
  kvx_test::WriteFile("Dalvex_Data_WARNING.log", "earlier run\n");
  errormsg(0, "Dalvex_Data_WARNING.log", "first", true, false);
  errormsg(0, "Dalvex_Data_WARNING.log", "second\n", true, false);
  EXPECT_EQ(ReadFile("Dalvex_Data_WARNING.log"), "earlier run\nfirst\nsecond\n\n");
}

// The missing folder is not created, and the call returns without failing.
TEST(Errormsg, AnUnopenableLogIsSkipped) {
  TempCwd cwd;
  errormsg(0, "no_such_folder/log.txt", "lost", true, false);
  EXPECT_FALSE(kvx_test::FileExists("no_such_folder"));
}

// Per the cases, a status of 0 or a multiple of 256 (whose low byte is 0) becomes 1; other values
// pass unchanged.
TEST(Errormsg, FatalStatusNeverReadsAsSuccess) {
  EXPECT_EQ(fatal_exit_status(6), 6);
  EXPECT_EQ(fatal_exit_status(0), 1);
  EXPECT_EQ(fatal_exit_status(256), 1);
  EXPECT_EQ(fatal_exit_status(-512), 1);
  EXPECT_EQ(fatal_exit_status(-2), -2);
  EXPECT_EQ(fatal_exit_status(255), 255);
}

// With the append flag false, the fatal call replaces the old log content before exiting.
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
