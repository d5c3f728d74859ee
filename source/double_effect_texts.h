// The description texts of the double-effect family: the sentence and the
// propensity pattern of each model. D-1P, D2-c1P and D-2P get theirs as the
// model is fitted; the models of a rank scan get theirs from RankedDescriptions
// when the report asks for them, so that the texts of thousands of models on a
// large table are never all held at once.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "Dalvex.h"
#include "rank_scan.h"

// The label of cell k in descriptions: its female and its male class, 1-based,
// written one after the other ("12" for cell (0, 1)).
std::string CellDigits(const DalvexRun& r, int cell);

// The digits of every cell and the labels "c1", "c2", ... "c<K>" of the
// parameters, made once for the whole family: its models name up to K cells
// each.
class DoubleEffectTexts {
 public:
  explicit DoubleEffectTexts(const DalvexRun& r);

  // CellDigits of `cell`. REQUIRES: 0 <= cell < K.
  const std::string& digits(int cell) const { return digits_[cell]; }

  // The label of parameter t: "c" + t, t counted from 1. REQUIRES: 1 <= t <= K.
  const std::string& parameter(int t) const { return parameters_[t - 1]; }

 private:
  std::vector<std::string> digits_;
  std::vector<std::string> parameters_;
};

// D-1P: parameter c on the cell `homo`.
std::string D1PDescription(const DalvexRun& r, const DoubleEffectTexts& texts, int homo);

// D-2P: c1 on two[0] and c2 on two[1] (ascending; one cell listed twice shows
// c1 in the pattern).
std::string D2PDescription(const DalvexRun& r, const DoubleEffectTexts& texts,
                           const std::vector<int>& two);

// D2-c1P: 1 - c on `cell` and its mirror, 1 + c on the homotype cell `homo`.
std::string D2c1PDescription(const DalvexRun& r, const DoubleEffectTexts& texts, int cell,
                             int mirror, int homo);

// The descriptions of the models of one rank scan, as a DescriptionWriter:
// item `count` is the model of the cells RankedCells::UpTo(count) of the scan.
// Items asked for in increasing order extend one cell list; an earlier item
// starts it again.
class RankedDescriptions {
 public:
  enum class Kind {
    kOneShared,  // D-1P-Rep<n>: every cell has the one parameter c
    kTwoShared,  // D-2P-Rep<n>: minPTIcell has c1, every other cell c2
    kOwn,        // D-<k>P: the t-th cell has its own parameter c<t+1>
  };

  RankedDescriptions(Kind kind, const DalvexRun& r, std::shared_ptr<const DoubleEffectTexts> texts,
                     std::shared_ptr<const std::vector<int>> order, int excluded);

  // Appends the description of item `item` to `out`.
  void operator()(std::size_t item, std::string& out);

 private:
  Kind kind_;
  int H_, k2_, low_;
  std::shared_ptr<const DoubleEffectTexts> texts_;
  RankedCells cells_;  // the list of the last item written
};
