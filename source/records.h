// Records shared by the model routines, the analysis pipeline and the report
// writers: the model container, the model set, the best-model tracker and the
// entries of the ranked model lists.
#pragma once

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <ostream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "cellvalues.h"
#include "kvx_assert.h"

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

// Writes the description of item `item` of a family's models to the end of
// `out`. One writer serves many models, each its own item, and it may keep
// state between calls (the double-effect family's keeps the cell list of the
// last item it wrote, so that items asked for in order cost one step each).
using DescriptionWriter = std::function<void(std::size_t item, std::string& out)>;

// A model's description: its text, or an item of a writer that writes the
// text when it is asked for. A family that describes thousands of models with a
// K-cell pattern each (the double-effect family on a large table) hands
// deferred descriptions, so that those texts are written into the report one
// at a time instead of all being held in memory.
class ModelDescription {
 public:
  ModelDescription() = default;
  // The text itself (implicit, so that a text is accepted as a description).
  ModelDescription(std::string text) : text_(std::move(text)) {}
  ModelDescription(const char* text) : text_(text) {}

  // REQUIRES (KVX_ASSERT): a writer that holds a target.
  static ModelDescription Deferred(std::shared_ptr<DescriptionWriter> writer, std::size_t item) {
    KVX_ASSERT(writer != nullptr && *writer);
    ModelDescription d;
    d.writer_ = std::move(writer);
    d.item_ = item;
    return d;
  }

  bool deferred() const { return writer_ != nullptr; }

  std::string text() const {
    if (!writer_) return text_;
    std::string text;
    (*writer_)(item_, text);
    return text;
  }

  // Writes the text to `out` as `out << text()` does; a deferred text is
  // written into `scratch` first, a buffer the caller reuses.
  void WriteTo(std::ostream& out, std::string& scratch) const {
    if (!writer_) {
      out << text_;
      return;
    }
    scratch.clear();
    (*writer_)(item_, scratch);
    out << scratch;
  }

  // Appends to the text. REQUIRES (KVX_ASSERT): not deferred.
  ModelDescription& operator+=(const std::string& more) {
    KVX_ASSERT(!writer_);
    text_ += more;
    return *this;
  }

  friend bool operator==(const ModelDescription& a, const std::string& b) { return a.text() == b; }
  friend std::ostream& operator<<(std::ostream& out, const ModelDescription& d) {
    return out << d.text();
  }

 private:
  std::string text_;
  std::shared_ptr<DescriptionWriter> writer_;  // deferred only, shared by the family's models
  std::size_t item_ = 0;
};

// The fitted models, seven parallel lists in fitting order: a model's position
// is its number ("M0" is 0, the saturated model is last).
struct ModelSet {
  std::vector<std::string> modelnames;
  std::vector<ModelDescription> modeldescription;
  std::vector<double> likelihoods;
  std::vector<std::vector<double>> param_estim;
  std::vector<CellValues> propensities;  // K values per model, 1 where no parameter
  std::vector<CellValues> variances;     // K values per model, 0 where no parameter
  // K flags per model: cell is a parameter. A model's compact propensities and
  // variances hold this very mask (CellFlags copies share their words).
  std::vector<CellFlags> mask;
  int totnummodels = 0;  // set once, after the saturated model
  // Set by RankedModelLists, whose records read the propensities in place:
  // adding a model could move them, so AddModel then fails a KVX_ASSERT.
  bool frozen = false;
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

// The K values of a model in a ranked list, row-major: either values of the
// record's own, or a model's values read in place, optionally each divided by
// a constant (its mean propensity) as it is read, which gives the very doubles
// that dividing a copy would hold. The records of one model in the lists of
// every criterion thus need no copy of its values. A copy of a record that
// reads in place holds its own copy of the values read, so that copies never
// depend on the values they came from; a move keeps reading in place.
class ModelValues {
 public:
  class const_iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = double;
    using difference_type = std::ptrdiff_t;
    using pointer = const double*;
    using reference = double;

    const_iterator(const ModelValues* values, std::size_t c) : values_(values), c_(c) {}
    double operator*() const { return (*values_)[c_]; }
    const_iterator& operator++() {
      ++c_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++c_;
      return before;
    }
    bool operator==(const const_iterator& other) const { return c_ == other.c_; }

   private:
    const ModelValues* values_;
    std::size_t c_;
  };
  using iterator = const_iterator;
  using value_type = double;

  ModelValues() = default;
  // Values of the record's own (implicit, so that a record reads
  // {index, weight, delta, values}).
  ModelValues(std::vector<double> values) : own_(std::move(values)) {}
  ModelValues(std::initializer_list<double> values) : own_(values) {}

  // `values` read in place; REQUIRES: they outlive the record (and its moves)
  // unchanged. The lists of RankedModelLists read the model set this way; the
  // set is frozen then, and AddModel asserts that it is not.
  static ModelValues InPlace(const CellValues& values) {
    ModelValues v;
    v.in_place_ = &values;
    return v;
  }
  // `values` read in place, each divided by `divisor`; the same REQUIRES.
  static ModelValues InPlaceDivided(const CellValues& values, double divisor) {
    ModelValues v = InPlace(values);
    v.divisor_ = divisor;
    v.divided_ = true;
    return v;
  }

  ModelValues(const ModelValues& other) : own_(other.ToVector()) {}
  ModelValues& operator=(const ModelValues& other) {
    if (this != &other) *this = ModelValues(other.ToVector());
    return *this;
  }
  ModelValues(ModelValues&&) noexcept = default;
  ModelValues& operator=(ModelValues&&) noexcept = default;

  std::size_t size() const { return in_place_ ? in_place_->size() : own_.size(); }
  bool empty() const { return size() == 0; }
  // REQUIRES: c < size().
  double operator[](std::size_t c) const {
    if (!in_place_) return own_[c];
    const double x = (*in_place_)[c];
    return divided_ ? x / divisor_ : x;
  }
  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, size()); }
  std::vector<double> ToVector() const {
    if (!in_place_) return own_;
    return std::vector<double>(begin(), end());
  }

  friend bool operator==(const ModelValues& a, const std::vector<double>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t c = 0; c < b.size(); ++c)
      if (!(a[c] == b[c])) return false;
    return true;
  }
  friend bool operator==(const ModelValues& a, const ModelValues& b) { return a == b.ToVector(); }

 private:
  std::vector<double> own_;
  const CellValues* in_place_ = nullptr;
  double divisor_ = 1.0;
  bool divided_ = false;
};

// One model in a list ranked by one criterion, with its K propensities
// (row-major) scaled by its reference value (and, in the normalised lists,
// by its mean propensity).
struct estim_m {
  int index = -1;
  double weight = 0.0;
  double delta = 0.0;
  ModelValues values;
};
// Growing a list moves its records, so that they keep reading in place.
static_assert(std::is_nothrow_move_constructible_v<estim_m>);
