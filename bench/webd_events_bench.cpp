// The daemon's event stream: publish-to-socket latency at 1, 50 and 200 page sockets, the resident
// memory each idle socket adds (both ends live in this process, so the figure includes the client's
// side), and the others' latency while one page stalls. One line per figure; nothing is asserted.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "tests/support/daemon/in_process.hpp"
#include "webd/events/event_stream.hpp"

namespace {

using namespace quarn;
using namespace quarn::webd;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using Clock = std::chrono::steady_clock;

// Each run starts a fresh in-process daemon, connects a set of Page sockets and publishes numbered
// events one at a time. The number travels in the transfer id: run stamps a slot of `sent` before
// publishing, and a page's reader thread parses the number back and subtracts that slot from the
// arrival time. A page then raises its highest number, which run polls before it sends the next
// event. The `sent` vector must therefore outlive the pages that point to it. main prints
// percentiles of the pooled delays, and measures memory with pages that get no events.
constexpr int EVENTS = 400;

// The text after the 6 characters of "VmRSS:" is padding, a number and "kB"; stol skips the
// padding and stops at the unit. Without such a line the result is 0.
long rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

// The searched text is 15 characters long, so the digits start at `at` + 15: "transferId":"e37"
// gives 37. A message without it gives -1.
int seq_of(const std::string& m) {
  const auto at = m.find("\"transferId\":\"e");
  return at == std::string::npos ? -1 : std::atoi(m.c_str() + at + 15);
}

// One page's socket with a reader thread that notes when each numbered event arrived.
class Page {
 public:
  Page(std::uint16_t port, const std::vector<Clock::time_point>* sent, bool stalled = false) : ws_(io_), sent_(sent) {
    auto& s = ws_.next_layer();
    // Opened by hand so that the buffer size below can be set before connecting; a small receive
    // buffer makes unread events back up towards the daemon sooner.
    s.open(asio::ip::tcp::v4());
    if (stalled) s.set_option(asio::socket_base::receive_buffer_size(4096));
    s.connect({asio::ip::make_address("127.0.0.1"), port});
    const std::string host = "127.0.0.1:" + std::to_string(port);
    ws_.set_option(websocket::stream_base::decorator([host](websocket::request_type& r) {
      r.set(beast::http::field::origin, "http://" + host);
      r.set("x-quarn-token", std::string(quarn::testing::IN_PROCESS_TOKEN));
    }));
    ws_.handshake(host, "/api/events");
    // A stalled page completes the handshake but never reads, so its highest number stays -1 and
    // it has no delays to report.
    if (!stalled) reader_ = std::thread([this] { read(); });
  }
  // The shutdown ends the reader's blocking read with an error, which ends its loop. The join must
  // come before the members it uses are destroyed, and the error codes keep a failing shutdown or
  // close from throwing here.
  ~Page() {
    boost::system::error_code ec;
    ws_.next_layer().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    ws_.next_layer().close(ec);
    if (reader_.joinable()) reader_.join();
  }
  int highest() const { return highest_.load(); }
  std::vector<double> latencies_us() {
    std::lock_guard lock(mu_);
    return latencies_;
  }

 private:
  void read() {
    for (;;) {
      beast::flat_buffer b;
      boost::system::error_code ec;
      ws_.read(b, ec);
      if (ec) return;
      // Taken before the message is parsed, so parsing is not counted as delay.
      const auto now = Clock::now();
      const int seq = seq_of(beast::buffers_to_string(b.data()));
      // Also keeps the index into `sent` within its EVENTS slots.
      if (seq < 0 || seq >= EVENTS) continue;
      {
        std::lock_guard lock(mu_);
        latencies_.push_back(std::chrono::duration<double, std::micro>(now - (*sent_)[seq]).count());
      }
      // Stored after the delay is recorded: once run sees number i here, the delay of event i is
      // already in the list.
      highest_.store(seq);
    }
  }
  asio::io_context io_;
  websocket::stream<asio::ip::tcp::socket> ws_;
  const std::vector<Clock::time_point>* sent_;
  std::thread reader_;
  std::mutex mu_;
  std::vector<double> latencies_;
  std::atomic<int> highest_{-1};
};

bool wait_until(const std::function<bool()>& done) {
  const auto give_up = Clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (Clock::now() > give_up) return false;
    std::this_thread::yield();
  }
  return true;
}

// Sorts its own copy and picks by rank: with 4 values and p 0.5 the index is 2, the third
// smallest. The index is capped at the last value, and an empty list gives 0.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// EVENTS events, each once every reading page has the one before; the pages' delays in all.
std::vector<double> run(std::size_t readers, bool one_stalled, std::size_t event_bytes, const std::string& label) {
  quarn::testing::InProcessDaemon daemon;
  std::vector<Clock::time_point> sent(EVENTS);
  std::unique_ptr<Page> stalled;
  if (one_stalled) stalled = std::make_unique<Page>(daemon.port(), &sent, true);
  std::vector<std::unique_ptr<Page>> pages;
  for (std::size_t i = 0; i < readers; ++i) pages.push_back(std::make_unique<Page>(daemon.port(), &sent));
  const std::size_t all = readers + (one_stalled ? 1 : 0);
  // Publishing waits for the receivers to be counted, since pages that are not yet subscribed
  // could miss the first events.
  wait_until([&] { return daemon.state().sessions->events.receiver_count() == all; });
  const std::string filler(event_bytes, 'x');
  for (int i = 0; i < EVENTS; ++i) {
    ProgressEvent e;
    e.transfer_id = "e" + std::to_string(i);
    e.state = "notices";
    e.file_name = filler;
    // Stamped before the broadcast, because a reader may look up this slot before broadcast_event
    // returns.
    sent[i] = Clock::now();
    broadcast_event(daemon.state(), std::move(e));
    // The stalled page is not in `pages`, so it is never waited for.
    if (!wait_until([&] {
          for (auto& p : pages)
            if (p->highest() < i) return false;
          return true;
        })) {
      std::printf("%s: a page fell behind\n", label.c_str());
      break;
    }
  }
  std::vector<double> out;
  for (auto& p : pages) {
    auto l = p->latencies_us();
    out.insert(out.end(), l.begin(), l.end());
  }
  return out;
}

}  // namespace

int main() {
  for (std::size_t n : {1, 50, 200}) {
    const auto l = run(n, false, 64, std::to_string(n) + " sockets");
    std::printf("publish-to-socket latency, %zu socket(s): p50 %.0f us, p99 %.0f us\n", n, percentile(l, 0.5),
                percentile(l, 0.99));
  }
  // Large events fill a stalled page's buffers at once; the same events without it for comparison.
  for (const bool stalled : {false, true}) {
    const auto l = run(50, stalled, 16 * 1024, "50 sockets of 16 KiB events");
    std::printf("publish-to-socket latency, 50 sockets, 16 KiB events%s: p50 %.0f us, p99 %.0f us\n",
                stalled ? ", beside a stalled one" : "", percentile(l, 0.5), percentile(l, 0.99));
  }
  {
    quarn::testing::InProcessDaemon daemon;
    std::vector<Clock::time_point> sent(EVENTS);
    constexpr std::size_t IDLE = 200;
    // One page first, so the server's first-connection costs are not counted per socket.
    auto warm = std::make_unique<Page>(daemon.port(), &sent);
    wait_until([&] { return daemon.state().sessions->events.receiver_count() == 1; });
    // Read only after the warm page is subscribed; the second reading follows once all 201 are, so
    // the difference covers 200 pages. Growth of 8000 KiB would print as 40.0.
    const long before = rss_kib();
    std::vector<std::unique_ptr<Page>> pages;
    for (std::size_t i = 0; i < IDLE; ++i) pages.push_back(std::make_unique<Page>(daemon.port(), &sent));
    wait_until([&] { return daemon.state().sessions->events.receiver_count() == IDLE + 1; });
    const long after = rss_kib();
    std::printf("resident memory per idle socket (both ends, ring of %zu not counted): %.1f KiB\n",
                SessionsState::EVENT_SLOTS, static_cast<double>(after - before) / IDLE);
  }
  return 0;
}
