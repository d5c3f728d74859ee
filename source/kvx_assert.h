// Internal invariants of the engine.
//
// KVX_ASSERT stays active in every build type (it does not depend on NDEBUG):
// a violated invariant prints "file:line: assertion failed: expr" on standard
// error and aborts the process. It guards the engine's own sizing and
// consistency, never anything that a data file or the command line can get wrong.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace kvx_detail {
[[noreturn]] inline void assertion_failed(const char* file, int line, const char* expr) {
  std::fflush(stdout);
  std::fprintf(stderr, "%s:%d: assertion failed: %s\n", file, line, expr);
  std::fflush(stderr);
  std::abort();
}
}  // namespace kvx_detail

#define KVX_ASSERT(expr) \
  ((expr) ? static_cast<void>(0) : ::kvx_detail::assertion_failed(__FILE__, __LINE__, #expr))
