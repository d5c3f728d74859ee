// The credit and documentation lines that the console banner and every report
// header print. They name this project only.
#pragma once

inline constexpr const char* kCreditLine =
    "Kovrin project: analysis of sexual selection and assortative mating";
inline constexpr const char* kWebLine = "Documentation: README.md of the Kovrin project";
// Where the model types are explained in full; quoted in the "TYPES OF MODELS"
// line of the models-explained report.
inline constexpr const char* kModelTypesReference = "the README.md of the Kovrin project";
