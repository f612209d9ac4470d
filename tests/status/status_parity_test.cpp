// One hosting's recorded events, folded by the window (its session status) and by the page (the
// job's board, then the daemon's "hosting" record): at every step both show the same connection,
// code, route, paths' rates, progress, reason for a failed wait and receivers served; and a
// one-to-many hosting's samples, where both show the same row for each receiver.
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/jobs/job_snapshot.hpp"
#include "gui/transfer/status_fold.hpp"
#include "webd/transfer/fanout_runner.hpp"
#include "webd/transfer/host_runner.hpp"

namespace quarn {
namespace {

using Counts = std::array<std::uint64_t, 4>;  // done bytes, total bytes, done chunks, total chunks

// What a front end shows of the hosting at one moment.
struct Shown {
  bool connected = false;
  std::string sas;
  std::string route;  // "ice", "relay", "https" or "https-relay"; empty while not connected
  std::vector<std::pair<std::string, double>> links;
  std::optional<Counts> progress;  // while a receiver takes files
  std::string reason;              // why the last wait for a receiver failed, while it is shown
  std::uint64_t served = 0;        // receivers that got every file they selected
  friend bool operator==(const Shown&, const Shown&) = default;
};

std::ostream& operator<<(std::ostream& out, const Shown& s) {
  out << "{connected " << s.connected << ", sas '" << s.sas << "', route '" << s.route << "', links [";
  for (const auto& [name, rate] : s.links) out << name << " " << rate << "; ";
  out << "], progress ";
  if (s.progress) out << (*s.progress)[0] << "/" << (*s.progress)[1] << " " << (*s.progress)[2] << "/" << (*s.progress)[3];
  else out << "none";
  return out << ", reason '" << s.reason << "', served " << s.served << "}";
}

// The window: what the status line and the connection cell draw of the record.
Shown window_shows(const gui::SessionStatus& s) {
  Shown out;
  out.served = s.completed_transfers;
  if (s.state == gui::SESSION_CONNECTING) {
    const std::string lead = "reconnecting… (";
    if (s.status_text.starts_with(lead)) out.reason = s.status_text.substr(lead.size(), s.status_text.size() - lead.size() - 1);
  }
  if (s.state != gui::SESSION_CONNECTED) return out;
  out.connected = true;
  out.sas = s.sas;
  out.route = s.transport == 2 ? (s.relayed ? "https-relay" : "https") : (s.relayed ? "relay" : "ice");
  for (const gui::LinkRate& l : s.links) out.links.emplace_back(l.name, l.rate);
  if (s.counts.total_bytes > 0)
    out.progress = Counts{s.counts.done_bytes, s.counts.total_bytes, s.counts.done_chunks, s.counts.total_chunks};
  return out;
}

// The page: what it draws of the daemon's record, and the session's delivered count.
Shown page_shows(const webd::ProgressEvent& e, const jobs::JobSnapshot& s) {
  Shown out;
  out.served = s.peers_served;
  if (e.reconnecting) out.reason = e.reason;
  if (e.sas.empty()) return out;
  out.connected = true;
  out.sas = e.sas;
  out.route = e.path;
  for (const webd::LinkRate& l : e.links) out.links.emplace_back(l.name, l.bytes_per_sec);
  if (e.total_chunks > 0)
    out.progress = Counts{static_cast<std::uint64_t>(e.transfer_bytes), static_cast<std::uint64_t>(e.total_bytes),
                          static_cast<std::uint64_t>(e.done_chunks), static_cast<std::uint64_t>(e.total_chunks)};
  return out;
}

jobs::Progress sample(Counts c, double rate, std::vector<jobs::LinkRate> links) {
  jobs::Progress p;
  p.done_bytes = c[0];
  p.total_bytes = c[1];
  p.done_chunks = c[2];
  p.total_chunks = c[3];
  p.bytes_per_sec = rate;
  p.file = "a.bin";
  p.links = std::move(links);
  return p;
}

TEST(StatusParity, TheWindowAndThePageShowTheSameHostingAtEveryStep) {
  constexpr std::uint64_t MB = 1 << 20;
  const jobs::RouteReached direct{jobs::RouteTransport::Quic, false, false, false, "48151623", "direct (host)"};
  const jobs::RouteReached relayed{jobs::RouteTransport::Https, true, true, true, "27182818", "https relay"};
  struct Step {
    jobs::JobEvent event;
    Shown shown;
  };
  const std::vector<Step> steps = {
      {jobs::Connecting{1}, {}},
      {direct, {true, "48151623", "ice"}},
      // Connected, nothing selected yet: an idle sample with the paths.
      {sample({0, 0, 0, 0}, 0, {{"eth0", 0}}), {true, "48151623", "ice", {{"eth0", 0}}}},
      {sample({MB, 4 * MB, 1, 4}, 2e6, {{"eth0", 1.5e6}, {"wlan0", 5e5}}),
       {true, "48151623", "ice", {{"eth0", 1.5e6}, {"wlan0", 5e5}}, Counts{MB, 4 * MB, 1, 4}}},
      {sample({4 * MB, 4 * MB, 4, 4}, 3e6, {{"eth0", 2.5e6}, {"wlan0", 5e5}}),
       {true, "48151623", "ice", {{"eth0", 2.5e6}, {"wlan0", 5e5}}, Counts{4 * MB, 4 * MB, 4, 4}}},
      // The receiver got everything and left: the next one is waited for.
      {jobs::PeerLeft{true}, {.served = 1}},
      {sample({0, 0, 0, 0}, 0, {}), {.served = 1}},
      {jobs::Connecting{2}, {.served = 1}},
      {jobs::ConnectionLost{2, "hub went away", 1.0, true, {}}, {.reason = "hub went away", .served = 1}},
      {jobs::Connecting{3}, {.reason = "hub went away", .served = 1}},
      {relayed, {true, "27182818", "https-relay", {}, {}, "", 1}},
      {sample({2 * MB, 8 * MB, 2, 8}, 1e6, {{"relay", 1e6}}),
       {true, "27182818", "https-relay", {{"relay", 1e6}}, Counts{2 * MB, 8 * MB, 2, 8}, "", 1}},
      // Cut off mid-selection: not delivered, and the counts went with it.
      {jobs::PeerLeft{false}, {.served = 1}},
      {sample({0, 0, 0, 0}, 0, {}), {.served = 1}},
  };

  gui::SessionStatus window;
  jobs::JobBoard board;
  webd::HostWaiting waiting;
  const gui::HostFold fold{false, false};
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    gui::fold_host_event(window, step.event, fold);
    board.apply(step.event);
    webd::note_host_event(waiting, step.event);
    const jobs::JobSnapshot snapshot = board.snapshot();
    const Shown on_window = window_shows(window);
    const Shown on_page = page_shows(webd::hosting_record("t", snapshot, waiting), snapshot);
    EXPECT_EQ(on_window, on_page) << "step " << i << " (" << jobs::event_name(step.event) << ")";
    EXPECT_EQ(on_window, step.shown) << "step " << i << " (" << jobs::event_name(step.event) << ")";
  }
}

// What a front end shows of one receiver of a one-to-many host.
struct RowShown {
  std::string tag;
  std::string sas;
  bool relayed = false;
  double fraction = 0;  // of the selection under way
  double rate = 0;
  friend bool operator==(const RowShown&, const RowShown&) = default;
};

std::ostream& operator<<(std::ostream& out, const RowShown& r) {
  return out << "{" << r.tag << ", " << r.sas << ", relayed " << r.relayed << ", " << r.fraction << ", " << r.rate << "}";
}

std::vector<RowShown> window_rows(const gui::SessionStatus& s) {
  std::vector<RowShown> out;
  for (const gui::ReceiverRow& r : s.receivers)
    out.push_back({r.tag, r.sas, r.relayed,
                   r.total_bytes > 0 ? static_cast<double>(r.done_bytes) / static_cast<double>(r.total_bytes) : 0.0,
                   r.bytes_per_sec});
  return out;
}

std::vector<RowShown> page_rows(const jobs::JobSnapshot& s) {
  std::vector<RowShown> out;
  for (const webd::ReceiverStat& r : webd::fanout_receiver_rows(s))
    out.push_back({r.tag, r.sas, r.relayed, r.frac, r.bytes_per_sec});
  return out;
}

// The lobby connects receivers (the window adds each one's row as the lobby reports it), and the
// job's samples bring every row's counts and rate; a new lobby's receivers replace the last one's.
TEST(StatusParity, TheWindowAndThePageShowTheSameReceiversAtEveryStep) {
  const auto rate = [](std::string tag, std::string sas, bool relayed, std::uint64_t done, std::uint64_t total,
                       double bps) { return jobs::ReceiverRate{std::move(tag), std::move(sas), relayed, done, total, 0, bps}; };
  struct Step {
    std::vector<jobs::ReceiverRate> joined;  // connected since the last step
    bool lobby_ended = false;                // the rows went before this step's sample
    std::vector<jobs::ReceiverRate> sample;
    std::vector<RowShown> shown;
  };
  const std::vector<Step> steps = {
      {{}, false, {}, {}},
      {{rate("code#a1", "12345678", true, 0, 0, 0)}, false, {rate("code#a1", "12345678", true, 0, 0, 0)},
       {{"code#a1", "12345678", true, 0, 0}}},
      {{rate("code#b2", "87654321", false, 0, 0, 0)},
       false,
       {rate("code#a1", "12345678", true, 1000, 4000, 2e6), rate("code#b2", "87654321", false, 0, 0, 0)},
       {{"code#a1", "12345678", true, 0.25, 2e6}, {"code#b2", "87654321", false, 0, 0}}},
      {{},
       false,
       {rate("code#a1", "12345678", true, 4000, 4000, 1e6), rate("code#b2", "87654321", false, 500, 1000, 5e5)},
       {{"code#a1", "12345678", true, 1, 1e6}, {"code#b2", "87654321", false, 0.5, 5e5}}},
      // The lobby went with its receivers; the next one has a receiver of its own.
      {{}, true, {}, {}},
      {{rate("code#c3", "11223344", false, 0, 0, 0)}, false, {rate("code#c3", "11223344", false, 250, 1000, 3e5)},
       {{"code#c3", "11223344", false, 0.25, 3e5}}},
  };

  gui::SessionStatus window;
  jobs::JobBoard board;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    if (step.lobby_ended) window.receivers.clear();
    for (const jobs::ReceiverRate& r : step.joined) window.receivers.push_back({r.tag, r.sas, r.relayed});
    jobs::Progress p;
    p.receivers = step.sample;
    gui::fold_fanout_progress(window, p, 0);
    board.apply(jobs::JobEvent{p});
    EXPECT_EQ(window_rows(window), page_rows(board.snapshot())) << "step " << i;
    EXPECT_EQ(window_rows(window), step.shown) << "step " << i;
  }
}

}  // namespace
}  // namespace quarn
