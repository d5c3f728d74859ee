// Definitions of the process-wide state.
#include "process_state.h"

#include <chrono>
#include <limits>

MersenneTwister64 randgen(5489u);
std::uniform_real_distribution<double> uniform(0.0, 1.0);
// The smallest subnormal double, i.e. nextafter(0.0, 1.0). It is a constant
// expression so that qzero is initialised before any dynamic initialisation:
// globals of other files that read it at start-up then see the value, not 0.
static_assert(std::numeric_limits<double>::has_denorm == std::denorm_present);
constinit const double qzero = std::numeric_limits<double>::denorm_min();
// Nanoseconds since the epoch divided by 10^9, truncated toward zero.
std::int64_t seed =
    static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count() /
                              1000000000);
