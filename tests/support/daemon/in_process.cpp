/*
 * Makes the shared state, builds the router over it, opens a listening socket and serves it on a
 * thread until the destructor stops the runtime. The socket already listens when the constructor
 * returns, so a client may connect at once. When it can't be opened, no thread starts and the port
 * stays 0.
 */
#include "tests/support/daemon/in_process.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "core/unique_fd.hpp"
#include "webd/http/router.hpp"

namespace quarn::testing {

namespace {

// A listening socket on `address` at a port the kernel picks: {fd, port}, {-1, 0} on failure.
std::pair<int, std::uint16_t> listen_on(const std::string& address) {
  sockaddr_storage a{};
  socklen_t len = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&a);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&a);
  // The text decides the family: "::1" fails to parse as IPv4 and is then tried as IPv6.
  if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    len = sizeof(sockaddr_in);
  } else if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    len = sizeof(sockaddr_in6);
  } else {
    return {-1, 0};
  }
  const int fd = ::socket(a.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {-1, 0};
  const int off = 0;
  // Switched off explicitly, so that "::" takes IPv4 peers whatever the system's default is.
  if (a.ss_family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  // The zeroed address asks for port 0, so the kernel picks one; getsockname then writes the real
  // port back into it.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd, 128) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return {-1, 0};
  }
  const auto port = a.ss_family == AF_INET6 ? ntohs(v6->sin6_port) : ntohs(v4->sin_port);
  return {fd, port};
}

}  // namespace

webd::AppStateSeed InProcessDaemon::default_seed() {
  webd::AppStateSeed seed;
  seed.csrf_token = std::string(IN_PROCESS_CSRF);
  seed.local_token = std::string(IN_PROCESS_TOKEN);
  return seed;
}

InProcessDaemon::InProcessDaemon() : InProcessDaemon(Options{}) {}

InProcessDaemon::InProcessDaemon(Options options)
    : options_(std::move(options)), state_(webd::make_app_state(options_.seed)) {
  // An empty value counts as unset. Both overrides are in place before the router is built and the
  // server thread starts.
  if (auto root = env_value("QUARN_CONFIG_ROOT"); !root || root->empty())
    config_env_.emplace(EnvOverride::Values{{"QUARN_CONFIG_ROOT", config_.path()}});
  // A pick chooses nothing unless the test names a chooser: no real dialog on the runner's display.
  if (auto picker = env_value("QUARN_WEBD_PICKER"); !picker || picker->empty())
    picker_env_.emplace(EnvOverride::Values{{"QUARN_WEBD_PICKER", "/bin/true"}});
  auto router = options_.make_router ? options_.make_router(state_) : webd::build_router(state_);
  auto [fd, port] = listen_on(options_.address);
  if (fd < 0) return;
  port_ = port;
  server_ = std::thread([this, fd = fd, router = std::move(router)] {
    (void)webd::serve(rt_, UniqueFd(fd), router);
  });
}

InProcessDaemon::~InProcessDaemon() {
  // The runtime is stopped first: the join waits for serve() to return.
  rt_.stop();
  if (server_.joinable()) server_.join();
}

DaemonClient InProcessDaemon::client(std::string address) const {
  if (address.empty()) address = options_.address == "::" ? "127.0.0.1" : options_.address;
  return DaemonClient(address, port_, std::string(*state_.local_token), state_.csrf_token);
}

}  // namespace quarn::testing
