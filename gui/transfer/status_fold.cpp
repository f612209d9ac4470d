#include "gui/transfer/status_fold.hpp"

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "gui/i18n/i18n.hpp"

namespace quarn::gui {

namespace {

std::uint8_t transport_byte(jobs::RouteTransport t) { return t == jobs::RouteTransport::Https ? 2 : 1; }

}  // namespace

void fold_progress(SessionStatus& s, const jobs::Progress& p, bool with_links) {
  s.counts = TransferCounts{p.done_bytes, p.total_bytes, p.done_chunks, p.total_chunks, p.file};
  if (!with_links) return;
  std::vector<LinkRate> rates;
  rates.reserve(p.links.size());
  for (const jobs::LinkRate& l : p.links) rates.push_back(LinkRate{l.name, l.bytes_per_sec});
  if (s.links != rates) s.links = std::move(rates);
}

void fold_fanout_progress(SessionStatus& s, const jobs::Progress& p, std::uint64_t delivered) {
  for (ReceiverRow& row : s.receivers) {
    const auto it = std::find_if(p.receivers.begin(), p.receivers.end(),
                                 [&](const jobs::ReceiverRate& r) { return r.tag == row.tag; });
    if (it != p.receivers.end()) row = *it;
  }
  s.fanout_bytes = p.hosted_bytes;
  s.completed_transfers = delivered;
}

void fold_host_event(SessionStatus& s, const jobs::JobEvent& event, const HostFold& fold) {
  if (const auto* reached = std::get_if<jobs::RouteReached>(&event)) {
    s.state = SESSION_CONNECTED;
    s.route = reached->label;
    s.relayed = reached->relayed;
    s.transport = transport_byte(reached->transport);
    s.transport_kind = s.transport;
    s.ipv6 = reached->ipv6;
    s.lan = fold.lan;
    s.sas = reached->sas;
    s.started_at = std::chrono::steady_clock::now();
  } else if (const auto* sample = std::get_if<jobs::Progress>(&event)) {
    fold_progress(s, *sample, true);
  } else if (const auto* left = std::get_if<jobs::PeerLeft>(&event)) {
    if (left->delivered) ++s.completed_transfers;
    s.route.clear();
    s.links.clear();
    if (!(fold.one_receiver && left->delivered)) {
      s.state = SESSION_CONNECTING;
      s.status_text = translate_or("status.reconnecting", "reconnecting…");
      s.started_at.reset();
    }
    s.sas.clear();
    s.connection.reset();
  } else if (const auto* lost = std::get_if<jobs::ConnectionLost>(&event)) {
    s.state = SESSION_CONNECTING;
    s.status_text = translate_args("status.reconnecting_reason", "reconnecting… ({reason})", {{"reason", lost->error}});
  } else if (const auto* finished = std::get_if<jobs::Finished>(&event)) {
    s.state = finished->result ? SESSION_DONE : SESSION_FAILED;
    s.status_text = finished->result ? std::string() : finished->result.error().message;
    s.sas.clear();
  }
}

}  // namespace quarn::gui
