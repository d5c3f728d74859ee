// Tests of MersenneTwister64 against std::mt19937_64, the reference for every
// output, seeding, discard and comparison.
#include "mersenne_twister.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "process_state.h"

namespace {

// One step of a history applied to both engines: `count` single outputs,
// `count` outputs through ForEach, a discard of `count`, or a seeding.
enum class Op { kCalls, kForEach, kDiscard, kSeed };
struct Step {
  Op op;
  std::uint64_t count;
};

// Applies `steps` to both engines; returns how many outputs differed, the
// outputs that ForEach handed over included.
long long Apply(const std::vector<Step>& steps, MersenneTwister64& own, std::mt19937_64& ref) {
  long long differ = 0;
  for (const Step& s : steps) {
    switch (s.op) {
      case Op::kCalls:
        for (std::uint64_t n = 0; n < s.count; ++n)
          if (own() != ref()) ++differ;
        break;
      case Op::kForEach:
        own.ForEach(s.count, [&](std::uint64_t x) {
          if (x != ref()) ++differ;
        });
        break;
      case Op::kDiscard:
        own.discard(s.count);
        ref.discard(s.count);
        break;
      case Op::kSeed:
        own.seed(s.count);
        ref.seed(s.count);
        break;
    }
  }
  return differ;
}

}  // namespace

TEST(MersenneTwister64, GivesTheOutputsOfTheStandardEngine) {
  struct Case {
    const char* name;
    std::uint64_t seed;
  };
  const Case cases[] = {
      {"default seed", 5489u},
      {"fixed seed of the runs", 77777u},
      {"0", 0u},
      {"1", 1u},
      {"largest", std::numeric_limits<std::uint64_t>::max()},
      {"a clock's seed", 1718000000u},
  };
  {
    SCOPED_TRACE("default construction");
    MersenneTwister64 own;
    std::mt19937_64 ref;
    EXPECT_EQ(Apply({{Op::kCalls, 1000}}, own, ref), 0);
  }
  // A million outputs per seed, from a fresh engine and from one re-seeded in
  // the middle of a block.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MersenneTwister64 own(c.seed);
    std::mt19937_64 ref(c.seed);
    EXPECT_EQ(
        Apply({{Op::kCalls, 1000000}, {Op::kCalls, 77}, {Op::kSeed, c.seed}, {Op::kCalls, 5000}},
              own, ref),
        0);
  }
}

TEST(MersenneTwister64, ForEachAndDiscardStepLikeSingleOutputs) {
  // Counts that end before, on and after a block of 312, from every kind of
  // position; each history ends with outputs that show the state.
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"ForEach of nothing does not refresh", {{Op::kForEach, 0}, {Op::kCalls, 3}}},
      {"ForEach within a block", {{Op::kCalls, 5}, {Op::kForEach, 100}, {Op::kCalls, 400}}},
      {"ForEach to the end of a block", {{Op::kCalls, 12}, {Op::kForEach, 300}, {Op::kCalls, 400}}},
      {"ForEach over several blocks",
       {{Op::kForEach, 1},
        {Op::kForEach, 311},
        {Op::kForEach, 313},
        {Op::kForEach, 100000},
        {Op::kCalls, 400}}},
      {"discard within, to the end of and past blocks",
       {{Op::kDiscard, 0},
        {Op::kCalls, 1},
        {Op::kDiscard, 311},
        {Op::kCalls, 1},
        {Op::kDiscard, 312},
        {Op::kCalls, 1},
        {Op::kDiscard, 313},
        {Op::kCalls, 1},
        {Op::kDiscard, 1000000},
        {Op::kCalls, 400}}},
      {"resampling-sized runs",
       {{Op::kSeed, 77777},
        {Op::kForEach, 5000},
        {Op::kForEach, 5000},
        {Op::kDiscard, 5000},
        {Op::kCalls, 400}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MersenneTwister64 own(4242u);
    std::mt19937_64 ref(4242u);
    EXPECT_EQ(Apply(c.steps, own, ref), 0);
  }
}

TEST(MersenneTwister64, EqualExactlyWhenTheStandardEnginesAreEqual) {
  struct Case {
    const char* name;
    std::vector<Step> a, b;
    bool equal;
  };
  const Case cases[] = {
      {"same seed", {{Op::kSeed, 9}}, {{Op::kSeed, 9}}, true},
      {"different seeds", {{Op::kSeed, 9}}, {{Op::kSeed, 10}}, false},
      {"one output apart", {{Op::kSeed, 9}, {Op::kCalls, 1}}, {{Op::kSeed, 9}}, false},
      {"one output apart in the same block",
       {{Op::kSeed, 9}, {Op::kCalls, 2}},
       {{Op::kSeed, 9}, {Op::kCalls, 1}},
       false},
      {"a whole block drawn and discarded",
       {{Op::kSeed, 9}, {Op::kCalls, 312}},
       {{Op::kSeed, 9}, {Op::kDiscard, 312}},
       true},
      {"the same outputs taken in different ways",
       {{Op::kSeed, 9}, {Op::kCalls, 700}},
       {{Op::kSeed, 9}, {Op::kForEach, 400}, {Op::kDiscard, 300}},
       true},
      {"a fresh seeding against a whole block drawn",
       {{Op::kSeed, 9}},
       {{Op::kSeed, 9}, {Op::kDiscard, 312}},
       false},
      {"re-seeded after draws",
       {{Op::kSeed, 9}, {Op::kCalls, 50}, {Op::kSeed, 3}},
       {{Op::kSeed, 3}},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MersenneTwister64 own_a, own_b;
    std::mt19937_64 ref_a, ref_b;
    EXPECT_EQ(Apply(c.a, own_a, ref_a), 0);
    EXPECT_EQ(Apply(c.b, own_b, ref_b), 0);
    EXPECT_EQ(ref_a == ref_b, c.equal);
    EXPECT_EQ(own_a == own_b, c.equal);
    const MersenneTwister64 copy = own_a;
    EXPECT_TRUE(copy == own_a);
  }
}

TEST(MersenneTwister64, UniformDrawsAreThoseOnTheStandardEngine) {
  // The distribution reads min(), max() and the outputs of the engine.
  std::uniform_real_distribution<double> on_own(0.0, 1.0), on_ref(0.0, 1.0);
  randgen.seed(77777u);
  std::mt19937_64 ref(77777u);
  long long differ = 0;
  for (int n = 0; n < 200000; ++n)
    if (uniform(randgen) != on_ref(ref)) ++differ;
  MersenneTwister64 own(5u);
  ref.seed(5u);
  for (int n = 0; n < 200000; ++n)
    if (on_own(own) != on_ref(ref)) ++differ;
  EXPECT_EQ(differ, 0);
}
