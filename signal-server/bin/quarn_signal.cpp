// quarn_signal: the hub server program.
#include "signal-server/main.hpp"

int main(int argc, char** argv) { return quarn::hub::hub_program(argc, argv); }
