// The phase ReadInput: the mating-data file into the run's mating table.
#include <iostream>

#include "Dalvex.h"
#include "matingtable.h"
#include "text.h"

void ReadInput(DalvexRun& r) {
  trim_left(r.userfile, kBlankChars);
  r.table = tmatingtable{};
  ReadTable(r.path, r.inputfile, r.format, r.table, false);
  if (r.verbose) {
    std::cout << "\nRead mating table:\n\n";
    WriteData(std::cout, r.table);
  }
}
