// Regression tests of faults that the sanitizer builds and the fuzzers found,
// each named after its fault. Fixtures are in tests/fixtures/regress/.
#include <gtest/gtest.h>

#include <cmath>

#include "process_state.h"

namespace {

// Read during static initialisation, like any global of another file that
// derives a bound from qzero. When qzero itself was initialised dynamically,
// such a global could be set before it and read 0.
const double kQzeroAtStartup = qzero;

TEST(QzeroInitOrderRegression, GlobalsInitialisedFromQzeroSeeTheSmallestSubnormal) {
  EXPECT_EQ(kQzeroAtStartup, std::nextafter(0.0, 1.0));
  EXPECT_GT(kQzeroAtStartup, 0.0);
}

}  // namespace
