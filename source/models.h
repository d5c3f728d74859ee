// Closed-form models of mutual mating propensity: randM0, satMultinomial, IsolOneParam, IsolMultiParam, Isol2Param, TwoPBias, GeneralBias.
#pragma once
