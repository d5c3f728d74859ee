// Compound objectives and the bounded downhill simplex: LogLGeneralCompoundMultiParam, LogLGeneralMLEplusCompoundMultiParam, inisimplex, b_amoeba, b_amotry.
#pragma once
