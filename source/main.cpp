/*
 * Hands the command line to dalvex_main and returns its result as the program's exit status.
 */
#include "Dalvex.h"

int main(int argc, char** argv) { return dalvex_main(argc, argv); }
