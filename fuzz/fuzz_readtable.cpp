// Fuzz target of the mating-data reader: feeds any bytes to ReadTableStream, in
// both settings of sample_in_pop. A refusal is a std::invalid_argument with its
// message; anything else (a crash, a sanitizer report, an assertion, another
// exception, a hang) is a fault.
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <streambuf>
#include <string>

#include "kvx_assert.h"
#include "matingtable.h"

namespace {

// Swallows the reader's console echoes.
class NullBuffer : public std::streambuf {
 protected:
  int overflow(int ch) override { return ch; }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

void ReadOnce(const std::string& text, bool sample_in_pop) {
  static NullBuffer null_buffer;
  std::ostream echo(&null_buffer);
  std::istringstream in(text);
  int format = -2;
  tmatingtable table;
  try {
    ReadTableStream(in, echo, format, table, sample_in_pop);
  } catch (const std::invalid_argument& e) {
    // A refusal must say why (file_open_error, the only empty one, comes from
    // opening a file, which the stream core never does).
    KVX_ASSERT(std::string(e.what()).size() > 0);
    return;
  }
  // An accepted table has the shape of its format.
  KVX_ASSERT(format == 0 || format == 1 || format == 2 || format == 3 || format == 4 ||
             format == 5 || format == 15);
  KVX_ASSERT(!table.matings.empty());
  const std::size_t k2 = table.matings.front().size();
  KVX_ASSERT(k2 > 0);
  for (const auto& row : table.matings) KVX_ASSERT(row.size() == k2);
  if (HasPrematingCounts(format)) {
    KVX_ASSERT(table.premating_males.size() == k2);
    KVX_ASSERT(table.premating_females.size() == table.matings.size());
  }
  if (format == 1 || format == 3 || format == 5) {
    KVX_ASSERT(table.premating_males.empty() && table.premating_females.empty());
  }
  if (format == 0 || format == 1) KVX_ASSERT(table.matings.size() == k2);
  if (format == 4 || format == 5) KVX_ASSERT(k2 == 2 && table.matings.size() >= 5);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  ReadOnce(text, false);
  ReadOnce(text, true);
  return 0;
}
