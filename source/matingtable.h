// The mating table and its only source, the mating-data file reader.
//
// tmatingtable holds exactly three lists. Discrete data: `matings` has k1 rows
// (female classes) of k2 counts (male classes); the premating lists hold one
// count per male and per female class (formats 0, 2, 15) or are empty
// (formats 1, 3). Continuous data: one row {female value, male value} per
// mating; the premating lists hold the population's trait values (format 4)
// or are empty (format 5).
#pragma once

#include <iosfwd>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

// A data file that could not be opened. The reader has already written its
// message on standard error, so the text is empty: the entry point adds nothing
// and ends the run with status 1.
struct file_open_error : std::invalid_argument {
  file_open_error() : std::invalid_argument("") {}
};

struct tmatingtable {
  std::vector<std::vector<double>> matings;
  std::vector<double> premating_males;
  std::vector<double> premating_females;
};

// Whether a discrete table of this format has premating lists (format 15 is
// read as format 2); the other formats leave them empty.
inline bool HasPrematingCounts(int format) { return format == 0 || format == 2 || format == 15; }

// Reads path + inputfile into `table` and sets `format` to the file's format
// number. When "Kovrin.txt" cannot be opened or is a folder, "Kovrin.csv" is
// tried and `inputfile` becomes "Kovrin.csv". Bad content throws
// std::invalid_argument with the whole message; a file that cannot be opened
// writes "Could not open file: " + inputfile on standard error (followed by
// ": it is a folder" for a folder) and throws file_open_error.
//
// A file whose table is incomplete at its end (no format line, a missing size
// or premating line, fewer rows than announced), an announced line after the
// complete table, class counts below 1 (formats 0 to 3) and population sizes
// below 1 (format 4) are refused the same way. No size is allocated ahead of
// the rows that the file really holds.
void ReadTable(const std::string& path, std::string& inputfile, int& format, tmatingtable& table,
               bool sample_in_pop);

// The reader's core on an open stream: empties `table`, sets `format` to -1,
// reads the whole stream into `table` and `format` and writes the reader's
// console echoes on `echo`. Throws std::invalid_argument with the whole
// message on bad content, exactly as ReadTable does (ReadTable adds only the
// opening of the file, its fallback name and the "Reading file" line).
void ReadTableStream(std::istream& in, std::ostream& echo, int& format, tmatingtable& table,
                     bool sample_in_pop);

// Prints the table on `out` (premating lists when present, then the matings).
void WriteData(std::ostream& out, const tmatingtable& table);
// Prints the class list, then the table as above.
void WriteData(std::ostream& out, const tmatingtable& table,
               const std::vector<std::pair<double, double>>& classes);
