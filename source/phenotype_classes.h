// Phenotype classes of continuous traits: the conversion of trait values into
// the classes of a discrete mating table (MakeClasses).
//
// Both sexes share one set of equal-width classes over the whole range of the
// values (mating values and, for format 4, population values). The class count
// starts from a rule on the number of matings and is lowered one at a time
// until every class holds enough values; the table is then rebuilt as k x k
// class counts. The values counted are sorted once (N log N for N values);
// each count k tried then costs at most k binary searches per sex, not a
// search per value.
#pragma once

#include <cmath>
#include <cstddef>
#include <utility>
#include <vector>

#include "matingtable.h"

// The number of draws expected before each of k equally likely classes has
// been seen at least once (coupon collector, with the Euler-Mascheroni
// constant), rounded: round(k * (ln k + 0.5772156649) + 0.5). The sample-size
// check of a table and the starting class count share it.
inline double CouponCollectorDraws(int k) {
  return std::round(k * (std::log(static_cast<double>(k)) + 0.5772156649) + 0.5);
}

// The starting class count for `nmatings` matings: the smallest k >= 2 with
// CouponCollectorDraws(k) >= trunc(nmatings / (20 ln k)), i.e. the number of
// draws expected before each of k classes has been seen once reaches a
// twentieth of the matings per unit of ln k.
// Plain form: NaiveStartCount in tests/phenotype_classes_test.cpp.
int ClassStartCount(std::size_t nmatings);

// Turns the trait values of `table` (format 4: matings and both populations;
// format 5: matings only) into classes. Returns the k classes as (lower, upper)
// pairs in class order, a class holding lower <= x < upper; the last one ends
// at max + width so that the maximum lies inside it. On success `format`
// becomes 0 (from 4) or 1 (from 5) and `table` holds k rows of k mating counts;
// format 4 gets the population counts per class as premating lists, format 5
// empty premating lists and "Update data" on standard output. The value -99
// is an ordinary value here.
// Throws std::invalid_argument with the whole message, before any change to
// `format` or `table`, when the table has no matings, a format-4 population is
// empty, the format is neither 4 nor 5, a mating row does not hold two values,
// a value is not a finite number, all values are equal, the range cannot be
// split (too narrow for the size of the values, or wider than a double holds),
// or even 2 classes do not each hold enough values.
// Plain form: NaiveConvert in tests/phenotype_classes_test.cpp (every value
// put into its class by a walk in class order, for every count tried).
std::vector<std::pair<double, double>> MakeClasses(int& format, tmatingtable& table);
