// The real engine's verbose blocks of the chi-square and resampling tests, on a
// table with premating counts (all five statistics) and on a table without
// them (Jpsi alone).
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "test_util.h"

using kvx_test::RunEngine;
using kvx_test::TempCwd;

namespace {
const std::string kExamplesDir = std::string(KVX_EXAMPLES_DIR) + "/";
const std::string kStars = "****************************";
}  // namespace

TEST(TestsEngine, FullPathPrintsEveryVerboseBlock) {
  TempCwd cwd;
  const auto res = RunEngine({"-path", kExamplesDir, "-input", "example_format0_small.txt",
                              "-verbose", "1", "-fixseed", "1", "-numiter", "200"});
  ASSERT_EQ(res.status, 0) << res.out;
  const std::string n4 = "[0-9]+\\.[0-9]{4}", n6 = "[0-9]+\\.[0-9]{6}";
  const std::regex chi(
      "\n\\*{28}\nCHI-SQUARE test\n\n\\*{28}\n"
      "Jpti\tP-value\tJpsi\tP-value\tJps1\tP-value\tJps2\tP-value\n\n" +
      n4 + "(\t" + n4 + "){7}\n\n\nSeed for randomization tests: 77777\n");
  EXPECT_TRUE(std::regex_search(res.out, chi)) << res.out;
  const std::regex rnd(
      "\n\\*{28}\n\nRANDOMIZATION \\(200 resamplings\\)\n\n\\*{28}\n\n"
      "Chi-square correspondence of the percentil-95 \\(0.05\\)\n\n"
      "Jpti\tJpsi\tJps1\tJps2\n\n" +
      n4 + "(\t" + n4 +
      "){3}\n\n\n\\*{28}\nP-values after randomization test\n\n"
      "\\*{28}\n\nJptiPval\tJpsiPval\tJps1Pval\tJps2Pval\n\n" +
      n6 + "(\t" + n6 + "){3}\n");
  EXPECT_TRUE(std::regex_search(res.out, rnd)) << res.out;
}

TEST(TestsEngine, TableWithoutPrematingCountsTestsJpsiAlone) {
  TempCwd cwd;
  const auto res = RunEngine({"-path", kExamplesDir, "-input", "example_format1.txt", "-verbose",
                              "1", "-fixseed", "1", "-numiter", "200", "-rdistrib", "1"});
  ASSERT_EQ(res.status, 0) << res.out;
  const std::regex chi("CHI-SQUARE test\n\n\\*{28}\nJpsi\tP-value\n\n[0-9.e-]+ [0-9.e-]+\n");
  EXPECT_TRUE(std::regex_search(res.out, chi)) << res.out;
  // Only Jpsi has a resampling P value; the other three keep the marker 2.
  const std::regex pvals(
      "JptiPval\tJpsiPval\tJps1Pval\tJps2Pval\n\n2\\.000000\t[01]\\.[0-9]{6}\t"
      "2\\.000000\t2\\.000000\n");
  EXPECT_TRUE(std::regex_search(res.out, pvals)) << res.out;
  // The distribution file belongs to the test of all five statistics.
  EXPECT_FALSE(kvx_test::FileExists("RandDistrib.txt"));
}

TEST(TestsEngine, FixedSeedRepeatsTheResamplingExactly) {
  TempCwd cwd;
  const std::vector<std::string> args{"-path",    kExamplesDir, "-input",    "example_format2.txt",
                                      "-verbose", "1",          "-fixseed",  "1",
                                      "-numiter", "300",        "-rdistrib", "1"};
  const auto first = RunEngine(args);
  const std::string dist = kvx_test::ReadFile("RandDistrib.txt");
  const auto second = RunEngine(args);
  ASSERT_EQ(first.status, 0);
  EXPECT_FALSE(dist.empty());
  EXPECT_EQ(dist, kvx_test::ReadFile("RandDistrib.txt"));
  // Everything after the banner's time stamp is identical.
  const auto tail = [](const std::string& out) { return out.substr(out.find("Reading file")); };
  EXPECT_EQ(tail(first.out), tail(second.out));
}
