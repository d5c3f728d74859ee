// Reader of the user-model file.
#include "usermodels.h"

#include <climits>
#include <cmath>
#include <fstream>
#include <iostream>
#include <set>

#include "text.h"

namespace {

// A propensity of 0 or less: the status is the value truncated toward zero
// (the most negative int for values beyond it).
[[noreturn]] void FailNegative(double v, int model) {
  // Truncating first and comparing against INT_MIN keeps the double-to-int conversion in range:
  // -2.7 gives status -2, 0 gives 0, and -1e300 gives INT_MIN.
  const double truncated = std::trunc(v);
  const int status =
      truncated < static_cast<double>(INT_MIN) ? INT_MIN : static_cast<int>(truncated);
  FatalError(status, "Negative parameter " + NtoS(v) + " in user model " + NtoS(model) + "\n");
}

void EmptyOutputs(int& nummodels, std::vector<int>& npar, std::vector<std::vector<int>>& cells,
                  std::vector<std::vector<double>>& models_a_estims, std::vector<int>& uk1,
                  std::vector<int>& uk2) {
  nummodels = 0;
  npar.clear();
  cells.clear();
  models_a_estims.clear();
  uk1.clear();
  uk2.clear();
}

}  // namespace

void ReadUserModels(std::istream& in, int& nummodels, std::vector<int>& npar,
                    std::vector<std::vector<int>>& cells,
                    std::vector<std::vector<double>>& models_a_estims, std::vector<int>& uk1,
                    std::vector<int>& uk2) {
  // Emptying the outputs first matters because uk1 and uk2 grow by push_back, so a second call
  // would otherwise append to the first call's classes.
  EmptyOutputs(nummodels, npar, cells, models_a_estims, uk1, uk2);

  // Each kept line is handled by the state it meets: the model count first, then for each model a
  // header followed by k1 rows, then back to kHeader.
  enum class Next { kCount, kHeader, kRow };
  Next next = Next::kCount;
  int nm = 0;  // models completed so far; the current model is nm + 1 for the user
  int j = 0;   // rows read of the current model
  int k1 = 0, k2 = 0;
  std::vector<int> header_count;
  // Values other than 1 met in the current model. Exact comparison; the prefix
  // conversion never yields NaN, so the ordering is strict.
  std::set<double> seen;

  std::string line;
  while (std::getline(in, line)) {
    trim_left(line, kBlankChars);
    // A line containing '#' anywhere is dropped whole, not just from the '#' on.
    if (line.empty() || line.find('#') != std::string::npos) continue;
    const std::vector<std::string> words = get_words(line);
    const int nwords = static_cast<int>(words.size());

    switch (next) {
      case Next::kCount: {
        if (nwords != 1)
          FatalError(
              1,
              "Bad first line of user-model file: it must hold the number of models alone, not " +
                  NtoS(nwords) + " words\n");
        const int n = prefix_int(words[0]);
        if (n < 1 || n > kMaxUserModels)
          FatalError(1, "Bad number of models " + NtoS(n) +
                            " in user-model file: it must be from 1 to " + NtoS(kMaxUserModels) +
                            "\n");
        // npar, cells and models_a_estims are sized from the count here and filled by index nm,
        // while uk1 and uk2 grow one entry per header.
        nummodels = n;
        npar.assign(n, 0);
        cells.assign(n, {});
        models_a_estims.assign(n, {});
        header_count.assign(n, 0);
        next = Next::kHeader;
        break;
      }
      case Next::kHeader: {
        // A header after all announced models are complete means the file holds more models than
        // its first line says.
        if (nm == nummodels)
          FatalError(
              1, "Too many models in user-model file: " + NtoS(nummodels) + " were announced\n");
        const std::string model = NtoS(nm + 1);
        if (nwords < 2 || nwords > 3)
          FatalError(1,
                     "Bad header line of user model " + model +
                         ": it must hold the numbers of female and male classes and optionally the "
                         "number of parameters, 2 or 3 numbers, not " +
                         NtoS(nwords) + "\n");
        k1 = prefix_int(words[0]);
        k2 = prefix_int(words[1]);
        if (k1 < 1 || k1 > kMaxUserClasses || k2 < 1 || k2 > kMaxUserClasses)
          FatalError(1, "Bad numbers of classes " + NtoS(k1) + " x " + NtoS(k2) +
                            " of user model " + model + ": each must be from 1 to " +
                            NtoS(kMaxUserClasses) + "\n");
        if (nwords == 3) {
          // A missing third word leaves the count at 0, which later keeps the counted number of
          // distinct values.
          header_count[nm] = prefix_int(words[2]);
          if (header_count[nm] < 0)
            FatalError(1, "Bad number of parameters " + NtoS(header_count[nm]) + " of user model " +
                              model + ": it cannot be negative\n");
        }
        uk1.push_back(k1);
        uk2.push_back(k2);
        j = 0;
        next = Next::kRow;
        break;
      }
      case Next::kRow: {
        // Every row must have exactly k2 words; the message numbers rows from 1.
        if (nwords != k2)
          FatalError(1, "Bad row " + NtoS(j + 1) + " of user model " + NtoS(nm + 1) +
                            ": it must hold " + NtoS(k2) + " values, not " + NtoS(nwords) + "\n");
        for (int pos = 0; pos < k2; ++pos) {
          const double v = prefix_double(words[pos]);
          // Any value of 0 or less stops reading, even in the middle of a row.
          if (v <= 0) FailNegative(v, nm + 1);
          models_a_estims[nm].push_back(v);
          // Values equal to 1 are stored but not listed. For example, row j = 0 with k2 = 4 and
          // values 2 1 2 3 adds cells 0, 2 and 3, but only two to npar, since 2 repeats.
          if (v != 1.0) {
            if (seen.insert(v).second) ++npar[nm];
            cells[nm].push_back(j * k2 + pos);
          }
        }
        if (++j == k1) {
          // A nonzero parameter count from the header replaces the count of distinct values.
          if (header_count[nm] != 0) npar[nm] = header_count[nm];
          ++nm;
          // Distinct values are counted per model, so the set restarts with each model.
          seen.clear();
          next = Next::kHeader;
        }
        break;
      }
    }
  }

  // Ending in kCount means no data line was seen.
  if (next == Next::kCount) FatalError(1, "No number of models in user-model file\n");
  // Ending in kRow means the last model has fewer than k1 rows.
  if (next == Next::kRow)
    FatalError(1, "User-model file ends inside user model " + NtoS(nm + 1) + " after " + NtoS(j) +
                      " of its " + NtoS(k1) + " rows\n");
  // Ending in kHeader with nm below the count means fewer complete models than announced.
  if (nm != nummodels)
    FatalError(1, "User-model file holds " + NtoS(nm) + " models, " + NtoS(nummodels) +
                      " were announced\n");
}

void ReadUserModels(const std::string& path, const std::string& userfile, int& nummodels,
                    std::vector<int>& npar, std::vector<std::vector<int>>& cells,
                    std::vector<std::vector<double>>& models_a_estims, std::vector<int>& uk1,
                    std::vector<int>& uk2) {
  EmptyOutputs(nummodels, npar, cells, models_a_estims, uk1, uk2);
  // The two parts are joined as they stand, with no separator added.
  const std::string name = path + userfile;
  const bool folder = IsFolder(name);
  std::ifstream in;
  // A folder is never opened, so is_open stays false and the throw carries the folder flag.
  if (!folder) in.open(name);
  if (!in.is_open()) throw std::string(CouldNotOpenText(name, folder));
  std::cout << "\nReading file " << name << std::endl;
  ReadUserModels(in, nummodels, npar, cells, models_a_estims, uk1, uk2);
}
