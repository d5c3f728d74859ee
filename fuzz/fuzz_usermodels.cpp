// Fuzz target of the user-model reader: feeds any bytes to the stream core of
// ReadUserModels. The reader ends the process through errormsg on a file it
// refuses; here errormsg's fatal hook throws instead, so that a refusal returns
// to the fuzzer. The documented refusals (the fatal errormsg, and the
// std::invalid_argument, std::string and file_open_error that the engine's
// readers throw) are caught; anything else is a fault.
#include <cstddef>
#include <cstdint>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "kvx_assert.h"
#include "matingtable.h"
#include "text.h"
#include "usermodels.h"

namespace {

struct FatalEnd {
  int status;
};

[[noreturn]] void ThrowFatal(int status, const std::string&) { throw FatalEnd{status}; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  errormsg_fatal_hook = ThrowFatal;
  // The reader shows its messages on standard output; a stream without a
  // buffer drops them.
  std::cout.rdbuf(nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  int nummodels = -1;
  std::vector<int> npar, uk1, uk2;
  std::vector<std::vector<int>> cells;
  std::vector<std::vector<double>> estims;
  try {
    ReadUserModels(in, nummodels, npar, cells, estims, uk1, uk2);
  } catch (const FatalEnd& e) {
    KVX_ASSERT(e.status != 0);  // a refused file never ends as a success
    return 0;
  } catch (const file_open_error&) {
    return 0;
  } catch (const std::invalid_argument&) {
    return 0;
  } catch (const std::string&) {
    return 0;
  }
  // An accepted file: every announced model complete and consistent.
  const std::size_t n = static_cast<std::size_t>(nummodels);
  KVX_ASSERT(nummodels >= 1);
  KVX_ASSERT(npar.size() == n && cells.size() == n && estims.size() == n);
  KVX_ASSERT(uk1.size() == n && uk2.size() == n);
  for (std::size_t m = 0; m < n; ++m) {
    KVX_ASSERT(estims[m].size() == static_cast<std::size_t>(uk1[m]) * uk2[m]);
    KVX_ASSERT(cells[m].size() <= estims[m].size());
    for (int c : cells[m]) KVX_ASSERT(c >= 0 && static_cast<std::size_t>(c) < estims[m].size());
    for (double v : estims[m]) KVX_ASSERT(v > 0);
  }
  return 0;
}
