// Reader of the user-model file (ReadUserModels).
//
// A user-model file gives, for each model of the user's own, a propensity value
// for every mating cell; the engine scores these tables against the data beside
// its built-in models. Lines with "#" are comments; the first data line holds
// the number of models; each model is a header "k1 k2 [parameter count]"
// followed by k1 rows of k2 positive values.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

// Largest number of models, and of female or male classes of one model, that a
// user-model file may announce.
inline constexpr int kMaxUserModels = 10000;
inline constexpr int kMaxUserClasses = 10000;

// Reads the user models from `in`. Every output is emptied first. Per announced
// model m: npar[m] is the number of distinct values other than 1 in its table,
// or the parameter count of its header when that is not 0; cells[m] the
// row-major cell numbers (row * k2 + column) of the values other than 1, in
// reading order; models_a_estims[m] all k1 * k2 values, row-major. uk1 and uk2
// get k1 and k2 of each header line.
// A value of 0 or less ends the process through errormsg with the value
// truncated toward zero as status (0 becomes 1, as for every fatal errormsg;
// values below the int range give the most negative int, which also becomes 1),
// after "Negative parameter <v> in user model <m + 1>" on standard output and
// in "Dalvex_ERROR.log". A file that breaks the layout (first line of one word,
// a model count from 1 to kMaxUserModels, headers of two or three words with
// class counts from 1 to kMaxUserClasses and no negative parameter count, rows
// of exactly k2 values, exactly the announced number of complete models) ends
// the process the same way with status 1 and a message that says what is wrong.
void ReadUserModels(std::istream& in, int& nummodels, std::vector<int>& npar,
                    std::vector<std::vector<int>>& cells,
                    std::vector<std::vector<double>>& models_a_estims, std::vector<int>& uk1,
                    std::vector<int>& uk2);

// Opens path + userfile (joined as they stand), writes "\nReading file " and
// that name on standard output and reads it as above. A file that cannot be
// opened, or is a folder, throws the std::string "Could not open file: " +
// path + userfile (followed by ": it is a folder" for a folder).
void ReadUserModels(const std::string& path, const std::string& userfile, int& nummodels,
                    std::vector<int>& npar, std::vector<std::vector<int>>& cells,
                    std::vector<std::vector<double>>& models_a_estims, std::vector<int>& uk1,
                    std::vector<int>& uk2);
