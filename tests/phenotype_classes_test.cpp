// Tests of the phenotype classes: the conversion of continuous trait values
// into classes.
#include "phenotype_classes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>

#include "test_util.h"

namespace {

using kvx_test::StdoutOf;

using ClassList = std::vector<std::pair<double, double>>;
using Table = std::vector<std::vector<double>>;

// Naive twin of the start rule: walk k upward with integer arithmetic.
int NaiveStartCount(long n) {
  for (int k = 2;; ++k) {
    const long expected = std::lround(k * (std::log(k) + 0.5772156649) + 0.5);
    const long target = static_cast<long>(static_cast<double>(n) / (20.0 * std::log(k)));
    if (expected >= target) return k;
  }
}

// MakeClasses with its console lines left unread.
ClassList MakeClassesQuietly(int& format, tmatingtable& t) {
  ClassList classes;
  StdoutOf([&] { classes = MakeClasses(format, t); });
  return classes;
}

tmatingtable Format5(const std::vector<std::pair<double, double>>& pairs) {
  tmatingtable t;
  for (const auto& [f, m] : pairs) t.matings.push_back({f, m});
  return t;
}

// n matings spread evenly over 0 .. n-1 for both sexes (males a permutation of
// the females: step 37 is prime to every n used here).
tmatingtable EvenFormat5(int n) {
  std::vector<std::pair<double, double>> pairs;
  for (int i = 0; i < n; ++i) pairs.push_back({double(i), double((i * 37) % n)});
  return Format5(pairs);
}

// Equal element by element, a NaN matching a NaN.
bool SameValues(const std::vector<double>& a, const std::vector<double>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!(a[i] == b[i] || (std::isnan(a[i]) && std::isnan(b[i])))) return false;
  return true;
}

bool SameTable(const tmatingtable& a, const tmatingtable& b) {
  if (a.matings.size() != b.matings.size()) return false;
  for (std::size_t i = 0; i < a.matings.size(); ++i)
    if (!SameValues(a.matings[i], b.matings[i])) return false;
  return SameValues(a.premating_females, b.premating_females) &&
         SameValues(a.premating_males, b.premating_males);
}

std::vector<double> RowSums(const Table& t) {
  std::vector<double> s;
  for (const auto& row : t) s.push_back(std::accumulate(row.begin(), row.end(), 0.0));
  return s;
}

std::vector<double> ColumnSums(const Table& t) {
  std::vector<double> s(t.at(0).size(), 0.0);
  for (const auto& row : t)
    for (std::size_t j = 0; j < row.size(); ++j) s[j] += row[j];
  return s;
}

TEST(ClassStartCount, MatchesTheWorkedCountsAndANaiveWalk) {
  // Worked values of the rule (class counts against numbers of matings).
  const std::pair<int, int> worked[] = {
      {1, 2},   {55, 2},  {56, 3},  {153, 3}, {154, 4},  {249, 4},   {250, 5},   {386, 5},
      {387, 6}, {573, 6}, {574, 7}, {739, 7}, {1000, 9}, {2000, 13}, {5000, 22}, {10000, 35},
  };
  for (const auto& [n, k] : worked) {
    SCOPED_TRACE(n);
    EXPECT_EQ(ClassStartCount(n), k);
  }
  for (int n = 0; n <= 12000; ++n) ASSERT_EQ(ClassStartCount(n), NaiveStartCount(n)) << "n=" << n;
}

TEST(MakeClasses, EvenlySpreadMatingsKeepTheStartCount) {
  for (int n : {55, 56, 10000}) {
    SCOPED_TRACE(n);
    tmatingtable t = EvenFormat5(n);
    int format = 5;
    const ClassList classes = MakeClassesQuietly(format, t);
    EXPECT_EQ(static_cast<int>(classes.size()), ClassStartCount(n));
    EXPECT_EQ(t.matings.size(), classes.size());
  }
}

TEST(MakeClasses, Format5HundredEvenMatingsGiveThreeClasses) {
  tmatingtable t = EvenFormat5(100);
  t.premating_males = {1.0};  // format 5 leaves both lists empty whatever they held
  int format = 5;
  ClassList classes;
  EXPECT_EQ(StdoutOf([&] { classes = MakeClasses(format, t); }), "Update data\n");
  EXPECT_EQ(format, 1);
  // Range 0..99, width 33: [0,33) [33,66) [66,132) hold 33, 33 and 34 values of each sex.
  EXPECT_EQ(classes, (ClassList{{0, 33}, {33, 66}, {66, 132}}));
  ASSERT_EQ(t.matings.size(), 3u);
  for (const auto& row : t.matings) EXPECT_EQ(row.size(), 3u);
  EXPECT_EQ(RowSums(t.matings), (std::vector<double>{33, 33, 34}));
  EXPECT_EQ(ColumnSums(t.matings), (std::vector<double>{33, 33, 34}));
  EXPECT_TRUE(t.premating_females.empty());
  EXPECT_TRUE(t.premating_males.empty());
}

TEST(MakeClasses, ValuesOnABoundaryGoToTheUpperClass) {
  // 60 matings: 3 classes over 0..30 of width 10, bounds exact in binary:
  // [0,10) [10,20) [20,40).
  std::vector<std::pair<double, double>> pairs{{0, 25}, {10, 20}, {20, 10}, {30, 0}, {30, 30}};
  for (int i = 0; i < 55; ++i) pairs.push_back({5, 15});
  tmatingtable t = Format5(pairs);
  int format = 5;
  const ClassList classes = MakeClassesQuietly(format, t);
  EXPECT_EQ(classes, (ClassList{{0, 10}, {10, 20}, {20, 40}}));
  // 10 and 20 (upper bounds of classes 0 and 1) sit in classes 1 and 2; the
  // maximum 30 in the last class.
  EXPECT_EQ(t.matings, (Table{{0, 55, 1}, {0, 0, 1}, {1, 1, 1}}));
}

TEST(MakeClasses, MissingMarkerIsAnOrdinaryValue) {
  std::vector<std::pair<double, double>> pairs{{-99, -99}};
  for (int i = 0; i <= 18; ++i) pairs.push_back({double(i), double(i)});
  tmatingtable t = Format5(pairs);
  int format = 5;
  const ClassList classes = MakeClassesQuietly(format, t);
  // 20 matings: 2 classes over -99..18, width 58.5.
  EXPECT_EQ(classes, (ClassList{{-99, -40.5}, {-40.5, 76.5}}));
  EXPECT_EQ(t.matings, (Table{{1, 0}, {0, 19}}));
}

TEST(MakeClasses, Format4CountsThePopulationsPerClass) {
  // 120 matings give a start count of 3. Populations of 40 over 0..39; width
  // 13: [0,13) [13,26) [26,52). The males' middle class decides: 4 values
  // refuse 3 classes (a count must exceed 4), 5 values keep them.
  struct Case {
    int middle_males;
    ClassList classes;
    std::vector<double> females, males;
  };
  const Case cases[] = {
      {5, {{0, 13}, {13, 26}, {26, 52}}, {13, 13, 14}, {18, 5, 17}},
      // Two classes of width 19.5: [0,19.5) [19.5,58.5).
      {4, {{0, 19.5}, {19.5, 58.5}}, {20, 20}, {22, 18}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.middle_males);
    tmatingtable t;
    for (int i = 0; i < 120; ++i) t.matings.push_back({double(i % 40), double((i * 7) % 40)});
    for (int i = 0; i < 40; ++i) t.premating_females.push_back(i);
    for (int i = 0; i < 18; ++i) t.premating_males.push_back(0);
    for (int i = 0; i < c.middle_males; ++i) t.premating_males.push_back(13 + i);
    while (t.premating_males.size() < 40) t.premating_males.push_back(39);
    int format = 4;
    ClassList classes;
    EXPECT_EQ(StdoutOf([&] { classes = MakeClasses(format, t); }), "");
    EXPECT_EQ(format, 0);
    EXPECT_EQ(classes, c.classes);
    EXPECT_EQ(t.premating_females, c.females);
    EXPECT_EQ(t.premating_males, c.males);
    // Each mating value 0..39 occurs three times for each sex.
    std::vector<double> mated(c.females.size());
    for (std::size_t j = 0; j < mated.size(); ++j) mated[j] = 3 * c.females[j];
    EXPECT_EQ(RowSums(t.matings), mated);
    EXPECT_EQ(ColumnSums(t.matings), mated);
  }
}

TEST(MakeClasses, BoundsAreAccumulatedSums) {
  // 1143 matings spread evenly over 0..1 start with 10 classes of width 0.1.
  // In doubles 0.1 added eight times is 0.7999999999999999, where 8 * 0.1 is 0.8;
  // nine times 0.8999999999999999, and 1 + 0.1 is the double nearest 1.1.
  std::vector<std::pair<double, double>> pairs;
  for (int i = 0; i < 1143; ++i) pairs.push_back({i / 1142.0, (i * 37 % 1143) / 1142.0});
  tmatingtable t = Format5(pairs);
  int format = 5;
  const ClassList classes = MakeClassesQuietly(format, t);
  ASSERT_EQ(classes.size(), 10u);
  EXPECT_EQ(classes[8].first, 0.7999999999999999);
  EXPECT_EQ(classes[9], std::make_pair(0.8999999999999999, 1.1));
}

TEST(MakeClasses, AgreesWithAWalkOverTheClasses) {
  // Random values: every mating lands in the first class, in class order, with
  // lower <= value < upper; the bounds are accumulated sums of one width.
  std::mt19937_64 gen(20240611);
  std::uniform_real_distribution<double> trait(2.0, 7.0);
  std::vector<std::pair<double, double>> pairs;
  for (int i = 0; i < 2000; ++i) pairs.push_back({trait(gen), trait(gen)});
  tmatingtable t = Format5(pairs);
  int format = 5;
  const ClassList classes = MakeClassesQuietly(format, t);

  double min = pairs[0].first, max = min;
  for (const auto& [f, m] : pairs) {
    min = std::min({min, f, m});
    max = std::max({max, f, m});
  }
  const std::size_t k = classes.size();
  ASSERT_GE(k, 2u);
  const double w = (max - min) / double(k);
  double bound = min;
  for (std::size_t j = 0; j + 1 < k; ++j) {
    EXPECT_EQ(classes[j].first, bound);
    bound += w;
    EXPECT_EQ(classes[j].second, bound);
  }
  EXPECT_EQ(classes[k - 1], std::make_pair(bound, max + w));

  auto walk = [&](double v) {
    for (std::size_t j = 0; j < k; ++j)
      if (classes[j].first <= v && v < classes[j].second) return j;
    ADD_FAILURE() << v << " in no class";
    return k;
  };
  Table expected(k, std::vector<double>(k, 0.0));
  for (const auto& [f, m] : pairs) expected[walk(f)][walk(m)] += 1;
  EXPECT_EQ(t.matings, expected);
}

const char kTwoClassesRefused5[] =
    "\nEven 2 classes leave a class without a female or a male mating value in MakeClasses: the "
    "values cannot be put into classes\n";
const char kTwoClassesRefused4[] =
    "\nEven 2 classes leave a class with fewer than 5 female or 5 male population values in "
    "MakeClasses: the values cannot be put into classes\n";
const char kRangeRefused[] =
    "\nThe range of the trait values is too narrow for their size or too wide to be split into "
    "classes in MakeClasses\n";

// What a conversion gives: the refusal text (empty when it converts), or the
// classes, the format, the rebuilt table and the standard output.
struct Conversion {
  std::string error;
  ClassList classes;
  int format = -1;
  tmatingtable table;
  std::string out;
};

Conversion Convert(int format, tmatingtable t) {
  Conversion c;
  c.out = StdoutOf([&] {
    try {
      c.classes = MakeClasses(format, t);
    } catch (const std::invalid_argument& e) {
      c.error = e.what();
    }
  });
  c.format = format;
  c.table = std::move(t);
  return c;
}

// Naive twin of the conversion, for tables of finite values in format 4 or 5
// whose range is not empty: for every count tried, every value is put into its
// class by a walk in class order (the first class with lower <= v < upper).
Conversion NaiveConvert(int format, const tmatingtable& t) {
  const bool populations = format == 4;
  std::vector<double> mated_females, mated_males;
  for (const auto& row : t.matings) {
    mated_females.push_back(row.at(0));
    mated_males.push_back(row.at(1));
  }
  std::vector<double> all = mated_females;
  all.insert(all.end(), mated_males.begin(), mated_males.end());
  if (populations) {
    all.insert(all.end(), t.premating_females.begin(), t.premating_females.end());
    all.insert(all.end(), t.premating_males.begin(), t.premating_males.end());
  }
  const double min = *std::min_element(all.begin(), all.end());
  const double max = *std::max_element(all.begin(), all.end());

  Conversion c;
  c.format = format;
  c.table = t;
  for (int k = NaiveStartCount(static_cast<long>(t.matings.size()));; --k) {
    const double w = (max - min) / k;
    if (max + w > max) {
      ClassList classes;
      double bound = min;
      for (int j = 0; j + 1 < k; ++j, bound += w) classes.push_back({bound, bound + w});
      classes.push_back({bound, max + w});
      auto walk = [&](double v) {
        for (std::size_t j = 0; j < classes.size(); ++j)
          if (classes[j].first <= v && v < classes[j].second) return j;
        ADD_FAILURE() << v << " lies in no class of " << k;
        return std::size_t{0};
      };
      auto count = [&](const std::vector<double>& values) {
        std::vector<double> n(classes.size(), 0.0);
        for (double v : values) n[walk(v)] += 1;
        return n;
      };
      const std::vector<double> females = count(populations ? t.premating_females : mated_females);
      const std::vector<double> males = count(populations ? t.premating_males : mated_males);
      const double least = populations ? 5 : 1;
      auto enough = [least](const std::vector<double>& n) {
        return std::all_of(n.begin(), n.end(), [least](double x) { return x >= least; });
      };
      if (enough(females) && enough(males)) {
        c.classes = classes;
        c.table.matings.assign(classes.size(), std::vector<double>(classes.size(), 0.0));
        for (std::size_t i = 0; i < mated_females.size(); ++i)
          c.table.matings[walk(mated_females[i])][walk(mated_males[i])] += 1;
        c.table.premating_females = populations ? females : std::vector<double>{};
        c.table.premating_males = populations ? males : std::vector<double>{};
        c.format = populations ? 0 : 1;
        c.out = populations ? "" : "Update data\n";
        return c;
      }
    }
    if (k == 2) {
      c.error =
          max + w > max ? (populations ? kTwoClassesRefused4 : kTwoClassesRefused5) : kRangeRefused;
      return c;
    }
  }
}

// Random trait values over [lo, hi] with many ties, skewed toward lo so that
// the class count often has to come down, with both ends present, some values
// equal to the maximum and some exactly on the accumulated class bounds of
// counts from 2 to `kmax`.
class TraitValues {
 public:
  explicit TraitValues(std::uint64_t seed) : gen_(seed) {
    // Values on a grid of `levels` steps: integers, tenths, or a few units in
    // the last place above 1 (where bounds coincide and wide counts cannot be
    // used).
    switch (Pick(3)) {
      case 0:
        step_ = 1;
        lo_ = -double(Pick(21));
        levels_ = 2 + Pick(119);
        break;
      case 1:
        step_ = 0.1;
        lo_ = Pick(4) == 0 ? -99.0 : double(Pick(10));
        levels_ = 5 + Pick(2000);
        break;
      default:
        step_ = std::nextafter(1.0, 2.0) - 1.0;
        lo_ = 1.0 + double(Pick(2)) * step_;
        levels_ = 1 + Pick(8);
        break;
    }
    hi_ = lo_ + levels_ * step_;
    skew_ = std::vector<double>{1, 2, 4, 8}[Pick(4)];
  }

  std::size_t Pick(std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(gen_);
  }

  std::vector<double> Draw(std::size_t n, int kmax) {
    std::vector<double> v(n);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    for (double& x : v) {
      const auto level = static_cast<long>(std::pow(u(gen_), skew_) * (levels_ + 1));
      x = lo_ + std::min(level, levels_) * step_;
    }
    v[Pick(n)] = lo_;
    for (std::size_t i = 0, ties = Pick(4); i <= ties; ++i) v[Pick(n)] = hi_;
    for (std::size_t i = 0, hits = Pick(n / 4 + 2); i < hits; ++i) {
      const int k = 2 + static_cast<int>(Pick(static_cast<std::size_t>(std::max(kmax - 1, 1))));
      const double w = (hi_ - lo_) / k;
      double bound = lo_ + w;
      for (std::size_t j = Pick(static_cast<std::size_t>(k - 1)); j > 0; --j) bound += w;
      if (lo_ <= bound && bound <= hi_) v[Pick(n)] = bound;
    }
    return v;
  }

 private:
  std::mt19937_64 gen_;
  double lo_ = 0, hi_ = 0, step_ = 1, skew_ = 1;
  long levels_ = 1;
};

TEST(MakeClasses, AgreesWithANaiveTwinOnTiesAndBounds) {
  for (int format : {5, 4}) {
    SCOPED_TRACE(format);
    int below_start = 0, refused = 0, too_narrow = 0, on_bounds = 0;
    for (std::uint64_t seed = 1; seed <= 400; ++seed) {
      SCOPED_TRACE(seed);
      TraitValues values(seed * 7919 + static_cast<std::uint64_t>(format));
      const std::size_t n = 5 + values.Pick(4000);
      const int kmax = ClassStartCount(n);
      const std::vector<double> females = values.Draw(n, kmax), males = values.Draw(n, kmax);
      tmatingtable t;
      for (std::size_t i = 0; i < n; ++i) t.matings.push_back({females[i], males[i]});
      if (format == 4) {
        t.premating_females = values.Draw(10 + values.Pick(3000), kmax);
        t.premating_males = values.Draw(10 + values.Pick(3000), kmax);
      }

      const Conversion fast = Convert(format, t);
      const Conversion naive = NaiveConvert(format, t);
      ASSERT_EQ(fast.error, naive.error);
      ASSERT_EQ(fast.classes, naive.classes);
      EXPECT_EQ(fast.format, naive.format);
      EXPECT_EQ(fast.out, naive.out);
      EXPECT_TRUE(SameTable(fast.table, naive.table));

      refused += naive.error == (format == 4 ? kTwoClassesRefused4 : kTwoClassesRefused5);
      too_narrow += naive.error == kRangeRefused;
      if (!naive.error.empty()) continue;
      below_start += static_cast<int>(naive.classes.size()) < kmax;
      for (std::size_t j = 0; j + 1 < naive.classes.size(); ++j)
        on_bounds +=
            static_cast<int>(std::count(females.begin(), females.end(), naive.classes[j].second));
    }
    // The data reach every outcome, and values on the bounds of accepted classes.
    EXPECT_GT(below_start, 20);
    EXPECT_GT(refused, 5);
    EXPECT_GT(too_narrow, 0);
    EXPECT_GT(on_bounds, 100);
  }
}

TEST(MakeClasses, RefusesWithoutChangingTheTable) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::string no_classes = " in MakeClasses: the values cannot be put into classes\n";
  const std::string range =
      "\nThe range of the trait values is too narrow for their size or too wide to be split into "
      "classes in MakeClasses\n";

  // Five matings and two populations of ten spread over 0..9.
  auto format4 = [] {
    tmatingtable t;
    for (int i = 0; i < 5; ++i) t.matings.push_back({double(i), double(i)});
    for (int i = 0; i < 10; ++i) {
      t.premating_females.push_back(i);
      t.premating_males.push_back(i);
    }
    return t;
  };
  tmatingtable no_females = format4();
  no_females.premating_females.clear();
  tmatingtable no_males = format4();
  no_males.premating_males.clear();
  tmatingtable short_row = format4();
  short_row.matings[2] = {1.0};
  tmatingtable infinite = format4();
  infinite.premating_males[3] = inf;
  tmatingtable few_females = format4();  // only 4 females in the upper of 2 classes
  few_females.premating_females = {0, 0, 0, 0, 0, 0, 9, 9, 9, 9};

  // 50 matings whose female values all lie below every male value: the upper
  // of 2 classes holds no female value.
  std::vector<std::pair<double, double>> apart;
  for (int i = 0; i < 50; ++i) apart.push_back({i / 100.0, 1 + i / 100.0});

  struct Case {
    const char* name;
    int format;
    tmatingtable table;
    std::string message;
  };
  const Case cases[] = {
      {"no matings", 4, tmatingtable{}, "\nNo data in MakeClasses\n"},
      {"no matings before bad format", 7, tmatingtable{}, "\nNo data in MakeClasses\n"},
      {"no female population", 4, no_females, "\nNo female data in MakeClasses\n"},
      {"no male population", 4, no_males, "\nNo male data in MakeClasses\n"},
      {"discrete format", 0, format4(), "\nBad format in MakeClasses\n"},
      {"short row", 4, short_row,
       "\nA mating row does not hold one female and one male value in MakeClasses\n"},
      {"NaN", 5, Format5({{1, 2}, {nan, 3}, {4, 5}, {6, 7}, {8, 9}}),
       "\nA trait value is not a finite number" + no_classes},
      {"infinite", 4, infinite, "\nA trait value is not a finite number" + no_classes},
      {"all equal", 5, Format5({{3, 3}, {3, 3}, {3, 3}, {3, 3}, {3, 3}}),
       "\nAll trait values are equal" + no_classes},
      // Width 2^-53 against a unit in the last place of 2^-51 above 2: max + w is max.
      {"too narrow", 5, Format5({{std::nextafter(2.0, 0.0), 2}, {2, 2}, {2, 2}, {2, 2}, {2, 2}}),
       range},
      {"too wide", 5, Format5({{-1e308, 1e308}, {0, 0}, {0, 0}, {0, 0}, {0, 0}}), range},
      {"format 5 sexes apart", 5, Format5(apart),
       "\nEven 2 classes leave a class without a female or a male mating value" + no_classes},
      {"format 4 few females", 4, few_females,
       "\nEven 2 classes leave a class with fewer than 5 female or 5 male population values" +
           no_classes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tmatingtable t = c.table;
    int format = c.format;
    try {
      MakeClasses(format, t);
      ADD_FAILURE() << "no error";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    EXPECT_EQ(format, c.format);
    EXPECT_TRUE(SameTable(t, c.table));
  }
}

}  // namespace
