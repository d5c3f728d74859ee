// The description texts of the double-effect family.
#include "double_effect_texts.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "dalvex_modelset.h"
#include "text.h"

namespace {

// Every description in the family begins with this prefix, followed by the model's own sentence
// and then its propensity pattern.
const std::string kHead = "Choice (Double effect) ";
// These labels live for the whole run, so the string_views that ListedLabels hands out for them
// stay valid while AppendPattern uses them.
const std::string kLabelC = "c", kLabelC1 = "c1", kLabelC2 = "c2";

// The labels of a pattern whose parameter cells are `cells` (ascending; a cell
// listed twice counts once), for AppendPattern: the d-th distinct cell has the
// label label(d), every other cell none. AppendPattern asks for the cells in
// row-major order, so the labels walk the list alongside; cells in rows H and
// above, which the pattern does not show, are never reached.
template <typename Label>
auto ListedLabels(int k2, const std::vector<int>& cells, Label label) {
  // The lambda is mutable because `next` (the position in `cells`) and `d` (the count of distinct
  // cells labelled so far) advance across calls. So one lambda serves exactly one row-major pass
  // of AppendPattern.
  return [k2, &cells, label, next = std::size_t{0}, d = 0](int i, int j) mutable {
    const int k = i * k2 + j;
    // An empty view means the cell has no label in the pattern.
    if (next == cells.size() || cells[next] != k) return std::string_view();
    while (next < cells.size() && cells[next] == k) ++next;
    // The view points into the string that `label` returns by reference, so that string must
    // outlive the AppendPattern call.
    return std::string_view(label(d++));
  };
}

// Appends "<digits>= <label>" for every cell, `separator` between two.
template <typename Label>
void AppendLabelledCells(std::string& out, const DoubleEffectTexts& texts,
                         const std::vector<int>& cells, const char* separator, Label label) {
  // With cells {1, 4}, k2 = 3 and separator ", m", this appends "12= c1, m22= c2" when label gives
  // c1 and then c2.
  for (std::size_t t = 0; t < cells.size(); ++t) {
    if (t > 0) out += separator;
    out += texts.digits(cells[t]);
    out += "= ";
    out += label(static_cast<int>(t));
  }
}

}  // namespace

// Worked example with k2 = 3: cell 5 gives 5 / 3 + 1 = 2 and 5 % 3 + 1 = 3, so the text is "23".
std::string CellDigits(const DalvexRun& r, int cell) {
  return NtoS(cell / r.k2 + 1) + NtoS(cell % r.k2 + 1);
}

DoubleEffectTexts::DoubleEffectTexts(const DalvexRun& r) {
  digits_.reserve(r.K);
  parameters_.reserve(r.K);
  // The vectors are indexed by cell and by parameter number minus one, which is what digits() and
  // parameter() read.
  for (int k = 0; k < r.K; ++k) {
    digits_.push_back(CellDigits(r, k));
    parameters_.push_back("c" + NtoS(k + 1));
  }
}

std::string D1PDescription(const DalvexRun& r, const DoubleEffectTexts& texts, int homo) {
  std::string text = kHead +
                     "one parameter (range: 0, infinite) model with sexual selection and "
                     "assortative mating: m" +
                     texts.digits(homo) + " = c, m = 1 otherwise\n";
  // The single homotype cell is the only cell that gets a label in the pattern.
  const std::vector<int> cells{homo};
  AppendPattern(text, r.H, r.k2,
                ListedLabels(r.k2, cells, [](int) -> const std::string& { return kLabelC; }));
  return text;
}

std::string D2PDescription(const DalvexRun& r, const DoubleEffectTexts& texts,
                           const std::vector<int>& two) {
  std::string text = kHead + "two parameter model with sexual selection and assortative mating: m" +
                     texts.digits(two[0]) + " = c1, m" + texts.digits(two[1]) +
                     " = c2, 1 otherwise\n";
  // The label follows the distinct-cell count, so the first, lower cell shows c1.
  AppendPattern(text, r.H, r.k2, ListedLabels(r.k2, two, [](int t) -> const std::string& {
                  return t == 0 ? kLabelC1 : kLabelC2;
                }));
  return text;
}

std::string D2c1PDescription(const DalvexRun& r, const DoubleEffectTexts& texts, int cell,
                             int mirror, int homo) {
  std::string text = kHead +
                     "one parameter (range: -1, +1) model with sexual selection and "
                     "assortative mating: m" +
                     texts.digits(cell) + "= m" + texts.digits(mirror) + " = 1-c, m" +
                     texts.digits(homo) + " = 1+c, 1 otherwise\n";
  std::vector<int> cells{cell, mirror, homo};
  // ListedLabels needs the cells in ascending order. Sorting can move `homo`, so the label is
  // chosen by comparing the cell with `homo` rather than by its position.
  std::sort(cells.begin(), cells.end());
  // These locals outlive AppendPattern, which keeps the views that ListedLabels returns for them
  // valid.
  const std::string lower = "1-c", upper = "1+c";
  AppendPattern(text, r.H, r.k2, ListedLabels(r.k2, cells, [&](int d) -> const std::string& {
                  return cells[d] == homo ? upper : lower;
                }));
  return text;
}

RankedDescriptions::RankedDescriptions(Kind kind, const DalvexRun& r,
                                       std::shared_ptr<const DoubleEffectTexts> texts,
                                       std::shared_ptr<const std::vector<int>> order, int excluded)
    : kind_(kind),
      H_(r.H),
      k2_(r.k2),
      low_(r.minPTIcell),
      texts_(std::move(texts)),
      cells_(std::move(order), excluded) {}

void RankedDescriptions::operator()(std::size_t item, std::string& out) {
  // The returned reference is used for the whole call; the same list feeds both the sentence and
  // the pattern.
  const std::vector<int>& cells = cells_.UpTo(static_cast<int>(item));
  const DoubleEffectTexts& texts = *texts_;
  // The label of the t-th cell, in the sentence and in the pattern.
  const auto label = [&](int t) -> const std::string& {
    switch (kind_) {
      case Kind::kOneShared:
        return kLabelC;
      case Kind::kTwoShared:
        // Only the minPTIcell cell gets c1; every other cell gets c2.
        return cells[t] == low_ ? kLabelC1 : kLabelC2;
      case Kind::kOwn:
        break;
    }
    // Reached only for kOwn: the t-th cell gets the label c<t+1>.
    return texts.parameter(t + 1);
  };
  out += kHead;
  switch (kind_) {
    case Kind::kOneShared:  // the cells are named together, the label once
      out += "one parameter model with sexual selection and assortative mating: m";
      for (std::size_t t = 0; t < cells.size(); ++t) {
        // Three cells give, for example, "m11= m22= m33= c".
        if (t > 0) out += "= m";
        out += texts.digits(cells[t]);
      }
      out += "= c, 1 otherwise\n";
      break;
    case Kind::kTwoShared:
      out += "two parameter model with sexual selection and assortative mating: m";
      AppendLabelledCells(out, texts, cells, ", m", label);
      out += ", 1 otherwise\n";
      break;
    case Kind::kOwn:
      // For kOwn, item 0 is the 1-parameter model, so the count written is item + 1.
      out += NtoS(static_cast<int>(item) + 1);
      out += "-parameter model. The estimated parameters correspond to: m";
      AppendLabelledCells(out, texts, cells, "; m", label);
      out += "; 1 otherwise\n";
      break;
  }
  // The pattern reuses the same label as the sentence, so the two always name a cell alike.
  AppendPattern(out, H_, k2_, ListedLabels(k2_, cells, label));
}
