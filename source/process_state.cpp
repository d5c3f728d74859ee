// Definitions of the process-wide state.
#include "process_state.h"

#include <chrono>
#include <cmath>

std::mt19937_64 randgen(5489u);
std::uniform_real_distribution<double> uniform(0.0, 1.0);
const double qzero = std::nextafter(0.0, 1.0);
// Nanoseconds since the epoch divided by 10^9, truncated toward zero.
std::int64_t seed = static_cast<std::int64_t>(
    std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::system_clock::now().time_since_epoch())
        .count() /
    1000000000);
