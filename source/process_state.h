// Process-wide state of the engine, created before the entry point runs.
//
// randgen is the run's one random generator (MT19937-64, default seed 5489,
// giving the outputs of std::mt19937_64), re-seeded once per run before the
// resampling tests. `uniform` (bounds 0 and 1) is the distribution that every
// random value follows: one 64-bit output x, read as x * 2^-64 (a value that
// rounds to 1 becomes the largest double below 1). The resampling does not call
// it: it forms its draws from the raw outputs of randgen (UniformFromBits, and
// CellPicker, which places an output by integer bounds without forming the
// double), and asserts the bounds of `uniform`. The test
// UniformFromBits.EqualsUniformRealDistribution (tests/resampling_test.cpp)
// keeps those draws equal to uniform(randgen), which the naive twins of the
// tests call. qzero is the smallest positive (subnormal) double; seed is the
// clock's time in whole seconds at start-up. minerr is the tolerance of every
// numerical consistency check of the engine.
#pragma once

#include <cstdint>
#include <random>

#include "mersenne_twister.h"

extern MersenneTwister64 randgen;
extern std::uniform_real_distribution<double> uniform;
extern const double qzero;
extern std::int64_t seed;

inline constexpr double minerr = 1e-4;
