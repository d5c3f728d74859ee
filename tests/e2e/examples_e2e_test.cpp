// The bundled format-0 examples under a default run (10000 resamples): the
// default example, which scripts/run-example runs for a new user, has matings
// enough that the resampling tests print no "Randomization warning", while the
// small one still shows them.
#include <gtest/gtest.h>

#include <string>

#include "test_util.h"

using kvx_test::FileExists;
using kvx_test::RunEngine;
using kvx_test::TempCwd;

TEST(Examples, RandomizationWarningsOnlyOnTheSmallTable) {
  struct Case {
    const char* name;
    bool warned;
  };
  const Case cases[] = {{"example_format0.txt", false}, {"example_format0_small.txt", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempCwd cwd;
    const auto res = RunEngine(
        {"-path", std::string(KVX_EXAMPLES_DIR) + "/", "-input", c.name, "-fixseed", "1"});
    ASSERT_EQ(res.status, 0) << res.out;
    EXPECT_EQ(res.out.find("Randomization warning") != std::string::npos, c.warned) << res.out;
    EXPECT_EQ(FileExists("Dalvex_rndWARNING.log"), c.warned);
    EXPECT_TRUE(FileExists("Dlv_Results/Models_Explained_Kov_" + std::string(c.name) + ".out"));
  }
}
