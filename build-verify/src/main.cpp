/*
 * Process entry: passes the arguments to run and returns its exit status.
 */
#include "kavro/build_verify/program.hpp"

int main(int argc, char** argv) { return kavro::build_verify::run(argc, argv); }
