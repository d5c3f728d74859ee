// Resampling tests of the information statistics: Randomize, RandomizeMatings, writeJDistribution.
#pragma once
