/*
 * Hands the command line to quillomat_main and returns its exit status.
 */
#include "quillomat.h"

int main(int argc, char** argv) { return quillomat_main(argc, argv); }
