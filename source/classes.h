// Conversion of continuous trait values into classes of a discrete mating table (MakeClasses).
#pragma once
