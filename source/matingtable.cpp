// The mating-data file reader and the printer of the mating table.
//
// The reader is a small state machine over the file's lines: a "##" line is a
// comment, any other "#" line announces the next line as a data line, and the
// first still-missing item (format, sizes, male list, female list, first row)
// decides what a data line means. The further rows of a table follow the
// announced first row directly. Rows are stored as they arrive, so memory never
// depends on a size that the file announces but does not hold.
#include "matingtable.h"

#include <algorithm>
#include <cstddef>
#include <fstream>
#include <iostream>
#include <istream>
#include <ostream>
#include <string>
#include <vector>

#include "text.h"

namespace {

// Suffixes of the format-4 row messages. Each names a part of the file: the
// rows where both population columns run (of equal length, with fewer males,
// with fewer females), the rows where only the longer population column runs,
// and the others (row 0, the sample rows). Format4Suffix picks one.
const char* const kSampleRow = " bad number of columns under format 4\n";
const char* const kEqualPopulationsRow =
    " bad number of columns for population data under format 4\n";
const char* const kFewerMalesRow =
    " bad number of columns for population female and males data under format 4\n";
const char* const kFewerFemalesRow =
    " bad number of columns for population females and males data under format 4\n";
const char* const kFemalesBeyondMalesRow =
    " bad number of columns in last female column for population female data under format 4\n";
const char* const kMalesBeyondFemalesRow =
    " bad number of columns in last male column for population male data under format 4\n";

// A blank line of a file saved with Windows line ends holds a lone carriage return.
bool IsEmptyLine(const std::string& line) { return line.empty() || line == "\r"; }

bool IsKnownFormat(int format) { return (format >= 0 && format <= 5) || format == 15; }

[[noreturn]] void Fail(const std::string& message) { throw std::invalid_argument(message); }

std::vector<double> ToDoubles(const std::vector<std::string>& words) {
  std::vector<double> values;
  values.reserve(words.size());
  for (const std::string& w : words) values.push_back(prefix_double(w));
  return values;
}

bool HasCount(const std::vector<std::string>& words, int count) {
  return count >= 0 && words.size() == static_cast<std::size_t>(count);
}

// The refusal of row r of a discrete table that does not hold one count per
// male class. Format 1 uses the texts of format 0, format 15 those of format 2.
std::string BadRowMessage(int format, int r, std::size_t count) {
  const std::string row = NtoS(r);
  switch (format) {
    case 0:
      return r == 0 ? "\nRow 0 bad male table dimension\n"
                    : "\nRow " + row + " bad male table dimension under format 0\n";
    case 1:
      return "\nRow " + row + " bad male table dimension under format 0\n";
    case 2:
    case 15:
      return r == 0 ? "\nRow 0 bad male table dimension under format 2\n"
                    : "\nRow " + row + " bad male table dimension " + NtoS(count) +
                          " under format 2\n";
    default:  // format 3
      return r == 0 ? "\nRow 0 bad male table dimension under format 3\n"
                    : "\nRow" + row + " bad male table dimension  under format 3\n";
  }
}

class TableReader {
 public:
  TableReader(std::istream& in, std::ostream& echo, int& format, tmatingtable& table,
              bool sample_in_pop)
      : in_(in), echo_(echo), format_(format), table_(table), sample_in_pop_(sample_in_pop) {}

  void Run() {
    table_ = tmatingtable{};
    format_ = -1;
    std::string line;
    while (NextLine(line)) {
      if (IsEmptyLine(line)) continue;
      if (line.find("##") != std::string::npos) continue;  // comment
      if (line.find('#') == std::string::npos) continue;   // not announced: ignored
      std::string data;
      if (!NextLine(data)) break;
      if (IsEmptyLine(data)) continue;
      DataLine(data);
    }
    Finish();
  }

 private:
  enum class Stage { kFormat, kSizes, kMalePremating, kFemalePremating, kFirstRow, kComplete };

  bool NextLine(std::string& line) {
    if (!std::getline(in_, line)) return false;
    ++line_number_;
    return true;
  }

  std::string FormatText() const { return NtoS(format_); }

  // Rows in the table that the size line announced.
  int TotalRows() const {
    if (format_ == 4) return std::max({Nf_, Nm_, n_});
    if (format_ == 5) return n_;
    return k1_;
  }

  void DataLine(const std::string& line) {
    const std::vector<std::string> words = get_words(line);
    if (stage_ == Stage::kFormat) {
      if (words.size() != 1) Fail("bad format");
      format_ = prefix_int(words[0]);
      echo_ << "\nThe file format is " << format_ << "\n" << '\n';
      if (format_ >= 0) stage_ = Stage::kSizes;  // a negative number: read the next one again
      return;
    }
    if (!IsKnownFormat(format_)) Fail("\nUnknown format\n");
    switch (stage_) {
      case Stage::kSizes:
        SizeLine(line, words);
        break;
      case Stage::kMalePremating:
        males_ = PrematingCounts(line, words, k2_, "male");
        stage_ = Stage::kFemalePremating;
        break;
      case Stage::kFemalePremating:
        females_ = PrematingCounts(line, words, k1_, "female");
        stage_ = Stage::kFirstRow;
        break;
      case Stage::kFirstRow:
        FirstRowAndBlock(line, words);
        break;
      case Stage::kComplete:
        Fail("\nA data line is announced at line " + NtoS(line_number_) +
             " after the complete table: a file holds one table only\n");
      case Stage::kFormat:
        break;
    }
  }

  void SizeLine(const std::string& line, const std::vector<std::string>& words) {
    switch (format_) {
      case 0:
      case 1: {
        if (words.size() != 1) Fail(format_ == 0 ? "bad numtypes" : "\nBad numtypes\n");
        const int k = prefix_int(words[0]);
        if (k < 1)
          Fail("\nThe number of classes must be at least 1, not " + NtoS(k) + ", under format " +
               FormatText() + "\n");
        k1_ = k2_ = k;
        if (format_ == 0)
          echo_ << "\nThe number of categories for each sex is " << k << '\n';
        else
          echo_ << "\nThe number of female and males categories is " << k << '\n';
        stage_ = format_ == 0 ? Stage::kMalePremating : Stage::kFirstRow;
        break;
      }
      case 2:
      case 3:
      case 15: {
        if (words.size() != 2) Fail("\nBad numtypes\n");
        const int females = prefix_int(words[0]);
        const int males = prefix_int(words[1]);
        if (females < 1 || males < 1)
          Fail("\nThe numbers of female and male classes must be at least 1, not " + NtoS(females) +
               " and " + NtoS(males) + ", under format " + FormatText() + "\n");
        k1_ = females;
        k2_ = males;
        if (format_ == 3) {
          stage_ = Stage::kFirstRow;
        } else {
          echo_ << line << '\n';
          stage_ = Stage::kMalePremating;
        }
        break;
      }
      case 4: {
        if (words.size() != 3) Fail("\nBad format 4: Invalid sample and population sizes\n");
        const int Nf = prefix_int(words[0]);
        const int Nm = prefix_int(words[1]);
        const int n = prefix_int(words[2]);
        if (sample_in_pop_ && (n > Nf || n > Nm))
          Fail("\nBad format 4: Sample size cannot be greater than the population size\n");
        if (n <= 4) Fail("\nBad format 4: Sample size cannot be lower than 5\n");
        if (Nf < 1 || Nm < 1)
          Fail("\nBad format 4: Population sizes must be at least 1, not Nf = " + NtoS(Nf) +
               " and Nm = " + NtoS(Nm) + "\n");
        Nf_ = Nf;
        Nm_ = Nm;
        n_ = n;
        echo_ << line << '\n';
        stage_ = Stage::kFirstRow;
        break;
      }
      case 5: {
        if (words.size() != 1) Fail("\nBad format 5: Invalid sample size\n");
        const int n = prefix_int(words[0]);
        echo_ << "Samplesize is " << n << '\n';
        if (n <= 4) Fail("\nBad format 5: Sample size cannot be lower than 5\n");
        n_ = n;
        stage_ = Stage::kFirstRow;
        break;
      }
    }
  }

  // A premating line (formats 0, 2 and 15 only): one positive count per class
  // of the sex, `sex` being "male" or "female".
  std::vector<double> PrematingCounts(const std::string& line,
                                      const std::vector<std::string>& words, int classes,
                                      const std::string& sex) {
    if (!HasCount(words, classes))
      Fail("\nBad " + sex + " premating dimension" + (format_ == 0 ? "" : " under format 2") +
           "\n");
    std::vector<double> counts = ToDoubles(words);
    for (double v : counts)
      if (v <= 0) Fail("\nNull " + sex + " premating number\n");
    if (format_ != 0) echo_ << line << '\n';
    return counts;
  }

  // Row 0 is the announced line; rows 1 onwards follow it directly.
  void FirstRowAndBlock(const std::string& line, const std::vector<std::string>& words) {
    switch (format_) {
      case 0:
      case 1:
      case 2:
      case 3:
      case 15: {
        auto row = [this](int r, const std::vector<std::string>& w) {
          if (!HasCount(w, k2_)) Fail(BadRowMessage(format_, r, w.size()));
          table_.matings.push_back(ToDoubles(w));
        };
        row(0, words);
        // Formats 2 and 15 echo every line of the table, format 0 none; formats
        // 1 and 3 echo the rows that follow the first.
        if (format_ == 2 || format_ == 15) echo_ << line << '\n';
        ReadBlock(format_ != 0, row);
        break;
      }
      case 4:
        Format4Row(0, words);
        echo_ << line << '\n';
        ReadBlock(true, [this](int r, const std::vector<std::string>& w) { Format4Row(r, w); });
        break;
      case 5:
        Format5Row(words);
        echo_ << line << '\n';
        ReadBlock(true, [this](int, const std::vector<std::string>& w) { Format5Row(w); });
        break;
    }
    stage_ = Stage::kComplete;
  }

  // Reads rows 1 to TotalRows()-1, one per non-empty line, with no comment or
  // announcement handling. With `echo_block` every line read is echoed,
  // empty ones included, before its checks.
  template <typename RowFn>
  void ReadBlock(bool echo_block, RowFn row) {
    const int total = TotalRows();
    std::string line;
    int r = 1;
    while (r < total) {
      if (!NextLine(line)) FailIncompleteTable(r);
      if (echo_block) echo_ << line << '\n';
      if (IsEmptyLine(line)) continue;
      row(r, get_words(line));
      ++r;
    }
  }

  [[noreturn]] void FailIncompleteTable(int row) const {
    Fail("\nIncomplete table: the file ends before row " + NtoS(row) + " of the " +
         NtoS(TotalRows()) + " rows announced under format " + FormatText() + "\n");
  }

  // Row r holds F (r < Nf), M (r < Nm), then Tf and Tm (r < n), and nothing else.
  void Format4Row(int r, const std::vector<std::string>& words) {
    const int expected = (r < Nf_ ? 1 : 0) + (r < Nm_ ? 1 : 0) + (r < n_ ? 2 : 0);
    if (!HasCount(words, expected)) Fail("\nData Columns=" + NtoS(words.size()) + Format4Suffix(r));
    std::size_t w = 0;
    if (r < Nf_) table_.premating_females.push_back(prefix_double(words[w++]));
    if (r < Nm_) table_.premating_males.push_back(prefix_double(words[w++]));
    if (r < n_) table_.matings.push_back({prefix_double(words[w]), prefix_double(words[w + 1])});
  }

  // The suffix of a format-4 row message: it names the part of the file that
  // row r lies in, which depends on how the sample size n compares with the
  // population sizes (small: n <= min; medium: min < n <= max; large: n > max).
  const char* Format4Suffix(int r) const {
    if (r == 0) return kSampleRow;
    const bool small = sample_in_pop_ || n_ <= std::min(Nf_, Nm_);
    const bool large = !small && n_ > std::max(Nf_, Nm_);
    if (small) {
      if (r < n_) return kSampleRow;
      if (Nm_ < Nf_) return r < Nm_ ? kFewerMalesRow : kFemalesBeyondMalesRow;
      if (Nm_ == Nf_) return kEqualPopulationsRow;
      return r < Nf_ ? kFewerFemalesRow : kMalesBeyondFemalesRow;
    }
    if (!large) {  // medium: Nm and Nf differ
      if (Nm_ < Nf_)
        return r < Nm_ ? kFewerMalesRow : (r < n_ ? kSampleRow : kFemalesBeyondMalesRow);
      return r < Nf_ ? kFewerFemalesRow : (r < n_ ? kSampleRow : kMalesBeyondFemalesRow);
    }
    if (Nm_ < Nf_)
      return r < Nm_ ? kFewerMalesRow : (r < Nf_ ? kFemalesBeyondMalesRow : kSampleRow);
    if (Nm_ == Nf_) return r < Nf_ ? kEqualPopulationsRow : kSampleRow;
    return r < Nf_ ? kFewerFemalesRow : (r < Nm_ ? kMalesBeyondFemalesRow : kSampleRow);
  }

  void Format5Row(const std::vector<std::string>& words) {
    if (words.size() != 2)
      Fail("\nData Columns=" + NtoS(words.size()) + " bad number of columns under format 5\n");
    table_.matings.push_back(ToDoubles(words));
  }

  // At the end of the file the table must be complete.
  void Finish() {
    const std::string ends = "\nIncomplete file: the file ends before the ";
    if (format_ < 0) Fail(ends + "format line\n");
    if (!IsKnownFormat(format_)) Fail("\nUnknown format\n");
    switch (stage_) {
      case Stage::kSizes:
        Fail(ends + "size line under format " + FormatText() + "\n");
      case Stage::kMalePremating:
        Fail(ends + "male premating line under format " + FormatText() + "\n");
      case Stage::kFemalePremating:
        Fail(ends + "female premating line under format " + FormatText() + "\n");
      case Stage::kFirstRow:
        FailIncompleteTable(0);
      case Stage::kFormat:
      case Stage::kComplete:
        break;
    }
    if (format_ != 4 && format_ != 5) {
      table_.premating_females = std::move(females_);
      table_.premating_males = std::move(males_);
    }
  }

  std::istream& in_;
  std::ostream& echo_;
  int& format_;
  tmatingtable& table_;
  const bool sample_in_pop_;

  Stage stage_ = Stage::kFormat;
  long line_number_ = 0;
  int k1_ = -1;  // female classes
  int k2_ = -1;  // male classes
  int Nf_ = 0;   // format 4: female population size
  int Nm_ = 0;   // format 4: male population size
  int n_ = 0;    // formats 4 and 5: sample size
  std::vector<double> females_;
  std::vector<double> males_;
};

}  // namespace

void ReadTableStream(std::istream& in, std::ostream& echo, int& format, tmatingtable& table,
                     bool sample_in_pop) {
  TableReader(in, echo, format, table, sample_in_pop).Run();
}

void ReadTable(const std::string& path, std::string& inputfile, int& format, tmatingtable& table,
               bool sample_in_pop) {
  table = tmatingtable{};
  std::string opened = path + inputfile;
  const bool folder = IsFolder(opened);
  std::ifstream in;
  if (!folder) in.open(opened);
  if (!in.is_open() && inputfile == "Kovrin.txt") {
    const std::string fallback = path + "Kovrin.csv";
    if (!IsFolder(fallback)) in.open(fallback);
    if (in.is_open()) {
      inputfile = "Kovrin.csv";
      opened = fallback;
    }
  }
  if (!in.is_open()) {
    std::cerr << CouldNotOpenText(inputfile, folder) << std::endl;
    throw file_open_error();
  }
  std::cout << "\nReading file " << opened << '\n';
  ReadTableStream(in, std::cout, format, table, sample_in_pop);
  std::cout.flush();
}

namespace {

void WriteValues(std::ostream& out, const std::vector<double>& values) {
  for (double v : values) out << v << '\t';
  out << '\n';
}

}  // namespace

void WriteData(std::ostream& out, const tmatingtable& table) {
  if (!table.premating_males.empty()) {
    out << "\nPremating males\n";
    WriteValues(out, table.premating_males);
    out << "\nPremating females\n";
    WriteValues(out, table.premating_females);
  }
  out << "\nMatings (rows are females, columns are males)\n";
  for (const std::vector<double>& row : table.matings) WriteValues(out, row);
  out.flush();
}

void WriteData(std::ostream& out, const tmatingtable& table,
               const std::vector<std::pair<double, double>>& classes) {
  out << "\nConverted continuous data to the following classes:\n";
  for (const auto& [lower, upper] : classes) out << "[" << lower << "-" << upper << ")\n";
  WriteData(out, table);
}
