// Tests of the result names: the results folder, the data name taken from the
// input file name and the accumulate-mode accumulation name.
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "Dalvex.h"
#include "test_util.h"

namespace {

DalvexRun Names(const std::string& inputfile, bool accum = false,
                const std::string& outputfile = "", bool normalize = false) {
  DalvexRun r;
  r.inputfile = inputfile;
  r.accum = accum;
  r.outputfile = outputfile;
  r.normalize = normalize;
  ResultNames(r);
  return r;
}

}  // namespace

TEST(ResultNames, DataNameFromTheFileOwnName) {
  struct Case {
    const char* inputfile;
    const char* stem;
    const char* inputext;
    const char* dataName;
  };
  const Case cases[] = {
      {"pop.txt", "pop", ".txt", "pop.txt"},
      {"data/pop_12.txt", "pop_12", ".txt", "pop_12.txt"},
      {"pop", "pop", "", "pop"},
      // Several dots: the part between the first and the last one is dropped.
      {"a.b.txt", "a", ".txt", "a.txt"},
      // A dot in a folder name must not reach the data name.
      {"d.v2/pop", "pop", "", "pop"},
      {"d.v2/pop.txt", "pop", ".txt", "pop.txt"},
      {"data\\pop.txt", "pop", ".txt", "pop.txt"},
      {"x.y\\sub/pop", "pop", "", "pop"},
      {"Kovrin.csv", "Kovrin", ".csv", "Kovrin.csv"},
  };
  kvx_test::TempCwd cwd;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.inputfile);
    const DalvexRun r = Names(c.inputfile);
    EXPECT_EQ(r.stem, c.stem);
    EXPECT_EQ(r.inputext, c.inputext);
    EXPECT_EQ(r.dataName, c.dataName);
    EXPECT_EQ(r.resultsDir, "Dlv_Results/");
    EXPECT_EQ(r.accumName, c.inputfile);  // a plain copy outside accumulate mode
  }
}

TEST(ResultNames, AccumulationName) {
  struct Case {
    const char* inputfile;
    bool accum;
    const char* outputfile;
    bool normalize;
    const char* accumName;
  };
  const Case cases[] = {
      {"data/pop_12.txt", true, " \tseries_A", false, "series_A"},
      {"data/pop_12.txt", true, "", true, "pop_12.txt_norm"},
      {"data/pop_12.txt", true, "", false, "pop_12.txt"},
      {"d.v2/pop", true, "", true, "pop_norm"},
      // Without a folder the copy of the input name stays, "-normalize" or not.
      {"pop_12.txt", true, "", true, "pop_12.txt"},
      {"data/pop_12.txt", false, "series_A", true, "data/pop_12.txt"},
  };
  kvx_test::TempCwd cwd;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.inputfile) + " accum " + (c.accum ? "1" : "0") + " output '" +
                 c.outputfile + "'");
    const DalvexRun r = Names(c.inputfile, c.accum, c.outputfile, c.normalize);
    EXPECT_EQ(r.accumName, c.accumName);
  }
  // The "-output" text loses its leading blanks in every mode.
  EXPECT_EQ(Names("pop.txt", false, " \f\n\r\t\vout").outputfile, "out");
}

TEST(ResultNames, CreatesTheResultsFolder) {
  kvx_test::TempCwd cwd;
  Names("pop.txt");
  EXPECT_TRUE(std::filesystem::is_directory(cwd.path() / "Dlv_Results"));
}

TEST(ResultNames, ExistingFolderLetsTheRunGoOnAndKeepsItsFiles) {
  kvx_test::TempCwd cwd;
  kvx_test::WriteFile(cwd.path() / "Dlv_Results" / "old.out", "kept");
  EXPECT_EQ(Names("pop.txt").dataName, "pop.txt");
  EXPECT_EQ(kvx_test::ReadFile(cwd.path() / "Dlv_Results" / "old.out"), "kept");
  // The probe that checks the folder leaves nothing behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(cwd.path() / "Dlv_Results"),
                          std::filesystem::directory_iterator()),
            1);
}

TEST(ResultNames, FolderThatCannotHoldReportsEndsTheRun) {
  // A plain file in the folder's place: no report could be written.
  kvx_test::TempCwd cwd;
  kvx_test::WriteFile(cwd.path() / "Dlv_Results", "not a folder");
  DalvexRun r;
  r.inputfile = "pop.txt";
  try {
    ResultNames(r);
    ADD_FAILURE() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(),
                 "\nKvx error: the results folder Dlv_Results cannot be created or written to: "
                 "Not a directory\n");
  }
  EXPECT_EQ(kvx_test::ReadFile(cwd.path() / "Dlv_Results"), "not a folder");
}
