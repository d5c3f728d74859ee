// The credit and documentation lines that the console banner and every report
// header print. They name this project only.
#pragma once

inline constexpr const char* kCreditLine = "Kovrin project: analysis of sexual selection and assortative mating";
inline constexpr const char* kWebLine = "Documentation: README.md of the Kovrin project";
