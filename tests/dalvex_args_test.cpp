// Tests of the command line: ParseArgs, the model-family switches and
// accumulate mode; how an exception that leaves the phases ends the run, and
// that no refusal is thrown as a text literal.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <filesystem>
#include <functional>
#include <iterator>
#include <new>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "Dalvex.h"
#include "resampling.h"
#include "test_util.h"
#include "text.h"

using kvx_test::StdoutOf;

namespace {

// Parses `args` (without the program name) into a fresh run record.
DalvexRun Parse(std::vector<std::string> args) {
  std::vector<const char*> argv{"Kovrin_v1.0"};
  for (const std::string& a : args) argv.push_back(a.c_str());
  DalvexRun r;
  SettingsDefaults(r, static_cast<int>(argv.size()), argv.data());
  ModelFamilyFlags(r);
  AccumulateMode(r);
  return r;
}

std::string ParseError(std::vector<std::string> args) {
  std::string error = "<no error>";
  StdoutOf([&] {
    try {
      Parse(std::move(args));
    } catch (const std::invalid_argument& e) {
      error = e.what();
    }
  });
  return error;
}

// Whether every family switch of `r` (kFamilySwitches) is `on`.
bool EveryFamily(const DalvexRun& r, bool on) {
  for (const FamilySwitch& s : kFamilySwitches)
    if (r.*s.on != on) return false;
  return true;
}

// What ThrownTextLiterals found in a source text.
struct ThrowScan {
  int throws = 0;          // throw expressions
  std::vector<int> lines;  // the line of each one that may throw a C text
};

// The throw expressions of C++ source `code` that may throw a string literal
// as a C text: those with a literal at the start of the thrown expression, of
// a branch of a ?: or of the right side of a comma operator, counting the
// parentheses that only group. A literal inside the arguments of a call
// (std::string(...), std::invalid_argument(...)), or inside braces or
// brackets, is that call's. `throw "a" + NtoS(n)` is found too: it throws a
// std::string only because of what follows. An expression ends at its ";" or
// "," outside every bracket. Comments and the insides of string and character
// literals are skipped.
ThrowScan ThrownTextLiterals(const std::string& code) {
  enum class Kind { kWord, kLiteral, kPunct };
  struct Token {
    Kind kind;
    std::string text;
    int line;
  };
  std::vector<Token> tokens;
  const auto is_word = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
  };
  int line = 1;
  std::size_t i = 0;
  const std::size_t n = code.size();
  // Skips a quoted literal that opens at code[i] with `quote`, escapes kept
  // inside it.
  const auto skip_quoted = [&](char quote) {
    for (++i; i < n && code[i] != quote; ++i) {
      if (code[i] == '\\') ++i;
      if (i < n && code[i] == '\n') ++line;
    }
    ++i;
  };
  while (i < n) {
    const char c = code[i];
    const int at = line;
    if (c == '\n') {
      ++line, ++i;
    } else if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
    } else if (code.compare(i, 2, "//") == 0) {
      i = code.find('\n', i);
      if (i == std::string::npos) i = n;
    } else if (code.compare(i, 2, "/*") == 0) {
      const std::size_t end = code.find("*/", i + 2);
      const std::size_t stop = end == std::string::npos ? n : end + 2;
      line += static_cast<int>(std::count(code.begin() + i, code.begin() + stop, '\n'));
      i = stop;
    } else if (is_word(c)) {
      const std::size_t start = i;
      const bool number = std::isdigit(static_cast<unsigned char>(c)) != 0;
      while (i < n && (is_word(code[i]) || (number && code[i] == '\'')))
        ++i;  // a number may hold digit separators
      const std::string word = code.substr(start, i - start);
      const bool prefix = word == "u8" || word == "u" || word == "U" || word == "L";
      const bool raw = word == "R" || word == "u8R" || word == "uR" || word == "UR" || word == "LR";
      if (i < n && code[i] == '"' && raw) {
        // R"delim( ... )delim"
        const std::size_t open = code.find('(', i);
        const std::string close = ")" + code.substr(i + 1, open - i - 1) + "\"";
        const std::size_t end = code.find(close, open);
        const std::size_t stop = end == std::string::npos ? n : end + close.size();
        line += static_cast<int>(std::count(code.begin() + i, code.begin() + stop, '\n'));
        i = stop;
        tokens.push_back({Kind::kLiteral, "", at});
      } else if (i < n && (code[i] == '"' || code[i] == '\'') && prefix) {
        const char quote = code[i];
        skip_quoted(quote);
        tokens.push_back({quote == '"' ? Kind::kLiteral : Kind::kWord, "", at});
      } else {
        tokens.push_back({Kind::kWord, word, at});
      }
    } else if (c == '"' || c == '\'') {
      skip_quoted(c);
      tokens.push_back({c == '"' ? Kind::kLiteral : Kind::kWord, "", at});
    } else if (code.compare(i, 2, "::") == 0) {
      tokens.push_back({Kind::kPunct, "::", at});
      i += 2;
    } else {
      tokens.push_back({Kind::kPunct, std::string(1, c), at});
      ++i;
    }
  }

  ThrowScan scan;
  for (std::size_t t = 0; t < tokens.size(); ++t) {
    if (tokens[t].kind != Kind::kWord || tokens[t].text != "throw") continue;
    ++scan.throws;
    std::vector<bool> groups;  // the open brackets: true for one that only groups
    int calls = 0;             // the open brackets that do not
    bool operand = true;       // the next token begins an operand of the thrown value
    bool found = false;
    for (std::size_t u = t + 1; u < tokens.size(); ++u) {
      const Token& tok = tokens[u];
      const Token& before = tokens[u - 1];
      if (tok.kind == Kind::kLiteral) {
        if (operand && calls == 0) found = true;
        operand = false;
      } else if (tok.text == "(" || tok.text == "{" || tok.text == "[") {
        const bool callee = before.kind != Kind::kPunct
                                ? before.text != "throw"
                                : before.text == ")" || before.text == "]" || before.text == ">";
        const bool group = tok.text == "(" && !callee;
        groups.push_back(group);
        if (!group) ++calls;
        operand = group;
      } else if (tok.text == ")" || tok.text == "}" || tok.text == "]") {
        if (groups.empty()) break;
        if (!groups.back()) --calls;
        groups.pop_back();
        operand = false;
      } else if (tok.text == "," && groups.empty()) {
        break;  // `throw a, b` throws a
      } else if (tok.text == "?" || tok.text == ":" || tok.text == ",") {
        operand = true;
      } else if (tok.text == ";") {
        if (groups.empty()) break;
      } else {
        operand = false;
      }
    }
    if (found) scan.lines.push_back(tokens[t].line);
  }
  return scan;
}

}  // namespace

TEST(ParseArgs, DefaultsWithoutArguments) {
  const DalvexRun r = Parse({});
  EXPECT_EQ(r.inputfile, "Kovrin.txt");
  EXPECT_EQ(r.path, "");
  EXPECT_EQ(r.IC, "AICc");
  EXPECT_EQ(r.numiter, 10000);
  EXPECT_DOUBLE_EQ(r.SL, 0.05);
  EXPECT_DOUBLE_EQ(r.SLmodel, 0.05);
  EXPECT_DOUBLE_EQ(r.zeros, 1e-06);
  EXPECT_TRUE(r.pti_parameterized);
  // Every family switch takes its field's default, also on a record that a
  // run before left with every switch the other way.
  const DalvexRun fresh;
  DalvexRun used;
  for (const FamilySwitch& s : kFamilySwitches) used.*s.on = !(fresh.*s.on);
  const char* const argv[] = {"Kovrin_v1.0"};
  SettingsDefaults(used, 1, argv);
  for (std::size_t s = 0; s < std::size(kFamilySwitches); ++s) {
    SCOPED_TRACE("kFamilySwitches[" + std::to_string(s) + "]");
    EXPECT_EQ(r.*kFamilySwitches[s].on, fresh.*kFamilySwitches[s].on);
    EXPECT_EQ(used.*kFamilySwitches[s].on, fresh.*kFamilySwitches[s].on);
  }
  EXPECT_FALSE(r.models_all || r.models_none || r.verbose || r.accum);
  EXPECT_TRUE(r.allDefault);
  EXPECT_EQ(r.reportExt, ".out");
}

TEST(ParseArgs, RefusedValuesGiveTheirMessages) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"-numiter", "49"}, "low bootstrap iterations argument"},
      {{"-numbootiter", "abc"}, "low bootstrap iterations argument"},
      {{"-numiter", "1e5"}, "low bootstrap iterations argument"},  // reads as 1
      {{"-sl", "0"}, "wrong significance level 0"},
      {{"-SL", "abc"}, "wrong significance level 0"},
      {{"-sl", "-0.5"}, "wrong significance level -0.5"},
      {{"-slmodel", "-0.01"}, "wrong threshold level for including models"},
      {{"-zeros", "0"}, "wrong zeros"},
      {{"-input", "a.txt", "data.txt"},
       "\n ERROR: data.txt in argument 3 is not a valid command line parameter\n"},
      {{"-Help"}, "\n ERROR: -Help in argument 1 is not a valid command line parameter\n"},
      // "-accum" sets numiter to 0 later, but the check is made at parse time.
      {{"-accum", "1", "-numiter", "5"}, "low bootstrap iterations argument"},
      // The first failing option stops the parsing.
      {{"-zeros", "-1", "-sl", "0"}, "wrong zeros"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    EXPECT_EQ(ParseError(c.args), c.message);
  }
}

TEST(ParseArgs, AcceptedEdgeValues) {
  EXPECT_EQ(Parse({"-numiter", "50"}).numiter, 50);
  EXPECT_EQ(Parse({"-numiter", "10000abc"}).numiter, 10000);
  EXPECT_DOUBLE_EQ(Parse({"-sl", "0.5"}).SL, 0.5);
  EXPECT_DOUBLE_EQ(Parse({"-sl", "2"}).SL, 2.0);
  EXPECT_DOUBLE_EQ(Parse({"-slmodel", "0"}).SLmodel, 0.0);
  EXPECT_DOUBLE_EQ(Parse({"-slmodel", "abc"}).SLmodel, 0.0);
  EXPECT_DOUBLE_EQ(Parse({"-sl"}).SL, 0.05);  // a trailing option without value is ignored
  EXPECT_EQ(Parse({"-sl", "0.1", "-sl", "0.2"}).SL, 0.2);
}

TEST(ParseArgs, OptionNamesIgnoreCaseAndValuesKeepIt) {
  const DalvexRun r =
      Parse({"-VERBOSE", "1", "-Ic", "aicc", "-PATH", "Data/", "-Input", "Pop.TXT"});
  EXPECT_TRUE(r.verbose);
  EXPECT_EQ(r.IC, "aicc");
  EXPECT_EQ(r.path, "Data/");
  EXPECT_EQ(r.inputfile, "Pop.TXT");
  EXPECT_FALSE(Parse({"-verbose", "yes"}).verbose);
  EXPECT_FALSE(Parse({"-verbose", "true"}).verbose);
  EXPECT_TRUE(Parse({"-verbose", "-1"}).verbose);
  EXPECT_TRUE(Parse({"-verbose", "2"}).verbose);
  // A value is never taken for an option.
  EXPECT_EQ(Parse({"-path", "-input"}).path, "-input");
}

TEST(ParseArgs, AliasesSetTheirSwitch) {
  EXPECT_FALSE(Parse({"-isolation", "0"}).models_choice);
  EXPECT_FALSE(Parse({"-assortative", "0"}).models_choice);
  EXPECT_FALSE(Parse({"-models_isolation", "0"}).models_choice);
  EXPECT_FALSE(Parse({"-bias", "0"}).models_bias);
  EXPECT_FALSE(Parse({"-femcompetition", "0"}).models_femcompet);
  EXPECT_FALSE(Parse({"-models_malecompetition", "0"}).models_malecompet);
  EXPECT_FALSE(Parse({"-seppar", "0"}).models_seppar);
  EXPECT_TRUE(Parse({"-normalized", "1"}).normalize);
  EXPECT_EQ(Parse({"-output", "series_A"}).outputfile, "series_A");
  EXPECT_EQ(Parse({"-outputfile", "x"}).outputfile, "x");
  EXPECT_TRUE(Parse({"-force", "1", "-fixseed", "1", "-onlysi", "1", "-rdistrib", "1"}).fixseed);
}

TEST(ParseArgs, EveryFamilyOptionSetsOneSwitchOfTheFamilyList) {
  // The switches that belong to no model family, by their first name. Every
  // other option of kSwitchOptions must set exactly one switch of
  // kFamilySwitches (each of its names the same one), and each switch of the
  // list must be set by exactly one option: a family switch left out of the
  // list is neither turned on by -models_all nor set by the continuous branch.
  const std::set<std::string> others{"-onlysi",     "-ptipar",      "-rdistrib",   "-accum",
                                     "-models_all", "-models_none", "-normalized", "-force",
                                     "-fixseed",    "-verbose"};
  const DalvexRun defaults;
  // The entries of kFamilySwitches that `name` moves from their default, with
  // either value.
  const auto families_set_by = [&defaults](const char* name) {
    std::set<std::size_t> moved;
    for (const char* value : {"0", "1"}) {
      const char* const argv[] = {"Kovrin_v1.0", name, value};
      DalvexRun r;
      StdoutOf([&] { SettingsDefaults(r, 3, argv); });
      for (std::size_t s = 0; s < std::size(kFamilySwitches); ++s)
        if (r.*kFamilySwitches[s].on != defaults.*kFamilySwitches[s].on) moved.insert(s);
    }
    return moved;
  };
  std::vector<int> options_of(std::size(kFamilySwitches), 0);
  for (const std::initializer_list<const char*>& option : kSwitchOptions) {
    const std::string first = *option.begin();
    SCOPED_TRACE(first);
    const std::set<std::size_t> moved = families_set_by(first.c_str());
    if (others.count(first) == 0) {
      ASSERT_EQ(moved.size(), 1u) << first
                                  << " is a family's switch (it is not named in `others`) but sets "
                                  << moved.size() << " switches of kFamilySwitches";
      ++options_of[*moved.begin()];
    } else {
      EXPECT_EQ(moved, std::set<std::size_t>{}) << first;
    }
    for (const char* alias : option) EXPECT_EQ(families_set_by(alias), moved) << alias;
  }
  for (std::size_t s = 0; s < options_of.size(); ++s)
    EXPECT_EQ(options_of[s], 1) << "kFamilySwitches[" << s << "] is set by " << options_of[s]
                                << " options of kSwitchOptions";
}

TEST(ParseArgs, CsvSwitchOverridesTheInputName) {
  EXPECT_EQ(Parse({"-q", "-input", "data.txt"}).inputfile, "Kovrin.csv");
  EXPECT_EQ(Parse({"-input", "data.txt", "-q"}).inputfile, "Kovrin.csv");
}

TEST(ParseArgs, UserFileIsTrimmedAndEchoedOnlyWhenNotEmpty) {
  DalvexRun r;
  EXPECT_EQ(StdoutOf([&] { r = Parse({"-user", " \t "}); }), "");
  EXPECT_EQ(r.userfile, "");
  const std::string out = StdoutOf([&] { r = Parse({"-user", "  models.txt"}); });
  EXPECT_EQ(out, "Got user-model(s) filename models.txt\n\n");
  EXPECT_EQ(r.userfile, "models.txt");
}

TEST(ParseArgs, EchoLines) {
  const std::string out = StdoutOf([] {
    Parse({"-ic", "BIC", "-input", "pop.txt", "-ptipar", "0", "-path", "x/"});
  });
  EXPECT_EQ(out,
            "Information Criterion is BIC\n\nGot filename pop.txt\n\npti_parameterized is 0\n");
}

TEST(ModelFamilyFlags, NoneAndAll) {
  DalvexRun r = Parse({"-none", "1"});
  EXPECT_TRUE(EveryFamily(r, false));
  EXPECT_FALSE(r.allDefault);
  r = Parse({"-none", "1", "-double", "1"});
  EXPECT_FALSE(r.models_double);
  for (auto args : {std::vector<std::string>{"-all", "1", "-none", "1"},
                    std::vector<std::string>{"-none", "1", "-all", "1"}}) {
    r = Parse(args);
    EXPECT_TRUE(EveryFamily(r, true));
    EXPECT_FALSE(r.allDefault);
  }
  r = Parse({"-double", "1"});
  EXPECT_TRUE(r.allDefault);
  EXPECT_TRUE(r.models_double);
  EXPECT_FALSE(Parse({"-models_bias", "0"}).allDefault);
}

TEST(AccumulateMode, DropsResamplingAndUsesXls) {
  const DalvexRun r = Parse({"-accum", "1", "-numiter", "500"});
  EXPECT_EQ(r.numiter, 0);
  EXPECT_EQ(r.reportExt, ".xls");
}

TEST(EngineCommandLine, BadOptionsEndWithTheirMessageAndStatusOne) {
  kvx_test::TempCwd cwd;
  auto res = kvx_test::RunEngine({"-numiter", "49"});
  EXPECT_EQ(res.status, 1);
  EXPECT_EQ(res.out, "low bootstrap iterations argument");
  res = kvx_test::RunEngine({"-ic", "KIC", "-input", "a.txt", "b.txt"});
  EXPECT_EQ(res.status, 1);
  EXPECT_EQ(res.out,
            "Information Criterion is KIC\n\nGot filename a.txt\n\n"
            "\n ERROR: b.txt in argument 5 is not a valid command line parameter\n");
}

TEST(EngineCommandLine, VerboseBannerLayout) {
  kvx_test::TempCwd cwd;
  const auto res = kvx_test::RunEngine({"-verbose", "1", "-numiter", "5"});
  EXPECT_EQ(res.status, 1);
  const std::string d69(69, '-');
  const std::string prefix = "\n" + d69 +
                             "\n\n Kovrin v1.0: Sexual selection and assortative mating "
                             "for discrete and continuous traits. Multi-Model inference of mating "
                             "parameters for discrete traits\n\n";
  // The parse error comes before the banner is printed.
  EXPECT_EQ(res.out, "low bootstrap iterations argument");
  const auto ok = kvx_test::RunEngine({"-verbose", "1", "-input", "missing.txt"});
  ASSERT_GE(ok.out.size(), prefix.size());
  EXPECT_NE(ok.out.find(prefix), std::string::npos);
  // Second line of 69 hyphens, the 24-character time stamp, 48 hyphens.
  const std::regex tail(d69 +
                        "\n\n[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} "
                        "[0-9]{4}\n\n" +
                        std::string(48, '-') + "\n\n");
  EXPECT_TRUE(std::regex_search(ok.out, tail)) << ok.out;
}

TEST(RunGuarded, EveryExceptionEndsWithAMessageAndAStatusOfItsKind) {
  const std::string unexpected = "Kvx error: the analysis stopped on an unexpected error";
  struct Case {
    const char* name;
    std::function<int()> run;
    std::string out;  // on standard output
    int status;
    std::string log;  // the text written to Dalvex_ERROR.log; empty: the log is left alone
  };
  const Case cases[] = {
      {"completed", [] { return 0; }, "", 0, ""},
      {"a text", []() -> int { throw std::string("\nToo few matings"); }, "\nToo few matings\n", 1,
       ""},
      // The spelling that a refusal must not have still ends with its text.
      {"a C text", []() -> int { throw "Too few matings"; }, "Too few matings\n", 1, ""},
      {"an invalid argument", []() -> int { throw std::invalid_argument("wrong zeros"); },
       "wrong zeros", 1, ""},
      {"the statistics of the resamples", []() -> int { throw ResamplingOutOfMemory{200000000}; },
       "\nKvx error: memory ran out for the statistics of 200000000 resamples (-numiter): ask for "
       "fewer\n",
       71,
       "Kvx error: memory ran out for the statistics of 200000000 resamples (-numiter): ask for "
       "fewer"},
      {"memory elsewhere", []() -> int { throw std::bad_alloc(); },
       "\nKvx error: memory ran out before the analysis was complete\n", 71,
       "Kvx error: memory ran out before the analysis was complete"},
      {"a standard exception", []() -> int { throw std::runtime_error("no such thing"); },
       "\n" + unexpected + ": no such thing\n", 70, unexpected + ": no such thing"},
      {"anything else", []() -> int { throw 42; }, "\n" + unexpected + "\n", 70, unexpected},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kvx_test::TempCwd cwd;
    kvx_test::WriteFile(kErrorLog, "an earlier error\n");
    int status = -1;
    EXPECT_EQ(StdoutOf([&] { status = RunGuarded(c.run); }), c.out);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(kvx_test::ReadFile(kErrorLog), c.log.empty() ? "an earlier error\n" : c.log + "\n");
  }
  // Statuses of their own: those of refusals, of the fixed fatal errors and
  // of an abort are taken.
  EXPECT_NE(kOutOfMemoryStatus, kUnexpectedErrorStatus);
  for (const int taken : {0, 1, 7, 9, 11, 12, 128 + SIGABRT}) {
    EXPECT_NE(kOutOfMemoryStatus, taken);
    EXPECT_NE(kUnexpectedErrorStatus, taken);
  }
}

TEST(Refusals, NoneIsThrownAsATextLiteral) {
  // `throw "text" + NtoS(n)` throws a std::string, but the same line without
  // the number throws a C text; every refusal is spelled throw std::string(...).
  int files = 0, throws = 0;
  for (const auto& entry : std::filesystem::directory_iterator(KVX_SOURCE_DIR)) {
    const ThrowScan scan = ThrownTextLiterals(kvx_test::ReadFile(entry.path()));
    ++files;
    throws += scan.throws;
    for (const int line : scan.lines)
      ADD_FAILURE() << entry.path().filename().string() << ":" << line
                    << ": a refusal thrown as a text literal";
  }
  EXPECT_GT(files, 0);
  EXPECT_GT(throws, 0);
}

TEST(Refusals, GuardFindsATextLiteralThrownInAnySpelling) {
  struct Case {
    const char* code;
    std::vector<int> lines;  // of the throws found
  };
  const Case cases[] = {
      {"throw \"a\";", {1}},
      {"throw c ? \"a\" : \"b\";", {1}},
      {"if (c)\n  throw (c ? \"a\"\n         : \"b\");", {2}},
      {"throw u8\"x\";", {1}},
      {"throw L\"x\" \"y\";", {1}},
      {"throw R\"(a; \")\";\nthrow \"b\";", {1, 2}},
      {"throw \"n = \" + NtoS(n);", {1}},
      {"throw c ? std::string(\"a\") : \"b\";", {1}},
      {"throw c ? d ? \"a\" : std::string(\"b\") : std::string(\"c\");", {1}},
      {"throw ((\"a\"));", {1}},
      {"throw (Log(), \"a\");", {1}},
      {"throw std::string(\"a\");\n// throw \"b\";\nthrow\n  c ? \"d\" : \"e\";", {3}},
      // Thrown as a std::string, an exception or no text.
      {"throw std::string(\"a\");", {}},
      {"throw std::invalid_argument(c ? \"a\" : \"b\");", {}},
      {"throw std::string(c ? \"a\" : \"b\") + \" tail \" + NtoS(n);", {}},
      {"throw std::string{\"a\"};", {}},
      {"throw static_cast<std::string>(\"a\");", {}},
      {"throw Error(table[\"k\"], 1'000);", {}},
      {"throw;", {}},
      {"throw file_open_error();", {}},
      {"/* throw \"a\"; */ const char* s = \"throw \\\"b\\\";\";", {}},
      {"char q = '\"'; nothrow(\"a\"); throw std::string(\"b\");", {}},
      {"throw std::string(\"a;\"), \"b\";", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(ThrownTextLiterals(c.code).lines, c.lines);
  }
}
