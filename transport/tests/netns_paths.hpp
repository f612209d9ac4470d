#pragma once
// Two test-created network namespaces joined by several veth pairs, one path each: pair i carries
// 10.99.(60+i).1 in namespace "a" and 10.99.(60+i).2 in namespace "b", with the connected route of
// its /24. QUIC subflows dial from a to b, one endpoint pair per path, the dialer's socket pinned to
// its veth. Shared by the bonded-connection tests and the bonded benchmark.

#include <net/if.h>

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <fmt/core.h>

#include "tests/support/netns.hpp"
#include "tests/support/thread_sandbox.hpp"
#include "transport/quic_connection.hpp"
#include "transport/quic_endpoint.hpp"
#include "transport/udp_socket.hpp"

namespace quarn::testing {

struct PathSubflows {
  std::vector<std::shared_ptr<QuicEndpoint>> client_eps, server_eps;
  std::vector<std::shared_ptr<QuicConnection>> clients, servers;
  std::vector<std::string> labels;  // the dialer's veth names

  PathSubflows() = default;
  PathSubflows(PathSubflows&&) = default;
  // Tasks still waiting on a connection hold it: closing here ends them before the runtime goes.
  ~PathSubflows() {
    for (const auto& c : clients) c->close(0, {});
    for (const auto& c : servers) c->close(0, {});
  }
};

class NetnsPaths {
 public:
  explicit NetnsPaths(std::size_t paths) {
    a = net.add("ba");
    b = net.add("bb");
    for (std::size_t i = 0; i < paths; ++i) {
      auto [ia, ib] = net.link(a, address_a(i) + "/24", b, address_b(i) + "/24");
      if_a.push_back(ia);
      if_b.push_back(ib);
    }
  }

  static std::string address_a(std::size_t i) { return fmt::format("10.99.{}.1", 60 + i); }
  static std::string address_b(std::size_t i) { return fmt::format("10.99.{}.2", 60 + i); }

  // A UDP socket made inside namespace `ns` (it stays there), bound to `ip`, pinned to `ifname`
  // when given.
  static Result<UdpSocket> socket_in(const std::string& ns, const std::string& ip, const std::string& ifname) {
    return on_sandboxed_thread([&] { return enter_netns(ns); }, [&]() -> Result<UdpSocket> {
      LocalInterface local{std::nullopt, std::nullopt, *SocketAddress::parse(ip, 0)};
      if (!ifname.empty()) {
        local.index = if_nametoindex(ifname.c_str());
        local.label = ifname;
      }
      return bind_udp_on_interface(local);
    });
  }

  // One subflow per path; gives what connected (fewer subflows than paths when one failed).
  boost::asio::awaitable<PathSubflows> connect(boost::asio::any_io_executor ex,
                                               std::shared_ptr<const QuicServerConfig> server_cfg,
                                               std::shared_ptr<const QuicClientConfig> client_cfg) const {
    PathSubflows s;
    for (std::size_t i = 0; i < if_a.size(); ++i) {
      auto server_sock = socket_in(b, address_b(i), "");
      auto client_sock = socket_in(a, address_a(i), if_a[i]);
      if (!server_sock || !client_sock) co_return s;
      auto server_ep = prepare_udp_socket(ex, std::move(*server_sock), server_cfg);
      auto client_ep = prepare_udp_socket(ex, std::move(*client_sock));
      if (!server_ep || !client_ep) co_return s;
      const SocketAddress to = (*server_ep)->local_address();
      auto client = co_await (*client_ep)->connect(to, client_cfg);
      auto server = co_await (*server_ep)->accept();
      if (!client || !server) co_return s;
      s.client_eps.push_back(*client_ep);
      s.server_eps.push_back(*server_ep);
      s.clients.push_back(*client);
      s.servers.push_back(*server);
      s.labels.push_back(if_a[i]);
    }
    co_return s;
  }

  // A veth's counter (tx_bytes, rx_bytes, ...) as its namespace sees it; 0 when unreadable.
  std::uint64_t counter(const std::string& ns, const std::string& ifname, const std::string& name) const {
    const auto r = net.exec(ns, {"cat", fmt::format("/sys/class/net/{}/statistics/{}", ifname, name)});
    if (r.exit_code != 0) return 0;
    return std::strtoull(r.output.c_str(), nullptr, 10);
  }

  NetNamespaces net;
  std::string a, b;
  std::vector<std::string> if_a, if_b;
};

}  // namespace quarn::testing
