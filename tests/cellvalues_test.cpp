// The model set's cell values: held compact or dense, they must read back the
// very doubles they were given, and a transform must give every cell what the
// same function gives its dense value.
#include "cellvalues.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace {

std::uint64_t Bits(double x) {
  std::uint64_t b;
  std::memcpy(&b, &x, sizeof b);
  return b;
}

// Cell by cell, bit for bit (a NaN, -0.0 and +0.0 are told apart).
void ExpectSameBits(const CellValues& got, const std::vector<double>& want) {
  ASSERT_EQ(got.size(), want.size());
  int differ = 0;
  for (std::size_t c = 0; c < want.size(); ++c)
    if (Bits(got[c]) != Bits(want[c]) && ++differ <= 5)
      ADD_FAILURE() << "cell " << c << ": got " << got[c] << ", want " << want[c];
  EXPECT_EQ(differ, 0);
}

}  // namespace

// A mask reads back every flag, counts them, and lists the flagged cells
// ascending, for sizes around the word boundaries.
TEST(CellFlags, ReadsEveryFlagAndListsTheFlaggedCells) {
  std::mt19937_64 gen(3);
  for (const std::size_t K : {0u, 1u, 63u, 64u, 65u, 128u, 2500u}) {
    for (const double share : {0.0, 0.3, 1.0}) {
      SCOPED_TRACE(testing::Message() << K << " cells, share " << share);
      std::vector<bool> flags(K);
      std::vector<std::size_t> flagged;
      for (std::size_t c = 0; c < K; ++c) {
        flags[c] = std::uniform_real_distribution<double>(0, 1)(gen) < share;
        if (flags[c]) flagged.push_back(c);
      }
      const CellFlags mask(flags);
      ASSERT_EQ(mask.size(), K);
      EXPECT_EQ(mask.count(), flagged.size());
      for (std::size_t c = 0; c < K; ++c) ASSERT_EQ(mask[c], flags[c]) << c;
      std::vector<std::size_t> listed;
      mask.ForEachFlagged([&](std::size_t c) { listed.push_back(c); });
      EXPECT_EQ(listed, flagged);
      EXPECT_EQ(mask.Dense(), flags);
      EXPECT_TRUE(mask == flags);
      const CellFlags copy = mask;  // copies share the words and read the same
      EXPECT_EQ(copy.Dense(), flags);
    }
  }
  EXPECT_EQ(CellFlags().size(), 0u);
}

// Compact exactly when every unflagged cell has the first one's bits; each
// layout reads back what it was given, cell by cell and in one pass, across word boundaries and
// with the values that compare equal without being the same (signed zeros) or compare unequal while
// being the same (NaN).
TEST(CellValues, CompactOnlyWhenTheUnflaggedCellsShareOneValue) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    std::size_t K;
    double common;  // the value of the unflagged cells
    double odd;     // put at one unflagged cell when not equal to common
    bool compact;
  };
  const Case cases[] = {
      {"one cell", 1, 1.0, 1.0, true},          {"a word less one", 63, 1.0, 1.0, true},
      {"one word", 64, 0.0, 0.0, true},         {"a word and one", 65, 1.0, 1.0, true},
      {"many words", 2500, 1.0, 1.0, true},     {"not a number shared", 130, nan, nan, true},
      {"infinity shared", 130, inf, inf, true}, {"signed zeros", 130, 0.0, -0.0, false},
      {"another value", 130, 1.0, 1.5, false},
  };
  std::mt19937_64 gen(7);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const double share : {0.0, 0.1, 0.5, 0.97}) {
      std::vector<double> values(c.K, c.common);
      std::vector<bool> flags(c.K, false);
      for (std::size_t k = 0; k < c.K; ++k)
        if (std::uniform_real_distribution<double>(0, 1)(gen) < share) {
          flags[k] = true;
          values[k] = std::uniform_real_distribution<double>(-5, 5)(gen);
        }
      flags[0] = false;  // at least one unflagged cell
      values[0] = c.common;
      if (c.K > 1) {
        flags[c.K - 1] = false;
        values[c.K - 1] = c.odd;
      }
      const CellValues v = CellValues::Compact(values, flags);
      EXPECT_EQ(v.compact(), c.compact);
      ExpectSameBits(v, values);
      ExpectSameBits(CellValues(v.Dense()), values);
      std::vector<double> visited;
      v.ForEach([&](double x) { visited.push_back(x); });
      ExpectSameBits(CellValues(visited), values);
    }
  }
}

TEST(CellValues, EveryCellFlaggedOrNoneStaysReadable) {
  const std::vector<double> values = {2.0, 3.0, 4.0, 1.0};
  ExpectSameBits(CellValues::Compact(values, std::vector<bool>(4, true)), values);
  const CellValues none = CellValues::Compact({1.0, 1.0, 1.0}, std::vector<bool>(3, false));
  EXPECT_TRUE(none.compact());
  ExpectSameBits(none, {1.0, 1.0, 1.0});
  EXPECT_TRUE(CellValues::Compact({}, std::vector<bool>{}).empty());
}

// The transforms of the multi-model inference (division by the reference
// value and its square, multiplication by the squared mean, which turns a
// variance of 0 into NaN when the mean is infinite) give the doubles of the
// same transform cell by cell.
TEST(CellValues, TransformGivesEachCellWhatItsDenseValueGets) {
  const double inf = std::numeric_limits<double>::infinity();
  std::mt19937_64 gen(11);
  for (const double by : {3.0, 0.7, inf, 0.0}) {
    SCOPED_TRACE(by);
    std::vector<double> values(200, 0.0);
    std::vector<bool> flags(200, false);
    for (std::size_t k = 0; k < values.size(); k += 1 + gen() % 5) {
      flags[k] = true;
      values[k] = std::uniform_real_distribution<double>(0, 2)(gen);
    }
    CellValues v = CellValues::Compact(values, flags);
    ASSERT_TRUE(v.compact());
    const auto f = [by](double x) { return x * (by * by); };
    v.Transform(f);
    for (double& x : values) x = f(x);
    ExpectSameBits(v, values);
    const auto g = [by](double x) { return x / by; };
    v.Transform(g);
    for (double& x : values) x = g(x);
    ExpectSameBits(v, values);
  }
}

TEST(CellValues, EqualityComparesTheValuesWhateverTheLayout) {
  const CellValues compact =
      CellValues::Compact({1.0, 2.0, 1.0}, std::vector<bool>{false, true, false});
  EXPECT_TRUE(compact == (std::vector<double>{1.0, 2.0, 1.0}));
  EXPECT_TRUE(compact == CellValues({1.0, 2.0, 1.0}));
  EXPECT_FALSE(compact == (std::vector<double>{1.0, 2.0}));
  EXPECT_FALSE(compact == (std::vector<double>{1.0, 2.5, 1.0}));
}
