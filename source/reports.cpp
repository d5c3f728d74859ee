// The report writers: header, discrete and quantitative tests, accumulation
// line, models explained, best fit and multi-model inference. Each writer owns
// one fresh stream per call, so a switch to fixed notation never outlives the
// call that made it.
#include "reports.h"

#include <cmath>
#include <cstddef>
#include <ctime>
#include <ios>
#include <sstream>
#include <stdexcept>

#include "credits.h"
#include "kvx_assert.h"
#include "matingtable.h"
#include "resultfile.h"
#include "text.h"

namespace {

// A run of `n` copies of `c` and a line end.
std::string rule(std::size_t n, char c = '*') { return std::string(n, c) + "\n"; }

// The block heading of the test sections.
void blockHeading(std::ostream& out, const char* heading) {
  // The heading stands between two 34-star rules, after two line ends that set it apart from the
  // block before it.
  out << "\n\n" << rule(34) << heading << "\n" << rule(34);
}

// The pair's first value goes under the statistic column and its second under the P column,
// tab-separated on one line, in whatever notation the stream holds at that moment.
void pairLine(std::ostream& out, const std::pair<double, double>& p) {
  out << p.first << "\t" << p.second << "\n";
}

// The label, the first value, the second in parentheses, a full stop and a blank line. For
// example, with six fixed decimals, label "Rho (pval)=" and p = (0.5, 0.01) give "Rho
// (pval)=0.500000 (0.010000)." and then an empty line.
void qResult(std::ostream& out, const char* label, const std::pair<double, double>& p) {
  out << label << p.first << " (" << p.second << ")."
      << "\n\n";
}

// Fixed notation with `decimals` digits after the point applies to every later double this stream
// writes with <<, until the next call; 6 turns 0.05 into 0.050000.
void fixedDecimals(std::ostream& out, int decimals) {
  out.setf(std::ios::fixed, std::ios::floatfield);
  out.precision(decimals);
}

std::size_t modelPosition(const double& index, std::size_t count) {
  KVX_ASSERT(index >= 0.0 && index < static_cast<double>(count));
  return static_cast<std::size_t>(index);
}

// k1 lines of k2 values of a row-major K-cell list, each value and a tab.
void modelTable(std::ostream& out, const ModelValues& values, int k1, int k2) {
  // The list may hold more than k1*k2 values; only the first k1*k2 are written.
  KVX_ASSERT(values.size() >= static_cast<std::size_t>(k1) * static_cast<std::size_t>(k2));
  for (int i = 0; i < k1; ++i) {
    for (int j = 0; j < k2; ++j) {
      // Row-major position i*k2 + j: with k2 = 3, row 1 and column 2 read value 5.
      PutDouble(out, values[static_cast<std::size_t>(i * k2 + j)]);
      out << '\t';
    }
    out << "\n";
  }
}

// The loops below read qe[i][j] for every cell. This check asserts at least k1 rows of at least k2
// entries each, so those reads stay in range. Extra rows or columns are ignored.
void checkQe(const std::vector<std::vector<double>>& qe, int k1, int k2) {
  KVX_ASSERT(qe.size() >= static_cast<std::size_t>(k1));
  for (int i = 0; i < k1; ++i)
    KVX_ASSERT(qe[static_cast<std::size_t>(i)].size() >= static_cast<std::size_t>(k2));
}

// Normalised lists are headed mij and unnormalised ones m'ij; both writers below use the same
// wording.
const char* tableHeading(bool normalize) { return normalize ? "Table (mij)\n" : "Table (m'ij)\n"; }

}  // namespace

// Only the first character decides, and case matters. "AICc", "KICc" and "BIC" give 'A', 'K' and
// 'B', and so does any other text starting with those letters. "aic" and an empty text give 0,
// which each writer treats as an unknown criterion.
char criterionLetter(const std::string& IC) {
  if (IC.empty()) return 0;
  const char c = IC[0];
  return (c == 'A' || c == 'K' || c == 'B') ? c : 0;
}

// std::ctime's text already ends with a line end. When ctime returns null, a lone line end stands
// in for it, so the header still begins with an empty line.
std::string LocalTimeStamp() {
  const std::time_t now = std::time(nullptr);
  const char* text = std::ctime(&now);
  return text != nullptr ? std::string(text) : std::string("\n");
}

// The header with the current local time; the At form takes the time text so that its output
// depends only on its arguments.
WriteOutcome writeProgramHeader(const std::string& path, const std::string& progname,
                                const std::string& version, const std::string& extratext,
                                const std::string& dataName, const double& observedmatings) {
  return writeProgramHeaderAt(path, progname, version, extratext, dataName, observedmatings,
                              LocalTimeStamp());
}

WriteOutcome writeProgramHeaderAt(const std::string& path, const std::string& progname,
                                  const std::string& version, const std::string& extratext,
                                  const std::string& dataName, const double& observedmatings,
                                  const std::string& timestamp) {
  // The header passes false where the other writers pass true or their append flag, so the header
  // starts the report rather than adding to one.
  CheckedOutput file(path, false);
  std::ostream& out = file.stream();
  // The extra line end after the time text leaves a blank line under it.
  out << timestamp << "\n";
  out << rule(48, '-');
  out << progname << " version " << version << "\n";
  out << rule(69, '-');
  out << kCreditLine << "\n" << kWebLine << "\n";
  out << rule(69, '-');
  // The extra text gets its own line only when there is some.
  if (!extratext.empty()) out << extratext << "\n";
  out << "File name: " << dataName << "\n";
  out << "Observed matings: " << observedmatings << "\n";
  return file.Close();
}

WriteOutcome writeDiscreteTestst(const std::string& path, const double& SL,
                                 const std::vector<std::pair<double, double>>& chitests,
                                 const int& k1, const int& k2, const std::vector<double>& pval,
                                 const int& format) {
  // The format decides between the full set of five tests and the assortative mating test alone.
  const bool full = HasPrematingCounts(format);
  // The full set reads entries 0 to 4 of both lists; the reduced set reads only entry 1, yet still
  // needs two entries.
  KVX_ASSERT(chitests.size() >= (full ? 5u : 2u));
  KVX_ASSERT(pval.size() >= (full ? 5u : 2u));
  CheckedOutput file(path, true);
  std::ostream& out = file.stream();
  out << "\n" << rule(62);
  out << "Results from DISCRETE DALVEX TESTS (degrees of freedom in parentheses)\n";
  out << "Significance level " << NtoS(SL) << "\n";
  out << rule(62) << "\n";
  if (full) {
    blockHeading(out, "DEVIATION FROM RANDOM MATING");
    // The degrees of freedom come from the table shape. On a 3 x 3 table, Jpti has 9 - 1 = 8, Jpsi
    // has 2*2 = 4, Jpss has 3 + 3 - 2 = 4, and Jps1 and Jps2 have 2 each.
    out << "Jpti    \tP (" << NtoS(k1 * k2 - 1) << ")  \n";
    pairLine(out, chitests[0]);
    blockHeading(out, "ASSORTATIVE MATING");
    out << "Jpsi    \tP (" << NtoS((k1 - 1) * (k2 - 1)) << ") \n";
    // Fixed notation starts only after the Jpti line, so Jpti's pair keeps the default notation.
    // Every value after it, the p-values included, shows six decimals.
    fixedDecimals(out, 6);
    pairLine(out, chitests[1]);
    blockHeading(out, "SEXUAL SELECTION");
    out << "*** TOTAL****\n"
        << "Jpss    \tP (" << NtoS(k1 + k2 - 2) << ")\n";
    pairLine(out, chitests[2]);
    out << "*** FEMALES****\n"
        << "Jps1    \tP (" << NtoS(k1 - 1) << ")\n";
    pairLine(out, chitests[3]);
    out << "*** MALES****\n"
        << "Jps2    \tP (" << NtoS(k2 - 1) << ")\n";
    pairLine(out, chitests[4]);
    out << "\n\n" << rule(34) << "P-values after RANDOMIZATION test\n" << rule(34) << "\n";
    out << "JptiPval\tJpsiPval\tJpssPval\tJps1Pval\tJps2Pval\n\n";
    // Every p-value is written, each followed by a tab, even past the five column labels.
    for (const double p : pval) out << p << "\t";
    out << "\n";
  } else {
    // Entry 0 of both lists is ignored here; the assortative mating test is entry 1 in either
    // format.
    blockHeading(out, "ASSORTATIVE MATING");
    out << "Jpsi    \tP (" << NtoS((k1 - 1) * (k2 - 1)) << ") \n";
    fixedDecimals(out, 6);
    pairLine(out, chitests[1]);
    out << "\n\n" << rule(34) << "P-values after RANDOMIZATION test\n" << rule(34) << "\n";
    out << "JpsiPval\n\n"
        << pval[1] << "\n"
        << "\n";
  }
  return file.Close();
}

WriteOutcome writeQTests(const std::string& path, const double& SL,
                         const std::pair<double, double>& Rho,
                         const std::pair<double, double>& QJpsi,
                         const std::pair<double, double>& QJps1,
                         const std::pair<double, double>& QJps2,
                         const std::pair<double, double>& tQJps1,
                         const std::pair<double, double>& tQJps2, const int& format) {
  CheckedOutput file(path, true);
  std::ostream& out = file.stream();
  out << "\n" << rule(62);
  out << "Results from QUANTITATIVE DALVEX TESTS\n";
  // Here the level is written with <<, in default notation since fixed notation is not set yet.
  // The discrete writer uses NtoS instead.
  out << "Significance level " << SL << "\n";
  out << rule(62) << "\n";
  blockHeading(out, "ASSORTATIVE MATING");
  fixedDecimals(out, 6);
  qResult(out, "Rho (pval)=", Rho);
  qResult(out, "QJpsi (pval)=", QJpsi);
  // Only format 4 carries the sexual selection block; in any other format the four female and male
  // pairs are not written.
  if (format == 4) {
    blockHeading(out, "SEXUAL SELECTION");
    out << "*** FEMALES****\n";
    qResult(out, "QJps1 (pval)=", QJps1);
    qResult(out, "t-testQJps1 (pval)=", tQJps1);
    out << "*** MALES****\n";
    qResult(out, "QJps2 (pval)=", QJps2);
    qResult(out, "t-testQJps2 (pval)=", tQJps2);
  }
  return file.Close();
}

WriteOutcome writeInferences(const std::string& path, const std::string& accumLabel,
                             const std::vector<double>& avgA, const std::vector<double>& avgK,
                             const std::vector<double>& avgB) {
  // The line is made whole before it is appended, so that it is added in one
  // piece or not at all, also while other runs append to the table.
  std::ostringstream out;
  // The path is both the first field of the line and the table it is appended to. The averages
  // follow the label.
  out << path << "\t" << accumLabel << "\t";
  // Four decimals apply to the averages only; the path and label are text.
  fixedDecimals(out, 4);
  for (const double x : avgA) out << x << "\t";
  // Each value is followed by a tab, so this extra tab leaves two tabs between the AICc, KICc and
  // BIC groups.
  out << "\t";
  for (const double x : avgK) out << x << "\t";
  out << "\t";
  for (const double x : avgB) out << x << "\t";
  out << "\n";
  return AppendWholeText(path, out.str());
}

WriteOutcome writeModelSet(const std::string& path, const std::string& dataName,
                           const std::vector<std::string>& modelnames, const double& v,
                           const double& bestindex, const int& bestnumparams, const int& K,
                           const std::vector<ModelDescription>& modeldescription,
                           const std::vector<std::vector<double>>& param_estim,
                           const std::vector<double>& likelihoods) {
  // The four lists run parallel to the model names, one entry per model in fitting order.
  KVX_ASSERT(!modelnames.empty());
  KVX_ASSERT(modeldescription.size() == modelnames.size());
  KVX_ASSERT(param_estim.size() == modelnames.size());
  KVX_ASSERT(likelihoods.size() == modelnames.size());
  // The best model's name is looked up by its position, asserted to be within the model count.
  const std::size_t best = modelPosition(bestindex, modelnames.size());
  CheckedOutput file(path, true);
  std::ostream& out = file.stream();
  const std::string stars = rule(82);
  out << "\n" << stars;
  out << "MODELS OF MUTUAL MATING PROPENSITY\n";
  out << stars;
  out << "\nTYPES OF MODELS (a more detailed and technical explanation is available in "
      << kModelTypesReference << ")\n";
  out << stars;
  out << "\nRANDOM MATING: The model name is M0.\n"
      << "\nMATE CHOICE: The model name starts with C and then a number indicating the number of "
         "parameters, e.g. for a one parameter model: C-1P. \n"
      << "This type of model implies mating preference for similar (or dissimilar) and "
         "corresponds to positive (negative) assortative mating patterns.\n"
      << "\nMATE CHOICE with BIAS: The model name starts with B and then a number indicating the "
         "number of parameters. The minimum number of parameters is 2, one for choice the other "
         "for the bias, e.g. B-2P. \n"
      << "This type of model implies mating preference for similar with a bias (or dissimilar) "
         "and corresponds to positive (negative) assortative mating patterns.\n"
      << "\nFEMALE SEXUAL SELECTION: The model name starts with Sfem and then a number indicating "
         "the number of parameters, e.g. for a one parameter model: Sfem-1P. \n"
      << "This type of model implies intra-female competition and corresponds to female sexual "
         "selection patterns.\n"
      << "\nMATE CHOICE WITH FEMALE SEXUAL SELECTION: The model name starts with SfemC and then a "
         "number indicating the number of parameters, e.g. SfemC-2P. \n"
      << "This type of model implies choice (parameters named with 'c' letter) and intra-female "
         "competition (parameters named with 'a' letter).      Both type of parameters are "
         "separated. This type of model corresponds to assortative mating and female sexual "
         "selection patterns.\n"
      << "\nMATE CHOICE WITH FEMALE SEXUAL SELECTION. COMPOSITE MODELS: The model name starts "
         "with SfemC and then a number indicating the number of parameters with a c for "
         "composite, e.g. SfemC-2Pc. \n"
      << "This type of model implies choice (parameters named with 'c' letter) and intra-female "
         "competition (parameters named with 'a' letter).      Some of parameters are combined "
         "and a given mating propensity may depend on both. This type of model corresponds to "
         "assortative mating and female sexual selection patterns.\n"
      << "\nMALE SEXUAL SELECTION: The model name starts with Smale and then a number indicating "
         "the number of parameters, e.g. for a one parameter model: Smale-1P. \n"
      << "As with females we also have the combination of choice model with male sexual "
         "selection.\n"
      << "\nFEMALE AND MALE SEXUAL SELECTION:  The model name starts with S2 and then a number "
         "indicating the number of parameters, e.g. for a two parameter model: S2-2P. \n"
      << "\nDOUBLE EFFECT MODELS: The model name starts with D and then a number indicating the "
         "number of parameters, e.g. for a one parameter model: D-1P. \n"
      << "This type of model implies choice and competition without separated parameters.      "
         "This type of model corresponds to assortative mating and sexual selection patterns.\n"
      << "\nSATURATED MODEL: The most complex model that can be tested with the available "
         "data.The model name starts with MSat and then a number indicating the number of "
         "parameters, e.g. MSat-8P.\n"
      << "The number of parameters is always the total number of mating combinations minus 1.\n";
  out << stars;
  out << "\nPARAMETER NOTATION\n";
  out << stars;
  out << "Parameters named with the letter 'c' are choice parameters (usually they appear in the "
         "diagonal).\n"
      << "Parameters named with the letter 'B' are bias parameters (they appear in the "
         "subdiagonal or superdiagonal).\n"
      << "Parameters named with the letter 'a' are female sexual selection parameters (they are "
         "repeated rowwise).\n"
      << "Parameters named with the letter 'b' are male sexual selection parameters (they are "
         "repeated columnwise).\n"
      << "In models with double effect (sexual selection and assortative mating) the position of "
         "the parameters can be different.\n"
      << "For the saturated model the notation is simply mij.\n";
  out << "\n" << stars;
  out << "REPRESENTATION OF THE MODELS TESTED FOR THE FILE " << dataName << " \n";
  out << stars;
  out << "After each model the log-likelihood of the model and the maximum likelihood estimates "
         "of the parameters are given.\n";

  // Two fixed decimals hold for the doubles written with << below, v among them.
  fixedDecimals(out, 2);
  std::string scratch;  // the text of a deferred description
  for (std::size_t m = 0; m < modelnames.size(); ++m) {
    out << modelnames[m] << ": ";
    // Descriptions are written in model order. A deferred text passes through `scratch`, so only
    // one such text is held at a time.
    modeldescription[m].WriteTo(out, scratch);
    out << "\n";
    out << "log-L \tMLEs\n";
    PutDouble(out, likelihoods[m]);
    out << '\t';
    PutDoubles(out, param_estim[m], '\t');
    out << "\n"
        << "\n";
  }

  // The divisor is max(K - 1 - bestnumparams, 1): K = 9 with 3 parameters gives 5, while 8 or more
  // parameters give 1.
  const int d = (K - 1 - bestnumparams > 0) ? K - 1 - bestnumparams : 1;
  out << "\n\n" << stars << "OVERDISPERSION\n" << stars;
  out << "The overdispersion v was estimated as the deviance between the saturated model and the "
         "model with highest likelihood in the set max("
      << modelnames[best] << ") divided by their difference in the number of parameters, max("
      << NtoS(K - 1) << "-" << NtoS(bestnumparams) << ",1) = " << NtoS(d) << ".\n";
  out << "v = " << v << "\n";
  out << "Recall that if overdispersion is > 1.25, quasi-likelihood estimates are used and the "
         "number of parameters is increased by 1\n";
  return file.Close();
}

WriteOutcome writeBestFit(const std::string& path, const std::string& IC, const int& k1,
                          const int& k2, const std::vector<std::vector<double>>& qe,
                          const std::vector<std::string>& modelnames, const double& v,
                          const double& bestindex, const int& bestnumparams,
                          const std::vector<estim_m>& estimA, const std::vector<estim_m>& estimK,
                          const std::vector<estim_m>& estimB, bool normalize, bool append,
                          const std::vector<CellValues>& variances) {
  // Without models, nothing is opened or written, and a default outcome is returned.
  if (modelnames.empty()) return {};
  std::string name = modelnames[modelPosition(bestindex, modelnames.size())];
  // The trimmed name is only used in the overdispersion text at the end; the table lines use the
  // untrimmed names.
  name.erase(name.find_last_not_of(kBlankChars) + 1);  // npos + 1 == 0 empties an all-blank name
  const char letter = criterionLetter(IC);
  if (letter == 0) {
    // The file is opened all the same (and emptied unless appending), as for
    // a known criterion, before the criterion is refused.
    WriteText(path, "", append);
    throw std::invalid_argument(
        "\nKvx error: Bad Information Criterion in writeBestFit function\n");
  }
  CheckedOutput file(path, append);
  std::ostream& out = file.stream();

  // The list chosen by the criterion letter must not be empty. Its first record is the model
  // reported as best.
  const std::vector<estim_m>& list = chooseList(letter, estimA, estimK, estimB);
  KVX_ASSERT(!list.empty());
  const estim_m& e = list.front();
  // The record's model number picks both its name and its variances.
  const std::size_t em = modelPosition(e.index, modelnames.size());
  KVX_ASSERT(em < variances.size());
  checkQe(qe, k1, k2);

  fixedDecimals(out, 2);
  // The AICc heading follows one line end and the others two.
  if (letter == 'A')
    out << "\n" << rule(61) << "                  BEST AICc MODEL\n";
  else if (letter == 'K')
    out << "\n\n" << rule(61) << "                  BEST KICc MODEL\n";
  else
    out << "\n\n" << rule(61) << "                  BEST BICc MODEL\n";
  out << rule(63) << "Model\tDelta\tWeight\n";
  out << modelnames[em] << "\t" << e.delta << "\t" << e.weight << "\n";
  out << "Please check the meaning of the model " << modelnames[em]
      << " in the Models Explained output file\n\n";
  out << tableHeading(normalize);
  modelTable(out, e.values, k1, k2);
  // The average is the sum, over cells, of each value times qe[i][j]. For example, values 1 and 2
  // with qe 0.25 and 0.75 give 0.25 + 1.5 = 1.75, written 1.75.
  double average = 0.0;
  for (int i = 0; i < k1; ++i)
    for (int j = 0; j < k2; ++j)
      average += e.values[static_cast<std::size_t>(i * k2 + j)] *
                 qe[static_cast<std::size_t>(i)][static_cast<std::size_t>(j)];
  out << "\nAverage propensity in the model:\t" << average << "\n";
  out << "\n"
      << rule(57, '-') << "Standard errors\n"
      << "\n";

  // Standard errors get six decimals: each is the square root of the model's variance for that
  // cell, so a cell without a parameter, whose variance is 0, shows 0.000000.
  fixedDecimals(out, 6);
  const CellValues& var = variances[em];
  KVX_ASSERT(var.size() >= static_cast<std::size_t>(k1) * static_cast<std::size_t>(k2));
  for (int i = 0; i < k1; ++i) {
    for (int j = 0; j < k2; ++j)
      out << std::sqrt(var[static_cast<std::size_t>(i * k2 + j)]) << "\t";
    out << "\n";
  }
  // The AICc section ends with two line ends and the others with one.
  out << (letter == 'A' ? "\n\n" : "\n");

  const int K = k1 * k2;
  // The same divisor as in writeModelSet, but K here is the table size k1*k2 rather than a
  // separate argument.
  const int d = (K - 1 - bestnumparams > 0) ? K - 1 - bestnumparams : 1;
  out << "\n\n" << rule(82) << "OVERDISPERSION\n" << rule(82);
  out << "The overdispersion v was estimated as the deviance between the saturated model and the "
         "model with highest likelihood in the set ("
      << name << ") divided by their difference in the number of parameters, max(" << NtoS(K - 1)
      << " - " << NtoS(bestnumparams) << ",1) = " << NtoS(d) << ":\n";
  out << "v = " << v << "\n";
  out << "Recall that if overdispersion is > 1.25, quasi-likelihood estimates are used and the "
         "number of parameters is increased by 1\n";
  out << "The variance of each model is multiplied by the overdispersion factor\n";
  return file.Close();
}

WriteOutcome writeModelInfer(const std::string& path, const std::string& IC, const int& k1,
                             const int& k2, const std::vector<std::vector<double>>& qe,
                             const std::vector<std::string>& modelnames,
                             const std::vector<estim_m>& estimA, const std::vector<estim_m>& estimK,
                             const std::vector<estim_m>& estimB, const std::vector<double>& meanA,
                             const std::vector<double>& meanK, const std::vector<double>& meanB,
                             const std::vector<double>& seA, const std::vector<double>& seK,
                             const std::vector<double>& seB, const std::vector<double>& avgA,
                             const std::vector<double>& avgK, const std::vector<double>& avgB,
                             bool normalize, bool append, const double& SLmodel) {
  // The stream is opened, and the title written, whatever the criterion.
  CheckedOutput file(path, append);
  std::ostream& out = file.stream();
  out << "\n\n"
      << rule(62) << "              MULTI-MODEL INFERENCE AND BEST FIT MODELS\n"
      << rule(62);

  const char letter = criterionLetter(IC);
  // Unlike writeBestFit, an unknown criterion is not refused: the file then holds only the title
  // and the final line end.
  if (letter != 0) {
    const std::vector<estim_m>& list = chooseList(letter, estimA, estimK, estimB);
    const std::vector<double>& mean = chooseList(letter, meanA, meanK, meanB);
    const std::vector<double>& se = chooseList(letter, seA, seK, seB);
    const std::vector<double>& avg = chooseList(letter, avgA, avgK, avgB);
    // The average and standard-error lists need one entry per cell. The mean list needs one per
    // ranked record, since mean[t] follows the record's place t in the list.
    const std::size_t cells = static_cast<std::size_t>(k1) * static_cast<std::size_t>(k2);
    KVX_ASSERT(avg.size() >= cells);
    KVX_ASSERT(se.size() >= cells);
    KVX_ASSERT(mean.size() >= list.size());
    checkQe(qe, k1, k2);

    fixedDecimals(out, 2);
    if (letter == 'A')
      out << "\nAICc:\n";
    else if (letter == 'K')
      out << "\n\nKICc:\n";
    else
      out << "\n\nBIC:\n";
    out << "____\n\n"
        << "MULTIMODEL INFERENCE*\n";

    // M weights each cell's multimodel average by qe[i][j], as the average propensity is in
    // writeBestFit.
    double M = 0.0;
    for (int i = 0; i < k1; ++i)
      for (int j = 0; j < k2; ++j)
        M += avg[static_cast<std::size_t>(i * k2 + j)] *
             qe[static_cast<std::size_t>(i)][static_cast<std::size_t>(j)];
    // Normalised output divides each cell by M. For example, averages 2 and 4 with qe 0.5 and 0.5
    // give M = 3, written as 0.67 and 1.33. Unnormalised output divides by 1 and keeps the values.
    const double scale = normalize ? M : 1.0;

    for (int i = 0; i < k1; ++i) {
      for (int j = 0; j < k2; ++j) out << avg[static_cast<std::size_t>(i * k2 + j)] / scale << "\t";
      out << "\n";
    }
    out << "\n"
        << (normalize ? "*: Multimodel inferences are normalized"
                      : "*: Multimodel inferences are not normalized")
        << "\n";
    // M itself is written unscaled.
    out << "The multimodel mean mutual propensity is M = " << M << "\n"
        << "\n";
    out << "\n" << rule(57, '-') << "Multimodel unconditional standard errors\n" << rule(57, '-');
    // The labels are 1-based, with row and column numbers run together: m11, m12, and so on.
    for (int i = 1; i <= k1; ++i) {
      for (int j = 1; j <= k2; ++j) out << "m" << i << j << "\t";
      out << "\n";
    }
    out << "\n";

    // The standard errors get four decimals and are divided by the same scale as the averages.
    fixedDecimals(out, 4);
    for (std::size_t c = 0; c < cells; ++c) {
      out << se[c] / scale << "\t";
      // A line end follows every k2 values, giving one line per row.
      if ((c + 1) % static_cast<std::size_t>(k2) == 0) out << "\n";
    }
    out << "\nTHE BEST MODELS SORTED BY THEIR WEIGHT WERE:\n\n";
    out << (normalize ? "Mutual mating propensities (mij) are normalized by the mean mating "
                        "propensity\n\n"
                      : "Mutual mating propensities (m'ij) are scaled as in the Models Explained "
                        "file\n\n");
    for (std::size_t t = 0; t < list.size(); ++t) {
      const estim_m& e = list[t];
      // The listing threshold differs by criterion: AICc needs a weight strictly above SLmodel,
      // KICc a weight at or above it, and BIC lists every record. A weight equal to SLmodel is
      // thus listed for KICc and BIC but not for AICc.
      const bool listed =
          letter == 'A' ? e.weight > SLmodel : (letter == 'K' ? e.weight >= SLmodel : true);
      if (!listed) continue;
      out << "Model\tDelta\tWeight\n";
      out << modelnames[modelPosition(e.index, modelnames.size())] << "\t" << e.delta << "\t"
          << e.weight << "\n";
      out << tableHeading(normalize);
      modelTable(out, e.values, k1, k2);
      // This mean belongs to the record's place in the list, not its model number. Normalised
      // lists label it the unnormalised mean.
      out << (normalize ? "Unnormalized Mean:\t" : "Mean:\t") << mean[t] << "\n\n";
    }
  }
  // The closing line end is written for every criterion, known or not.
  out << "\n";
  return file.Close();
}
