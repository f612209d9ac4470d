#include "core/open_file_limit.hpp"

#include <sys/resource.h>

namespace quarn {

void raise_open_file_limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &lim);  // a refusal leaves the limit as it was
}

}  // namespace quarn
