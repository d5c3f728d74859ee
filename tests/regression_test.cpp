// Regression tests of faults that the sanitizer builds and the fuzzers found,
// each named after its fault. Fixtures are in tests/fixtures/regress/.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "process_state.h"
#include "test_util.h"

namespace {

using kvx_test::RunEngine;
using kvx_test::TempCwd;

// Read during static initialisation, like any global of another file that
// derives a bound from qzero. When qzero itself was initialised dynamically,
// such a global could be set before it and read 0.
const double kQzeroAtStartup = qzero;

TEST(QzeroInitOrderRegression, GlobalsInitialisedFromQzeroSeeTheSmallestSubnormal) {
  EXPECT_EQ(kQzeroAtStartup, std::nextafter(0.0, 1.0));
  EXPECT_GT(kQzeroAtStartup, 0.0);
}

// Data whose numbers leave the range of doubles used to stop the engine on an
// internal assertion (the frequencies or the information partitions did not
// add up), or, without premating counts, on a failed continued fraction of the
// chi-square test (status 7). Each is now refused with a message and status 1.
TEST(NumberRangeRegression, DataBeyondTheRangeOfDoublesIsRefusedWithAMessage) {
  const std::string out_of_range =
      ", beyond the range of numbers that the program can compute with: scale the counts down\n";
  const std::string too_small =
      ", too small to be computed with: the counts span too wide a range. Scale them or group the "
      "classes\n";
  struct Case {
    const char* fixture;
    std::vector<std::string> extra;
    std::string message;
  };
  const Case cases[] = {
      // Was: assertion |sum p2 - 1| < minerr (the frequencies all became 0).
      {"premating_sum_overflow.txt",
       {"-force", "1"},
       "\nThe male premating counts add up to inf" + out_of_range},
      // Without -force the zero frequencies were refused as "zero" counts.
      {"premating_sum_overflow.txt",
       {},
       "\nThe male premating counts add up to inf" + out_of_range},
      // Was: assertion |sum pmat1 - 1| < minerr.
      {"mating_sum_overflow.txt",
       {},
       "\nThe mating counts of the table add up to inf" + out_of_range},
      // Was: assertion |sum pmat1 - 1| < minerr.
      {"zeros_fill_overflow.txt",
       {"-zeros", "1e308"},
       "\nThe mating counts add up to inf once the empty cells are filled with the -zeros value "
       "1e+308" +
           out_of_range},
      // Was: assertion |Jpss - (Jps1 + Jps2)| < minerr (a product underflowed to 0).
      {"marginal_product_underflow.txt",
       {},
       "\nThe product of the observed marginal frequencies of female class 1 with male class 1 is "
       "0" +
           too_small},
      // Was: "a too large, ITMAX too small in routine gcf" and status 7.
      {"marginal_product_underflow_format1.txt",
       {},
       "\nThe product of the observed marginal frequencies of female class 1 with male class 1 is "
       "0" +
           too_small},
      // Was: assertion |Jpss - (Jps1 + Jps2)| < minerr (subnormal products carry few digits).
      {"subnormal_expected_frequency.txt",
       {"-force", "1"},
       "\nThe expected frequency under random mating of female class 1 with male class 1 is "
       "4.99994e-321" +
           too_small},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture);
    TempCwd cwd;
    std::vector<std::string> args{"-path",    std::string(KVX_FIXTURES_DIR) + "/regress/",
                                  "-input",   c.fixture,
                                  "-numiter", "50"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const kvx_test::EngineResult run = RunEngine(args);
    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(run.status, 1);
    ASSERT_GE(run.out.size(), c.message.size()) << run.out;
    EXPECT_EQ(run.out.substr(run.out.size() - c.message.size()), c.message);
    EXPECT_EQ(run.err, "");
  }
}

}  // namespace
