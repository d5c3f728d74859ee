// Entry point of the engine, its command line and the order of the phases.
#include "Dalvex.h"

#include <ctime>
#include <exception>
#include <functional>
#include <iostream>
#include <iterator>
#include <new>
#include <stdexcept>
#include <string>

#include "credits.h"
#include "resampling.h"
#include "text.h"

namespace {

// Folds only the ASCII capitals A to Z and leaves every other byte as it is, so "-SLModel" matches
// "-slmodel" whatever the locale.
std::string lower_ascii(std::string s) {
  for (char& ch : s)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return s;
}

// Compares name exactly with each listed text in turn and returns true at the first match; an
// empty list gives false.
bool is_one_of(const std::string& name, std::initializer_list<const char*> names) {
  for (const char* n : names)
    if (name == n) return true;
  return false;
}

}  // namespace

void ParseArgs(int argc, const char* const* argv, std::string& path, std::string& inputfile,
               std::string& userfile, std::string& outputfile, std::string& IC, bool& csvinput,
               double& zeros, int& numiter, double& SL, double& SLmodel, bool& onlysi,
               bool& rdistrib, bool& pti_parameterized, bool& accum, bool& models_choice,
               bool& models_bias, bool& models_femcompet, bool& models_malecompet,
               bool& models_seppar, bool& models_double, bool& models_all, bool& models_none,
               bool& normalize, bool& force, bool& fixseed, bool& verbose) {
  // With no argument past the program's name, every setting keeps the value the caller passed in.
  if (argc < 2) return;
  // The setting of each entry of kSwitchOptions, in its order.
  bool* const targets[] = {
      &onlysi,      &pti_parameterized, &rdistrib,          &accum,         &models_choice,
      &models_bias, &models_femcompet,  &models_malecompet, &models_seppar, &models_double,
      &models_all,  &models_none,       &normalize,         &force,         &fixseed,
      &verbose};
  static_assert(std::size(targets) == std::size(kSwitchOptions),
                "targets holds the setting of each entry of kSwitchOptions (Dalvex.h), in its "
                "order: give ParseArgs a parameter for the new switch and put its address here, "
                "at the place of its option's names");

  // Reading starts at argv[1]. Each option but -q also consumes the next item as its value, so i
  // moves by 2; for "-sl 0.01 -q", -sl is read at 1 with its value at 2, then -q at 3, and i ends
  // at 4.
  int i = 1;
  while (i < argc) {
    const std::string name = lower_ascii(argv[i]);
    if (name == "-q") {
      csvinput = true;
      i += 1;
      continue;
    }
    // The options with their own branches below start out known; the loop after this also accepts
    // a switch and records which setting its value writes.
    bool known =
        is_one_of(name, {"-path", "-ic", "-inputfile", "-input", "-user", "-outputfile", "-output",
                         "-zeros", "-numbootiter", "-numiter", "-sl", "-slmodel"});
    bool* target = nullptr;
    for (std::size_t s = 0; s < std::size(kSwitchOptions); ++s)
      if (is_one_of(name, kSwitchOptions[s])) {
        target = targets[s];
        known = true;
        break;
      }
    // Settings are written through the references as each option is read, so an unknown name found
    // later throws after the earlier options have already changed their settings.
    if (!known)
      throw std::invalid_argument("\n ERROR: " + std::string(argv[i]) + " in argument " + NtoS(i) +
                                  " is not a valid command line parameter\n");
    // An option that takes a value but stands last is ignored.
    if (i + 1 >= argc) return;
    const std::string value = argv[i + 1];

    if (name == "-path") {
      path = value;
    } else if (name == "-ic") {
      IC = value;
      std::cout << "Information Criterion is " << value << "\n" << std::endl;
    } else if (name == "-inputfile" || name == "-input") {
      inputfile = value;
      std::cout << "Got filename " << value << "\n" << std::endl;
    } else if (name == "-user") {
      userfile = value;
      trim_left(userfile, kBlankChars);
      if (!userfile.empty())
        std::cout << "Got user-model(s) filename " << userfile << "\n" << std::endl;
    } else if (name == "-outputfile" || name == "-output") {
      outputfile = value;
    } else if (name == "-zeros") {
      // A zeros value that reads as 0 or below stops the run.
      zeros = prefix_double(value);
      if (zeros <= 0) throw std::invalid_argument("wrong zeros");
    } else if (name == "-numbootiter" || name == "-numiter") {
      numiter = prefix_int(value);
      // At least 50 iterations are needed: 49 or fewer throw.
      if (numiter <= 49) throw std::invalid_argument("low bootstrap iterations argument");
    } else if (name == "-sl") {
      SL = prefix_double(value);
      // SL must be above 0, while SLmodel below may be exactly 0.
      if (SL <= 0) throw std::invalid_argument("wrong significance level " + NtoS(SL));
    } else if (name == "-slmodel") {
      SLmodel = prefix_double(value);
      if (SLmodel < 0) throw std::invalid_argument("wrong threshold level for including models");
    } else {
      *target = prefix_int(value) != 0;
      if (target == &pti_parameterized)
        std::cout << "pti_parameterized is " << (pti_parameterized ? 1 : 0) << std::endl;
    }
    i += 2;
  }
}

void SettingsDefaults(DalvexRun& r, int argc, const char* const* argv) {
  r = DalvexRun{};  // every setting at its default, format 0, reportExt ".out", version "1.0"
  ParseArgs(argc, argv, r.path, r.inputfile, r.userfile, r.outputfile, r.IC, r.csvinput, r.zeros,
            r.numiter, r.SL, r.SLmodel, r.onlysi, r.rdistrib, r.pti_parameterized, r.accum,
            r.models_choice, r.models_bias, r.models_femcompet, r.models_malecompet,
            r.models_seppar, r.models_double, r.models_all, r.models_none, r.normalize, r.force,
            r.fixseed, r.verbose);
}

void ModelFamilyFlags(DalvexRun& r) {
  // This runs after ParseArgs, so -q replaces any file name given with -input.
  if (r.csvinput) r.inputfile = "Kovrin.csv";
  // A family that is off by default (the double-effect one) may be turned on
  // without leaving the defaults.
  static const DalvexRun defaults;
  // allDefault stays true while each family that is on by default is still on. "-models_bias 0"
  // clears it, while "-models_double 1" alone keeps it.
  r.allDefault = true;
  for (const FamilySwitch& s : kFamilySwitches)
    if (defaults.*s.on && !(r.*s.on)) r.allDefault = false;
  auto set_families = [&r](bool on) {
    for (const FamilySwitch& s : kFamilySwitches) r.*s.on = on;
    // After -models_all or -models_none, allDefault is false whatever the switches were before.
    r.allDefault = false;
  };
  // "-none" is applied before "-all", so both together turn every family on.
  if (r.models_none) set_families(false);
  if (r.models_all) set_families(true);
}

void Banner(const DalvexRun& r) {
  // Prints nothing unless -verbose was given.
  if (!r.verbose) return;
  const std::string dashes69(69, '-');
  std::cout << std::endl;
  std::cout << dashes69 << "\n" << std::endl;
  std::cout << " Kovrin v1.0: Sexual selection and assortative mating for discrete and continuous "
               "traits. Multi-Model inference of mating parameters for discrete traits\n"
            << std::endl;
  std::cout << kCreditLine << "\n" << std::endl;
  std::cout << kWebLine << "\n" << std::endl;
  std::cout << dashes69 << "\n" << std::endl;
  const std::time_t now = std::time(nullptr);
  std::cout << std::ctime(&now) << std::endl;  // ctime's text ends in its own "\n"
  std::cout << std::string(48, '-') << "\n" << std::endl;
}

void AccumulateMode(DalvexRun& r) {
  if (!r.accum) return;
  // Under -accum the number of resamples is 0 whatever -numiter said, and the reports take the
  // ".xls" extension.
  r.numiter = 0;
  r.reportExt = ".xls";
}

namespace {

constexpr char kUnexpectedError[] = "Kvx error: the analysis stopped on an unexpected error";

// Prints the text that `make_text` gives between line ends and writes it to
// the error log, as a fatal error does; returns `status`. The text is made
// here, so that a failure to make, print or log it changes nothing.
template <typename MakeText>
int StoppedRun(int status, const MakeText& make_text) noexcept {
  try {
    const std::string text = make_text();
    std::cout << "\n" << text << std::endl;
    errormsg(status, kErrorLog, text, false, false);
  } catch (...) {
  }
  // The status is returned even when making, printing or logging the text failed.
  return status;
}

}  // namespace

int RunGuarded(const std::function<int()>& run) {
  // Handlers are tried in order, so a more specific type must stay above a more general one:
  // std::invalid_argument and std::bad_alloc above std::exception, and ResamplingOutOfMemory above
  // std::bad_alloc.
  try {
    return run();
  } catch (const std::string& text) {
    std::cout << text << std::endl;
  } catch (const char* text) {
    std::cout << text << std::endl;
  } catch (const std::invalid_argument& error) {
    // The message is printed as it stands, with no line end added, unlike the two text kinds
    // above.
    std::cout << error.what() << std::flush;
  } catch (const ResamplingOutOfMemory& error) {
    // The message names the resample count the exception carries.
    return StoppedRun(kOutOfMemoryStatus, [&] {
      return "Kvx error: memory ran out for the statistics of " + NtoS(error.numiter) +
             " resamples (-numiter): ask for fewer";
    });
  } catch (const std::bad_alloc&) {
    return StoppedRun(kOutOfMemoryStatus, [] {
      return std::string("Kvx error: memory ran out before the analysis was complete");
    });
  } catch (const std::exception& error) {
    return StoppedRun(kUnexpectedErrorStatus,
                      [&] { return std::string(kUnexpectedError) + ": " + error.what(); });
  } catch (...) {
    return StoppedRun(kUnexpectedErrorStatus, [] { return std::string(kUnexpectedError); });
  }
  // Reached only after a std::string, a C text or a std::invalid_argument was caught: the run ends
  // with status 1.
  return 1;
}

int dalvex_main(int argc, const char* const* argv) {
  // The run record lives inside `run`, so that it is released before a
  // handler of RunGuarded prints, also when memory ran out.
  return RunGuarded([argc, argv] {
    DalvexRun r;
    SettingsDefaults(r, argc, argv);
    ModelFamilyFlags(r);
    Banner(r);
    AccumulateMode(r);
    ReadInput(r);
    ResultNames(r);
    // Stands for AnalysisEnd, whose closing message the continuous branch has
    // already printed when it ends the analysis early.
    if (!ContinuousBranch(r)) return EndStatus(r);
    SampleSizeCheck(r);
    PopulationFrequencyCheck(r);
    ZeroCells(r);
    MatingFrequencies(r);
    EmptyRowsColumns(r);
    Marginals(r);
    JStatistics(r);
    ChiSquareTests(r);
    TestSummary(r);
    Seeding(r);
    Randomization(r);
    // When ModelSetup returns false because there are no premating counts, none of the model
    // phases runs; the discrete report without models is written instead. ModelSetCheck runs on
    // both paths.
    if (ModelSetup(r)) {
      ModelM0(r);
      ChoiceModels(r);
      BiasModels(r);
      FemaleSelectionModels(r);
      FemaleCompetitionModels(r);
      MaleSelectionModels(r);
      MaleCompetitionModels(r);
      TwoSexModels(r);
      DoubleEffectModels(r);
      UserModels(r);
      SaturatedModel(r);
      ModelCountCheck(r);
      ModelSetCheck(r);
      // Model selection follows a fixed order: overdispersion first, then the information
      // criteria, then the weights, the ranked lists, averaging and the unconditional errors, each
      // phase using what the one before it stored in r.
      OverdispersionEstimate(r);
      InformationCriteria(r);
      ModelWeights(r);
      RankedModelLists(r);
      ModelAveraging(r);
      UnconditionalErrors(r);
      MultiModelConsoleSummary(r);
      ReportEmission(r);
    } else {
      DiscreteReportNoModels(r);
      ModelSetCheck(r);
    }
    // AnalysisEnd's return value becomes the exit status of a run that reached the end of the
    // model path or the no-model path.
    return AnalysisEnd(r);
  });
}
