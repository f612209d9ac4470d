#pragma once

namespace quarn::webd {

// The daemon's whole life: arguments, start-up, serving until stopped. Returns the exit status.
int daemon_main(int argc, char** argv);

}  // namespace quarn::webd
