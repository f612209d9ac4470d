#include "cli/shell/entry.hpp"

int main(int argc, char** argv) { return quarn::cli::quarn_main(argc, argv); }
