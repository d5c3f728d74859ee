// Records shared by the model routines, the analysis pipeline and the report
// writers: the model container, the model set, the best-model tracker and the
// entries of the ranked model lists.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// The model container handed to every model routine and likelihood objective:
// nine vectors in the order of the slots below. Cell numbers and parameter
// indices are stored as doubles and truncated where they are used. The driver
// never clears a slot between models.
template <typename T>
using fargs_parammodel_t = std::vector<std::vector<T>>;
using fargs_parammodel = fargs_parammodel_t<double>;

enum ContainerSlot : std::size_t {
  kCellcounts = 0,         // observed matings per cell (after empty cells were filled)
  kP1 = 1,                 // female premating frequencies
  kP2 = 2,                 // male premating frequencies
  kParampositions = 3,     // cells that carry a parameter (class numbers for sexual selection)
  kParamindex = 4,         // parameter index of each such cell, in increasing cell order
  kCompoundpositions = 5,  // cells whose propensity is the product of two parameters
  kCompoundindex = 6,      // two parameter indices per compound cell
  kFixedpropensities = 7,  // propensities of the cells without parameter
  kCurrentparams = 8,      // the current parameter vector (always the last slot)
  kContainerSlots = 9
};

// The fitted models, seven parallel lists in fitting order: a model's position
// is its number ("M0" is 0, the saturated model is last).
struct ModelSet {
  std::vector<std::string> modelnames;
  std::vector<std::string> modeldescription;
  std::vector<double> likelihoods;
  std::vector<std::vector<double>> param_estim;
  std::vector<std::vector<double>> propensities;  // K values per model, 1 where no parameter
  std::vector<std::vector<double>> variances;     // K values per model, 0 where no parameter
  std::vector<std::vector<bool>> mask;            // K flags per model: cell is a parameter
  int totnummodels = 0;                           // set once, after the saturated model
};

// The best model fitted before the saturated model. bestlogL holds the
// log-likelihood truncated toward zero: a later model replaces the best only
// when its log-likelihood is strictly greater than that whole number.
struct BestModel {
  int bestindex = 0;
  int bestnumparams = 0;
  int bestlogL = 0;
};

// One model's standing under one information criterion.
struct weights {
  int index = -1;
  double weight = 0.0;
  double delta = 0.0;
};

// One model in a list ranked by one criterion, with its K propensities
// (row-major) scaled by its reference value (and, in the normalised lists,
// by its mean propensity).
struct estim_m {
  int index = -1;
  double weight = 0.0;
  double delta = 0.0;
  std::vector<double> values;
};
