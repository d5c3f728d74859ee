// Cell-list and double-effect models: MixedMultiParam, MixedMultiParam_n, LikelihoodMultiParam, MixedSBothSexesOneParam, SelSexChoice_MultiParam_n.
#pragma once
