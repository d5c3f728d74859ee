// Report writers: header, discrete and quantitative tests, accumulation line, models explained, best fit, multi-model.
#pragma once
