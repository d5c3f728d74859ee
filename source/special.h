// Special functions and significance tests: gammq, gser, gcf, betaiC, betacf, getChiPval, quadratic.
#pragma once
