// The user-model phase: the models of the user-model file ("-user") join the
// model set beside the fitted models. Nothing is estimated: each model's given
// propensities are checked against the data table and scored by their
// log-likelihood, and the model counts with the parameter count its user states.
//
// Parameter counts for model selection: after the phase r.npar[m] holds the
// count of the file's model m + 1 as it stands in that model's name
// ("User" + (m + 1) + "-" + count + "P"), or 0 when the model was skipped as
// the random-mating model. Skipped models take no place in the set and every
// user model sits between the built-in models and the saturated model, so in
// a set of T models holding U user models (U = the number of non-zero entries
// of r.npar) the models T - 1 - U to T - 2 are the user models, and the j-th of
// them counts the j-th non-zero entry of r.npar.
#include <iostream>
#include <string>
#include <vector>

#include "Dalvex.h"
#include "celllist.h"
#include "dalvex_modelset.h"
#include "kvx_assert.h"
#include "text.h"
#include "usermodels.h"

void UserModels(DalvexRun& r) {
  if (r.userfile.empty()) return;
  std::vector<std::vector<int>> cells;
  std::vector<std::vector<double>> models_a_estims;
  std::vector<int> uk1, uk2;
  ReadUserModels(r.path, r.userfile, r.nummodels, r.npar, cells, models_a_estims, uk1, uk2);
  KVX_ASSERT(static_cast<int>(r.npar.size()) == r.nummodels);
  KVX_ASSERT(static_cast<int>(uk1.size()) == r.nummodels && uk2.size() == uk1.size());
  KVX_ASSERT(static_cast<int>(models_a_estims.size()) == r.nummodels);

  const int K = r.K;
  for (int m = 0; m < r.nummodels; ++m) {
    const std::string number = NtoS(m + 1);
    if (uk1[m] != r.k1 || uk2[m] != r.k2)
      FatalError(uk1[m] + uk2[m], "Different number data/user-model female " + NtoS(r.k1) + " / " +
                                      NtoS(uk1[m]) + " or male " + NtoS(r.k2) + " / " +
                                      NtoS(uk2[m]) + " types\n");
    std::vector<double>& values = models_a_estims[m];
    KVX_ASSERT(static_cast<int>(values.size()) == K);
    std::vector<double>& parampositions = r.params[kParampositions];
    parampositions.clear();
    std::vector<double> a_est;

    int np = r.npar[m];
    if (np > K)
      FatalError(static_cast<int>(r.modelset.modelnames.size()),
                 "Too many parameters in user model " + number +
                     " > than the number of mating categories " + NtoS(K) + "\n");

    // As many parameters as cells cannot all be free: propensities count only
    // up to a common factor, so the table is scaled to 1 in its last cell and
    // every cell that becomes 1 gives up its parameter.
    if (np == K) {
      const double v = values[K - 1];
      for (double& value : values) {
        value /= v;
        if (value == 1.0) {
          --np;
          --r.npar[m];
        }
      }
    }

    if (np == 0) {
      const std::string warning =
          "User model number " + number + " is already considered as the random mating model M0\n";
      ShowAndLog(kWarningLog, warning);
      continue;
    }

    for (int k = 0; k < K; ++k)
      if (values[k] != 1.0) {
        a_est.push_back(values[k]);
        parampositions.push_back(static_cast<double>(k));
      }
    KVX_ASSERT(a_est.size() == parampositions.size());

    FittedModel model;
    model.name = "User" + number + "-" + NtoS(np) + "P";
    model.description = "User-defined model number " + number + " with " + NtoS(np) + " parameters";
    LikelihoodMultiParam(r.params, a_est, model.logL);
    model.propensities.assign(K, 1.0);
    model.variances.assign(K, 0.0);  // given, not estimated
    model.mask.assign(K, false);
    for (std::size_t t = 0; t < a_est.size(); ++t) {
      const int k = static_cast<int>(parampositions[t]);
      model.propensities[k] = a_est[t];
      model.mask[k] = true;
    }
    model.estimates = std::move(a_est);
    model.npar = np;
    AddModel(r, std::move(model));
  }

  if (r.verbose) std::cout << r.modelset.modelnames.back() << " done\n";
}
