// Tests of quadratic: the real roots and the fatal complex-root failure.
#include "quadratic.h"

#include <gtest/gtest.h>

#include "test_util.h"

using kvx_test::ConsoleToFile;
using kvx_test::ReadFile;
using kvx_test::TempCwd;

TEST(Quadratic, RealRoots) {
  struct Case {
    double a, b, c, x1, x2;
  };
  // Roots by factoring: (x-2)(x-1), (x+2)(x-2), (x-2)^2 (zero discriminant,
  // -b/(2a) twice), 2x^2 (b = c = 0: both roots 0), 2(x-0.5)(x+3).
  const Case cases[] = {
      {1, -3, 2, 2, 1}, {1, 0, -4, -2, 2}, {1, -4, 4, 2, 2}, {2, 0, 0, 0, 0}, {2, 5, -3, -3, 0.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.a << " " << c.b << " " << c.c);
    double x1 = 99, x2 = 99;
    quadratic(c.a, c.b, c.c, x1, x2);
    EXPECT_EQ(x1, c.x1);
    EXPECT_EQ(x2, c.x2);
  }
}

TEST(Quadratic, LinearEquationGivesAnInfiniteFirstRoot) {
  // 0*x^2 + 4x - 2: x2 is the root 0.5 of the linear equation.
  double x1 = 0, x2 = 0;
  quadratic(0.0, 4.0, -2.0, x1, x2);
  EXPECT_TRUE(std::isinf(x1));
  EXPECT_EQ(x2, 0.5);
}

TEST(QuadraticDeathTest, ComplexRootEndsWithTheDiscriminantAsStatus) {
  TempCwd cwd;
  kvx_test::WriteFile("Dalvex_ERROR.log", "old entry\n");
  double x1 = 0, x2 = 0;
  // D = 0 - 16 = -16; the shell reads status -16 as 240.
  EXPECT_EXIT((ConsoleToFile(), quadratic(1.0, 0.0, 4.0, x1, x2)), testing::ExitedWithCode(240),
              "");
  EXPECT_EQ(ReadFile("console.txt"), "Complex root -16 in quadratic\n");
  EXPECT_EQ(ReadFile("Dalvex_ERROR.log"), "Complex root -16 in quadratic\n\n");
  // D = 1 - 1.2 = -0.2 truncates to 0, which must not read as success.
  EXPECT_EXIT((ConsoleToFile(), quadratic(0.3, 1.0, 1.0, x1, x2)), testing::ExitedWithCode(1), "");
  EXPECT_EQ(ReadFile("console.txt"), "Complex root -0.2 in quadratic\n");
  EXPECT_EQ(ReadFile("Dalvex_ERROR.log"), "Complex root -0.2 in quadratic\n\n");
  // Below the 32-bit range: -2147483648, a multiple of 256, becomes 1.
  EXPECT_EXIT((ConsoleToFile(), quadratic(1.0, 0.0, 1e12, x1, x2)), testing::ExitedWithCode(1), "");
  EXPECT_EQ(ReadFile("console.txt"), "Complex root -4e+12 in quadratic\n");
  EXPECT_EQ(ReadFile("Dalvex_ERROR.log"), "Complex root -4e+12 in quadratic\n\n");
}

TEST(TruncToInt32, TruncatesTowardZeroAndMapsTheRestToIntMin) {
  EXPECT_EQ(kvx_detail::TruncToInt32(-16.9), -16);
  EXPECT_EQ(kvx_detail::TruncToInt32(3.7), 3);
  EXPECT_EQ(kvx_detail::TruncToInt32(-2147483648.5), INT_MIN);
  EXPECT_EQ(kvx_detail::TruncToInt32(2147483647.9), 2147483647);
  EXPECT_EQ(kvx_detail::TruncToInt32(-3e9), INT_MIN);
  EXPECT_EQ(kvx_detail::TruncToInt32(3e9), INT_MIN);
  EXPECT_EQ(kvx_detail::TruncToInt32(std::nan("")), INT_MIN);
}
