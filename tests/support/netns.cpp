#include "tests/support/netns.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include <fmt/core.h>

namespace quarn::testing {
namespace {
std::atomic<int> g_instance{0};

// Whether a namespace or an interface of the host already carries this prefix. A test process that
// was killed leaves its namespaces and interfaces behind, and a later process given the same pid
// would otherwise meet them ("File exists").
bool prefix_in_use(const std::string& prefix) {
  namespace fs = std::filesystem;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/run/netns", ec))
    if (entry.path().filename().string().starts_with(prefix)) return true;
  for (const auto& entry : fs::directory_iterator("/sys/class/net", ec))
    if (entry.path().filename().string().find(prefix) != std::string::npos) return true;
  return false;
}

std::string fresh_prefix() {
  for (;;) {
    std::string prefix = fmt::format("q{}x{}", getpid() % 100000, g_instance++);
    if (!prefix_in_use(prefix)) return prefix;
  }
}
}  // namespace

NetNamespaces::NetNamespaces() : prefix_(fresh_prefix()) {}

NetNamespaces::~NetNamespaces() {
  for (const auto& n : names_) run_command({"ip", "netns", "del", n});
}

std::string NetNamespaces::unavailable_reason() {
  if (!running_as_root()) return "network namespaces need root";
  if (!have_program("ip")) return "iproute2 is not installed: run scripts/setup";
  return {};
}

std::string NetNamespaces::add(const std::string& short_name) {
  const auto name = prefix_ + short_name;
  run_command({"ip", "netns", "add", name});
  names_.push_back(name);
  run_command({"ip", "-n", name, "link", "set", "lo", "up"});
  return name;
}

std::pair<std::string, std::string> NetNamespaces::link(const std::string& ns_a, const std::string& addr_a,
                                                        const std::string& ns_b, const std::string& addr_b) {
  const int n = links_++;
  const auto if_a = fmt::format("va{}", n);
  const auto if_b = fmt::format("vb{}", n);
  run_command({"ip", "link", "add", if_a, "netns", ns_a, "type", "veth", "peer", "name", if_b, "netns", ns_b});
  run_command({"ip", "-n", ns_a, "addr", "add", addr_a, "dev", if_a});
  run_command({"ip", "-n", ns_b, "addr", "add", addr_b, "dev", if_b});
  run_command({"ip", "-n", ns_a, "link", "set", if_a, "up"});
  run_command({"ip", "-n", ns_b, "link", "set", if_b, "up"});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (const auto& [ns, dev] : {std::pair{ns_a, if_a}, std::pair{ns_b, if_b}}) {
    while (run_command({"ip", "-n", ns, "-o", "link", "show", "dev", dev}).output.find("state UP") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return {if_a, if_b};
}

CommandResult NetNamespaces::exec(const std::string& ns, const std::vector<std::string>& argv,
                                  std::chrono::milliseconds timeout) const {
  std::vector<std::string> full = {"ip", "netns", "exec", ns};
  full.insert(full.end(), argv.begin(), argv.end());
  return run_command(full, {}, timeout);
}

}  // namespace quarn::testing
