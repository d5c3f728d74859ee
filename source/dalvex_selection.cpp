// Model selection: the overdispersion factor v from the best and the saturated
// model, the information criteria AICc, KICc and BIC of every model on the
// deviance divided by v, the best model of each criterion, and the normalised
// model weights with the three rankings lA, lK and lB.
//
// A criterion whose small-sample formula is undefined for a model (AICc when
// n <= k + 1, KICc when n <= k + 2, any value that is not a finite number) is
// stored as +infinity: the model gets delta +infinity and weight 0 under that
// criterion, so nothing that is not a number reaches the other weights, the
// averages or the reports.
#include <algorithm>
#include <climits>
#include <cmath>
#include <iostream>
#include <limits>
#include <string>
#include <vector>

#include "Dalvex.h"
#include "kvx_assert.h"
#include "text.h"

namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();

// The parameter count that a user model carries in its name, "User" + its
// number + "-" + the count + "P"; -1 for every other name.
int UserModelParamCount(const std::string& name) {
  if (name.rfind("User", 0) != 0 || name.size() < 2 || name.back() != 'P') return -1;
  const std::size_t dash = name.rfind('-');
  if (dash == std::string::npos || dash + 2 > name.size() - 1) return -1;
  int count = 0;
  for (std::size_t i = dash + 1; i + 1 < name.size(); ++i) {
    if (name[i] < '0' || name[i] > '9') return -1;
    if (count > (INT_MAX - 9) / 10) return -1;
    count = count * 10 + (name[i] - '0');
  }
  return count;
}

// The number of parameters of model s without the overdispersion parameter:
// none for "M0", K - 1 for the saturated model (the last), the stated count
// for a user model, the number of estimates for every other model.
int BaseParamCount(const DalvexRun& r, int s) {
  const ModelSet& ms = r.modelset;
  if (s == 0) return 0;
  if (s == ms.totnummodels - 1) return r.K - 1;
  const int user = UserModelParamCount(ms.modelnames[s]);
  if (user >= 0) return user;
  return static_cast<int>(ms.param_estim[s].size());
}

// The criterion value as stored: +infinity where it is not a finite number.
double Defined(double value) { return std::isfinite(value) ? value : kInfinity; }

// The first model with the strictly lowest value; model 0 when no value is
// finite. The search starts from +infinity, so that criteria of very large
// samples (values above any fixed start) still find their lowest model.
int LowestModel(const std::vector<double>& values) {
  int best = 0;
  double bestvalue = kInfinity;
  for (int s = 0; s < static_cast<int>(values.size()); ++s)
    if (values[s] < bestvalue) {
      best = s;
      bestvalue = values[s];
    }
  return best;
}

// Steps of ModelWeights for one criterion: the records in model order, the
// stable ranking by descending weight and the normalisation.
std::vector<weights> RankedWeights(const std::vector<double>& values, int best) {
  const int T = static_cast<int>(values.size());
  const double bestvalue = values[best];  // +infinity when no value is finite
  std::vector<weights> list(T);
  double sum = 0.0;
  for (int s = 0; s < T; ++s) {
    weights& w = list[s];
    w.index = s;
    if (std::isfinite(bestvalue)) {
      w.delta = values[s] - bestvalue;  // +infinity for an undefined value
      w.weight = std::exp(-0.5 * w.delta);
    } else {
      // No model has a defined value: the criterion cannot rank the models,
      // and model 0, the random-mating model, takes all the weight.
      w.delta = s == best ? 0.0 : kInfinity;
      w.weight = s == best ? 1.0 : 0.0;
    }
    sum += w.weight;
  }
  std::stable_sort(list.begin(), list.end(),
                   [](const weights& a, const weights& b) { return a.weight > b.weight; });
  KVX_ASSERT(list.front().index == best);
  for (weights& w : list) w.weight /= sum;  // sum >= 1: the best model's own weight is 1
  return list;
}

}  // namespace

void OverdispersionEstimate(DalvexRun& r) {
  const ModelSet& ms = r.modelset;
  const int T = ms.totnummodels;
  if (T <= 0) return;
  KVX_ASSERT(static_cast<int>(ms.likelihoods.size()) == T);
  KVX_ASSERT(static_cast<int>(ms.propensities.size()) == T);
  KVX_ASSERT(r.bestModel.bestindex >= 0 && r.bestModel.bestindex < T);

  r.m2logL.assign(T, 0.0);
  for (int s = 0; s < T; ++s) r.m2logL[s] = -2.0 * ms.likelihoods[s];

  const int free = r.K - 1 - r.bestModel.bestnumparams;
  const int d = free > 0 ? free : 1;
  r.v = (r.m2logL[r.bestModel.bestindex] - r.m2logL[T - 1]) / d;
  if (r.v <= 1.25) {
    r.v = 1.0;
    r.odparam = 0;
    return;
  }
  r.odparam = 1;  // also when v is not a number
  if (!(r.v <= 5.0)) {
    const std::string message =
        "\nPoor model structure as indicated by the high estimated overdispersion " + NtoS(r.v) +
        "\n";
    std::cout << message;  // no line end added, no flush
    AppendToLog(kOdWarningLog, message);
  }
}

void InformationCriteria(DalvexRun& r) {
  const int T = r.modelset.totnummodels;
  if (T <= 0) return;
  KVX_ASSERT(static_cast<int>(r.m2logL.size()) == T);
  const double n = std::trunc(r.samplesize);
  r.AICc.assign(T, 0.0);
  r.KICc.assign(T, 0.0);
  r.BIC.assign(T, 0.0);
  for (int s = 0; s < T; ++s) {
    const double k = r.odparam + BaseParamCount(r, s);
    const double D = r.m2logL[s] / r.v;
    r.AICc[s] = n - k - 1 > 0 ? Defined(D + 2 * k + 2 * k * (k + 1) / (n - k - 1)) : kInfinity;
    r.KICc[s] = n - k - 2 > 0 ? Defined(D + n * std::log(n / (n - k)) +
                                        n * ((n - k) * (2 * k + 3) - 2) / ((n - k) * (n - k - 2)))
                              : kInfinity;
    r.BIC[s] = Defined(D + k * std::log(n));
  }
  r.bestAindx = LowestModel(r.AICc);
  r.bestKindx = LowestModel(r.KICc);
  r.bestBindx = LowestModel(r.BIC);
}

void ModelWeights(DalvexRun& r) {
  const int T = r.modelset.totnummodels;
  if (T <= 0) return;
  KVX_ASSERT(static_cast<int>(r.AICc.size()) == T);
  KVX_ASSERT(static_cast<int>(r.KICc.size()) == T);
  KVX_ASSERT(static_cast<int>(r.BIC.size()) == T);
  r.lA = RankedWeights(r.AICc, r.bestAindx);
  r.lK = RankedWeights(r.KICc, r.bestKindx);
  r.lB = RankedWeights(r.BIC, r.bestBindx);
}
