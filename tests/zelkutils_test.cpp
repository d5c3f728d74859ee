// ZelkUtils.h gathers the engine's generic routines in one include, and no
// engine file includes it: this test is what compiles it. It comes first, so
// it must compile on its own.
#include "ZelkUtils.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

TEST(ZelkUtils, OneIncludeReachesTheReaderTheTextHelpersAndTheSpecialFunctions) {
  std::istringstream in("#\n3\n#\n1 2\n#\n4;6\n");
  std::ostringstream echo;
  int format = -1;
  tmatingtable table;
  ReadTableStream(in, echo, format, table, false);
  EXPECT_EQ(format, 3);
  EXPECT_EQ(table.matings, (std::vector<std::vector<double>>{{4, 6}}));

  EXPECT_EQ(get_words(" 4,6;\t7\r"), (std::vector<std::string>{"4", "6", "7"}));
  EXPECT_EQ(NtoS(0.05), "0.05");
  // The 95% point of chi-square with one degree of freedom, 3.841459 in the
  // usual tables, leaves 0.05 in the upper tail.
  EXPECT_NEAR(getChiPval(3.841459, 1), 0.05, 1e-7);
}
