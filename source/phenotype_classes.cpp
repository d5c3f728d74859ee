// Phenotype classes of continuous traits: the conversion of trait values into
// the classes of a discrete mating table.
#include "phenotype_classes.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <stdexcept>

#include "kvx_assert.h"

namespace {

using ClassList = std::vector<std::pair<double, double>>;

// k classes of width w over [min, max]. The bounds are accumulated by repeated
// addition of w; the last class ends at max + w so that max lies inside it.
ClassList BuildClasses(double min, double max, double w, int k) {
  ClassList classes(static_cast<std::size_t>(k));
  classes[0] = {min, min + w};
  for (int j = 1; j < k - 1; ++j) {
    const double lower = classes[j - 1].second;
    classes[j] = {lower, lower + w};
  }
  classes[k - 1] = {classes[k - 2].second, max + w};
  return classes;
}

// Index of the first class with lower <= v < upper. The classes are contiguous
// and their upper bounds never decrease up to the next-to-last class (each is
// the rounded sum of the one before and a positive width); the last one ends
// above every value of the range. So a binary search on the upper bounds
// finds the same class as a walk in class order.
std::size_t ClassOf(const ClassList& classes, double v) {
  const auto it =
      std::partition_point(classes.begin(), classes.end(),
                           [v](const std::pair<double, double>& c) { return !(v < c.second); });
  KVX_ASSERT(it != classes.end() && it->first <= v);
  return static_cast<std::size_t>(it - classes.begin());
}

// The number of values of `sorted` (ascending) in each class: class j < k-1
// holds the values below its upper bound and not below the upper bound of
// class j-1, which a binary search on each bound counts; the last class holds
// the rest, as every value lies below its upper bound. A value on a bound goes
// to the upper class, as in ClassOf. Costs k binary searches, whatever the
// number of values.
std::vector<double> CountPerClass(const ClassList& classes, const std::vector<double>& sorted) {
  const std::size_t k = classes.size();
  std::vector<double> counts(k, 0.0);
  auto below = sorted.begin();  // first value not below the previous upper bound
  for (std::size_t j = 0; j + 1 < k; ++j) {
    KVX_ASSERT(j == 0 || classes[j - 1].second <= classes[j].second);
    const auto next = std::lower_bound(below, sorted.end(), classes[j].second);
    counts[j] = static_cast<double>(next - below);
    below = next;
  }
  counts[k - 1] = static_cast<double>(sorted.end() - below);
  return counts;
}

// Whether every class holds at least `least` values of `sorted` (ascending),
// counted as in CountPerClass; stops at the first class that holds fewer.
bool EveryClassHolds(const ClassList& classes, const std::vector<double>& sorted,
                     std::ptrdiff_t least) {
  auto below = sorted.begin();
  for (std::size_t j = 0; j + 1 < classes.size(); ++j) {
    const auto next = std::lower_bound(below, sorted.end(), classes[j].second);
    if (next - below < least) return false;
    below = next;
  }
  return sorted.end() - below >= least;
}

// Format 5 needs every class to hold a female and a male value of the matings;
// format 4 five female and five male values of the populations. The values of
// each sex come sorted. The male values are counted only when the females pass.
bool Accepted(const ClassList& classes, bool populations, const std::vector<double>& females,
              const std::vector<double>& males) {
  const std::ptrdiff_t least = populations ? 5 : 1;
  return EveryClassHolds(classes, females, least) && EveryClassHolds(classes, males, least);
}

}  // namespace

int ClassStartCount(std::size_t nmatings) {
  const double n = static_cast<double>(nmatings);
  int k = 2;
  for (;; ++k) {
    const double lnk = std::log(static_cast<double>(k));
    const double target = std::trunc(n / (20.0 * lnk));
    if (CouponCollectorDraws(k) >= target) return k;
  }
}

ClassList MakeClasses(int& format, tmatingtable& table) {
  if (table.matings.empty()) throw std::invalid_argument("\nNo data in MakeClasses\n");
  bool populations = false;
  if (format == 4) {
    if (table.premating_females.empty())
      throw std::invalid_argument("\nNo female data in MakeClasses\n");
    if (table.premating_males.empty())
      throw std::invalid_argument("\nNo male data in MakeClasses\n");
    populations = true;
  } else if (format != 5) {
    throw std::invalid_argument("\nBad format in MakeClasses\n");
  }

  std::vector<double> mated_females, mated_males;
  mated_females.reserve(table.matings.size());
  mated_males.reserve(table.matings.size());
  for (const std::vector<double>& row : table.matings) {
    if (row.size() != 2)
      throw std::invalid_argument(
          "\nA mating row does not hold one female and one male value in MakeClasses\n");
    mated_females.push_back(row[0]);
    mated_males.push_back(row[1]);
  }

  // One range for both sexes: every value of the matings and of the populations.
  std::vector<const std::vector<double>*> lists{&mated_females, &mated_males};
  if (populations) {
    lists.push_back(&table.premating_females);
    lists.push_back(&table.premating_males);
  }
  double min = mated_females[0];
  double max = mated_females[0];
  for (const std::vector<double>* list : lists) {
    for (double v : *list) {
      if (!std::isfinite(v))
        throw std::invalid_argument(
            "\nA trait value is not a finite number in MakeClasses: the values cannot be put "
            "into classes\n");
      min = std::min(min, v);
      max = std::max(max, v);
    }
  }
  if (min == max)
    throw std::invalid_argument(
        "\nAll trait values are equal in MakeClasses: the values cannot be put into classes\n");
  const std::string range_message =
      "\nThe range of the trait values is too narrow for their size or too wide to be split into "
      "classes in MakeClasses\n";
  if (!std::isfinite(max - min)) throw std::invalid_argument(range_message);

  // The values that the acceptance test counts (format 5 the mating values,
  // format 4 the population values), sorted once: each count tried then costs
  // k binary searches per sex instead of a search per value.
  std::vector<double> females, males;
  if (populations) {
    females = table.premating_females;
    males = table.premating_males;
  } else {
    females = std::move(mated_females);
    males = std::move(mated_males);
  }
  std::sort(females.begin(), females.end());
  std::sort(males.begin(), males.end());

  ClassList classes;
  for (int k = ClassStartCount(table.matings.size());; --k) {
    const double w = (max - min) / k;
    // Below half a unit in the last place of max, max + w rounds back to max and
    // max would lie in no class: this count cannot be used.
    const bool covers = max + w > max;
    if (covers) {
      classes = BuildClasses(min, max, w, k);
      if (Accepted(classes, populations, females, males)) break;
    }
    if (k == 2) {
      if (!covers) throw std::invalid_argument(range_message);
      throw std::invalid_argument(
          populations
              ? "\nEven 2 classes leave a class with fewer than 5 female or 5 male population "
                "values in MakeClasses: the values cannot be put into classes\n"
              : "\nEven 2 classes leave a class without a female or a male mating value in "
                "MakeClasses: the values cannot be put into classes\n");
    }
  }

  const std::size_t k = classes.size();
  std::vector<std::vector<double>> counts(k, std::vector<double>(k, 0.0));
  for (const std::vector<double>& row : table.matings)
    counts[ClassOf(classes, row[0])][ClassOf(classes, row[1])] += 1.0;
  if (populations) {
    table.premating_females = CountPerClass(classes, females);
    table.premating_males = CountPerClass(classes, males);
    format = 0;
  } else {
    table.premating_females.clear();
    table.premating_males.clear();
    format = 1;
    std::cout << "Update data\n";
  }
  table.matings = std::move(counts);
  return classes;
}
