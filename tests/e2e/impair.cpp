/*
 * Impairs the traffic between two linked network namespaces: nftables rules drop packets, and a
 * helper process fed by a packet queue delays or flips datagrams. Each kind of nft rule has a
 * table of its own, so one can be listed or deleted without touching the others. Methods that
 * apply something return an empty string on success and otherwise the reason; as they stop at the
 * first failing side, the other may already be changed. Counts are read back from text, with -1
 * for no count.
 */
#include "tests/e2e/impair.hpp"
#include "tests/support/build_paths.hpp"

#include <signal.h>

#include <cstdlib>
#include <thread>

#include <fmt/core.h>

namespace quarn::e2e {

using quarn::testing::have_program;
using quarn::testing::NetNamespaces;

std::string NamespacePair::unavailable_reason() {
  if (auto why = NetNamespaces::unavailable_reason(); !why.empty()) return why;
  for (const char* p : {"nft", "iptables"})
    if (!have_program(p)) return fmt::format("{} is not installed", p);
  return {};
}

NamespacePair::NamespacePair(int subnet) {
  sender_ns_ = net_.add("fs");
  receiver_ns_ = net_.add("fr");
  sender_ip_ = fmt::format("10.99.{}.1", subnet);
  receiver_ip_ = fmt::format("10.99.{}.2", subnet);
  std::tie(sender_if_, receiver_if_) = net_.link(sender_ns_, sender_ip_ + "/24", receiver_ns_, receiver_ip_ + "/24");
}

// The body runs before the members are destroyed, so the helper ends while its namespace still
// exists.
NamespacePair::~NamespacePair() { stop_packet_helper(); }

// Each side drops on arrival, so both directions suffer loss. Call it once per pair: a second call
// appends another rule, and dropped_udp reads only the first counter of each side.
std::string NamespacePair::drop_udp(int percent) {
  const std::pair<const std::string*, const std::string*> sides[] = {{&sender_ns_, &sender_if_},
                                                                     {&receiver_ns_, &receiver_if_}};
  for (const auto& [ns, ifname] : sides) {
    // nft takes a share below 100 only: all of them is a plain drop.
    const std::string share = percent >= 100 ? "" : fmt::format("numgen random mod 100 < {} ", percent);
    // The counter follows the random match and so counts only dropped packets. With 30, the draw
    // of 0 to 99 matches on 0 to 29.
    const auto rules = fmt::format(
        "add table inet quarn_loss; add chain inet quarn_loss in {{ type filter hook input priority 0; }}; "
        "add rule inet quarn_loss in iifname \"{}\" meta l4proto udp {}counter drop",
        *ifname, share);
    const auto r = net_.exec(*ns, {"nft", rules});
    if (r.exit_code != 0) return r.output;
  }
  return {};
}

long long NamespacePair::dropped_udp() const {
  long long sum = 0;
  for (const std::string* ns : {&sender_ns_, &receiver_ns_}) {
    const auto r = net_.exec(*ns, {"nft", "list", "table", "inet", "quarn_loss"});
    const auto at = r.output.find("counter packets ");
    if (r.exit_code != 0 || at == std::string::npos) return -1;
    // 16 is the length of the searched text; "counter packets 12 bytes 3400" yields 12, as parsing
    // stops at the space.
    sum += std::strtoll(r.output.c_str() + at + 16, nullptr, 10);
  }
  return sum;
}

std::string NamespacePair::block_udp_port(std::uint16_t port) {
  // The port is the receiver's: its arrivals are matched by destination, the replies reaching the
  // sender by source.
  const std::pair<const std::string*, const char*> sides[] = {{&sender_ns_, "sport"}, {&receiver_ns_, "dport"}};
  for (const auto& [ns, dir] : sides) {
    // Priority -10 runs ahead of the loss chain at 0, so a blocked datagram is never counted as
    // lost too.
    const auto rules = fmt::format(
        "add table inet quarn_block; add chain inet quarn_block in {{ type filter hook input priority -10; }}; "
        "add rule inet quarn_block in udp {} {} counter drop",
        dir, port);
    const auto r = net_.exec(*ns, {"nft", rules});
    if (r.exit_code != 0) return r.output;
  }
  return {};
}

std::string NamespacePair::silence_tcp_but(const std::vector<std::uint16_t>& open_ports) {
  std::string ports;
  for (const std::uint16_t port : open_ports) ports += (ports.empty() ? "" : ", ") + std::to_string(port);
  // A packet is dropped only if neither of its ports is open, so both directions of an open
  // connection pass. A plain drop sends no reset, so a connection attempt hangs instead of being
  // refused.
  const auto rules = fmt::format(
      "add table inet quarn_tcp_silence; "
      "add chain inet quarn_tcp_silence in {{ type filter hook input priority -10; }}; "
      "add rule inet quarn_tcp_silence in iifname != \"lo\" tcp sport != {{ {0} }} tcp dport != {{ {0} }} counter drop",
      ports);
  for (const std::string* ns : {&sender_ns_, &receiver_ns_}) {
    const auto r = net_.exec(*ns, {"nft", rules});
    if (r.exit_code != 0) return r.output;
  }
  return {};
}

// The counters go with the table, so read blocked_udp first; afterwards it returns -1.
std::string NamespacePair::unblock_udp_port() {
  for (const std::string* ns : {&sender_ns_, &receiver_ns_}) {
    const auto r = net_.exec(*ns, {"nft", "delete", "table", "inet", "quarn_block"});
    if (r.exit_code != 0) return r.output;
  }
  return {};
}

long long NamespacePair::blocked_udp() const {
  long long sum = 0;
  for (const std::string* ns : {&sender_ns_, &receiver_ns_}) {
    const auto r = net_.exec(*ns, {"nft", "list", "table", "inet", "quarn_block"});
    const auto at = r.output.find("counter packets ");
    if (r.exit_code != 0 || at == std::string::npos) return -1;
    sum += std::strtoll(r.output.c_str() + at + 16, nullptr, 10);
  }
  return sum;
}

std::string NamespacePair::start_packet_helper(std::chrono::microseconds delay, unsigned flip_every) {
#ifndef QUARN_HAS_NFQ_DELAY
  (void)delay;
  (void)flip_every;
  return "nfq_delay was not built (libnetfilter_queue missing)";
#else
  // The nf_tables flavour of iptables: nft's own queue statement needs a module this kernel lacks.
  const auto r = net_.exec(receiver_ns_, {"iptables", "-t", "mangle", "-A", "PREROUTING", "-i", receiver_if_, "-p",
                                          "udp", "-j", "NFQUEUE", "--queue-num", "0", "--queue-bypass"});
  if (r.exit_code != 0) return r.output;
  std::vector<std::string> argv = {quarn::testing::program_path("nfq_delay")};
  if (flip_every > 0) argv.insert(argv.end(), {"-f", std::to_string(flip_every)});
  // The 0 must match --queue-num above; the delay is passed in microseconds.
  argv.insert(argv.end(), {"0", std::to_string(delay.count())});
  helper_.emplace(std::move(argv), std::map<std::string, std::string>{}, receiver_ns_);
  // The queue is bound once its first line is out; until then --queue-bypass lets packets pass.
  if (!helper_->wait_for_err("nfq_delay: queue", 10s)) return "nfq_delay did not start: " + helper_->err();
  return {};
#endif
}

// Does nothing when no helper is held, so repeated calls are fine. The iptables rule stays, and
// --queue-bypass lets packets through once nobody listens.
std::string NamespacePair::stop_packet_helper() {
  if (!helper_) return {};
  helper_->kill(SIGTERM);
  helper_->wait(10s);
  // Copied out before reset destroys the process object.
  std::string err = helper_->err();
  helper_.reset();
  return err;
}

long long flipped_datagrams(const std::string& helper_err) {
  const std::string mark = "nfq_delay: flipped ";
  // The last report counts if there are several.
  const auto at = helper_err.rfind(mark);
  if (at == std::string::npos) return -1;
  return std::strtoll(helper_err.c_str() + at + mark.size(), nullptr, 10);
}

}  // namespace quarn::e2e
