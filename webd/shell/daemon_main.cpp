#include "webd/shell/daemon_main.hpp"

namespace quarn::webd {

int daemon_main(int, char**) { return 0; }

}  // namespace quarn::webd
