// Tests of the user-model phase: the checks of each model against the data
// table, the rescaling, the models skipped as random mating, and what each
// added model carries into the model set.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "Dalvex.h"
#include "run_test_util.h"
#include "test_util.h"

using kvx_test::ConsoleToFile;
using kvx_test::OpenedModelSet;
using kvx_test::ReadFile;
using kvx_test::TempCwd;
using kvx_test::WriteFile;

namespace {

// The 2 x 2 worked example with the model set opened as the phases before the
// user models leave it: n = (30, 10; 20, 40), equal premating frequencies.
DalvexRun WorkedExample() { return OpenedModelSet(2, 2, {30, 10, 20, 40}, {0.5, 0.5}, {0.5, 0.5}); }

// Writes `file` as "models.txt" in the working directory, runs the phase on it
// and returns what it printed.
std::string RunUserModels(DalvexRun& r, const std::string& file) {
  WriteFile("models.txt", file);
  r.path = "";
  r.userfile = "models.txt";
  return kvx_test::StdoutOf([&] { UserModels(r); });
}

// Naive twin of the model log-likelihood: sum_k n_k ln(w_k / W) with
// w_k = p1_i p2_j m_k and W the sum of the w_k.
double NaiveLogL(const std::vector<double>& n, const std::vector<double>& p1,
                 const std::vector<double>& p2, const std::vector<double>& m) {
  double W = 0;
  for (int k = 0; k < 4; ++k) W += p1[k / 2] * p2[k % 2] * m[k];
  double logL = 0;
  for (int k = 0; k < 4; ++k) logL += n[k] * std::log(p1[k / 2] * p2[k % 2] * m[k] / W);
  return logL;
}

}  // namespace

TEST(UserModels, AModelWithAParameterPerCellIsRescaledToItsLastCell) {
  TempCwd cwd;
  const std::vector<double> n{30, 10, 20, 40}, p1{0.4, 0.6}, p2{0.3, 0.7};
  DalvexRun r = OpenedModelSet(2, 2, n, p1, p2);
  r.verbose = true;
  // 4 stated parameters, values 2 4 / 1 2: divided by the last value 2 they
  // become 1 2 / 0.5 1, and the two cells that became 1 give up their parameter.
  const std::string out = RunUserModels(r, "1\n2 2 4\n2 4\n1 2\n");
  EXPECT_EQ(out, "\nReading file models.txt\nUser1-2P done\n");
  const ModelSet& ms = r.modelset;
  ASSERT_EQ(ms.modelnames, (std::vector<std::string>{"M0", "User1-2P"}));
  EXPECT_EQ(ms.modeldescription[1], "User-defined model number 1 with 2 parameters");
  EXPECT_EQ(ms.param_estim[1], (std::vector<double>{2, 0.5}));
  EXPECT_EQ(ms.propensities[1], (std::vector<double>{1, 2, 0.5, 1}));
  EXPECT_EQ(ms.mask[1].Dense(), (std::vector<bool>{false, true, true, false}));
  EXPECT_EQ(ms.variances[1], std::vector<double>(4, 0.0));
  EXPECT_NEAR(ms.likelihoods[1], NaiveLogL(n, p1, p2, {1, 2, 0.5, 1}), 1e-10);
  EXPECT_EQ(r.npar, std::vector<int>{2});
  EXPECT_EQ(r.nummodels, 1);
  EXPECT_EQ(r.params[kParampositions], (std::vector<double>{1, 2}));
}

TEST(UserModels, ModelsEqualToRandomMatingAreSkippedWithAWarning) {
  const std::string warning1 =
      "User model number 1 is already considered as the random mating model M0\n";
  const std::string warning3 =
      "User model number 3 is already considered as the random mating model M0\n";
  struct Case {
    const char* name;
    std::string file;
    std::vector<std::string> names;
    std::vector<int> npar;
    std::string console;  // after the reader's echo
  };
  const Case cases[] = {
      // Model 1 is all ones; model 3 states 4 parameters but its values are
      // all equal, so the rescaling leaves only ones. Model 2 keeps its number.
      {"first and last skipped",
       "3\n2 2\n1 1\n1 1\n2 2\n3 1\n1 3\n2 2 4\n3 3\n3 3\n",
       {"M0", "User2-1P"},
       {0, 1, 0},
       warning1 + "\n" + warning3 + "\nUser2-1P done\n"},
      // No model added: the done line names the last model already in the set.
      {"the only model skipped", "1\n2 2 0\n1 1\n1 1\n", {"M0"}, {0}, warning1 + "\nM0 done\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempCwd cwd;
    DalvexRun r = WorkedExample();
    r.verbose = true;
    const std::string out = RunUserModels(r, c.file);
    EXPECT_EQ(out, "\nReading file models.txt\n" + c.console);
    EXPECT_EQ(r.modelset.modelnames, c.names);
    EXPECT_EQ(r.modelset.propensities.size(), c.names.size());
    EXPECT_EQ(r.npar, c.npar);
    const bool both = c.npar.size() == 3;
    EXPECT_EQ(ReadFile("Dalvex_WARNING.log"), warning1 + "\n" + (both ? warning3 + "\n" : ""));
  }
}

TEST(UserModels, AStatedCountBelowTheDifferingCellsNamesAndCountsTheModel) {
  TempCwd cwd;
  DalvexRun r = WorkedExample();
  // The observed proportions (0.3, 0.1; 0.2, 0.4) over p1 p2 = 0.25, scaled to
  // 1 in cell 2: the saturated fit, stated as a one-parameter model.
  RunUserModels(r, "1\n2 2 1\n1.5 0.5\n1 2\n");
  const ModelSet& ms = r.modelset;
  ASSERT_EQ(ms.modelnames, (std::vector<std::string>{"M0", "User1-1P"}));
  EXPECT_EQ(ms.modeldescription[1], "User-defined model number 1 with 1 parameters");
  EXPECT_EQ(ms.param_estim[1], (std::vector<double>{1.5, 0.5, 2}));
  EXPECT_EQ(ms.mask[1].Dense(), (std::vector<bool>{true, true, false, true}));
  // Closed form of the saturated model: sum n ln(n / N).
  EXPECT_NEAR(ms.likelihoods[1],
              30 * std::log(0.3) + 10 * std::log(0.1) + 20 * std::log(0.2) + 40 * std::log(0.4),
              1e-10);
  EXPECT_EQ(r.npar, std::vector<int>{1});
  // Far better than M0 (100 ln 0.25): the best, counted with its stated count.
  EXPECT_EQ(r.bestModel.bestindex, 1);
  EXPECT_EQ(r.bestModel.bestnumparams, 1);
  EXPECT_EQ(r.bestModel.bestlogL, -127);  // -127.99 truncated toward zero
}

TEST(UserModels, AModelAsGoodAsRandomMatingNeverBecomesTheBest) {
  struct Case {
    std::string file, name;
    std::vector<double> estimates;
  };
  const Case cases[] = {
      {"1\n2 2\n2 2\n2 2\n", "User1-1P", {2, 2, 2, 2}},  // every value 2: one parameter
      {"1\n2 2 2\n1 1\n1 1\n", "User1-2P", {}},          // two stated, no value other than 1
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempCwd cwd;
    DalvexRun r = WorkedExample();
    RunUserModels(r, c.file);
    const ModelSet& ms = r.modelset;
    ASSERT_EQ(ms.modelnames, (std::vector<std::string>{"M0", c.name}));
    EXPECT_EQ(ms.param_estim[1], c.estimates);
    EXPECT_DOUBLE_EQ(ms.likelihoods[1], ms.likelihoods[0]);
    EXPECT_NEAR(ms.likelihoods[1], 100 * std::log(0.25), 1e-10);  // every q = 1/4
    EXPECT_EQ(r.bestModel.bestindex, 0);
    EXPECT_EQ(r.bestModel.bestnumparams, 0);
    EXPECT_EQ(r.bestModel.bestlogL, -138);
  }
}

// A model that does not fit the table ends the process with uk1 + uk2; one
// with more parameters than cells with the number of models already in the
// set (M0 and the user models before it).
TEST(UserModelsDeathTest, AModelThatDoesNotFitTheTableEndsTheProcess) {
  struct Case {
    std::string file, message;
    int status;
  };
  const Case cases[] = {
      {"1\n3 3\n1 2 1\n2 1 2\n1 2 1\n",
       "Different number data/user-model female 2 / 3 or male 2 / 3 types\n", 6},
      {"1\n2 3\n1 1 2\n1 1 1\n",
       "Different number data/user-model female 2 / 2 or male 2 / 3 types\n", 5},
      {"1\n2 2 5\n1 2\n2 1\n",
       "Too many parameters in user model 1 > than the number of mating categories 4\n", 1},
      {"3\n2 2\n1 2\n2 1\n2 2\n3 1\n1 1\n2 2 5\n1 2\n2 1\n",
       "Too many parameters in user model 3 > than the number of mating categories 4\n", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    TempCwd cwd;
    DalvexRun r = WorkedExample();
    WriteFile("models.txt", c.file);
    r.userfile = "models.txt";
    EXPECT_EXIT((ConsoleToFile(), UserModels(r)), testing::ExitedWithCode(c.status), "");
    EXPECT_EQ(ReadFile("console.txt"), "\nReading file models.txt\n" + c.message + "\n");
    EXPECT_EQ(ReadFile("Dalvex_ERROR.log"), c.message + "\n");
  }
}
