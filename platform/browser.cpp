/*
 * Finds xdg-open on the search path and runs it in a detached grandchild process with its standard
 * streams pointed at /dev/null.
 */
#include "platform/browser.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string_view>

namespace quarn::platform {
namespace {

std::string find_in_path(std::string_view program) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    // With no colon left the rest becomes empty and ends the loop: "/a:/b" yields "/a", then "/b".
    rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
    if (dir.empty()) continue;
    const std::string candidate = std::string(dir) + "/" + std::string(program);
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

}  // namespace

bool open_in_browser(const std::string& url) {
  const std::string program = find_in_path("xdg-open");
  if (program.empty()) return false;
  // Built before the fork: in a threaded process the child may only make async-signal-safe calls,
  // so it must not allocate.
  char* const argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(url.c_str()), nullptr};
  // Double fork: the launcher is adopted by init, so nobody has to wait for the browser.
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    if (::fork() == 0) {
      const int null = ::open("/dev/null", O_RDWR);
      if (null >= 0) {
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
      }
      ::execv(program.c_str(), argv);
      ::_exit(127);
    }
    ::_exit(0);
  }
  // Reaps the intermediate child, which exits right after its own fork, so the wait is short; a
  // signal merely restarts it.
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace quarn::platform
