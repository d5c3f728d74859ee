// The compound models of the separated and compound families, one model per
// call. The phases FemaleCompetitionModels and MaleCompetitionModels add them
// among their five models; they are declared here so that their simplex fits
// can also be run and timed alone.
#pragma once

#include "Dalvex.h"

// Whose first class carries the sexual-selection parameter: female class 0
// (row 0, parameter a) or male class 0 (column 0, parameter b).
enum class CompetitionSex { kFemale, kMale };

// Adds the compound two-parameter model ("SfemC-2Pc" or "SmaleC-2Pc"): cell
// (0, 0) has the product of the sexual-selection and the choice parameter, the
// rest of the first class the first, the homotype cells 1 ... H-1 the second.
// Fitted by b_amoeba from inisimplex({1, 1}) on the container r.params (slots 3
// to 8 set here and left so); when the simplex gives up the name gets "_???"
// and the description "_NUMERICAL_OPT_FAILURE". Prints its done line with
// r.verbose. Returns the number of evaluations b_amoeba counted (nfunk).
// REQUIRES: ModelSetup and ModelM0 have run; H >= 2.
int CompoundTwoParamModel(DalvexRun& r, CompetitionSex sex);

// Adds the compound H-parameter model ("SfemC-HPc " or "SmaleC-HPc"): the
// homotype parameters of cells 1 ... H-2 in closed form first
// (SelSexChoice_MultiParam_n), then the two parameters of the first class and
// of the last homotype cell by b_amoeba with those fixed. Marks a simplex
// failure as CompoundTwoParamModel does. Returns nfunk.
// REQUIRES: ModelSetup and ModelM0 have run; k1 >= 3 and k2 >= 3 (KVX_ASSERT).
int CompoundHParamModel(DalvexRun& r, CompetitionSex sex);
