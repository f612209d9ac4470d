#pragma once
// The server speed test's routes: a start that runs one test against a hub's speed-test service in
// the background, the status the page polls (the live run, the known server, the finished runs
// newest first) and a cancel. Nothing of a run is stored on disk.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent/speedtest/speedtest.hpp"
#include "webd/records/record_reader.hpp"

namespace quarn::webd {

struct WebRequest;

// The start route's body.
struct StStartReq {
  std::optional<std::string> server;
  std::optional<std::string> transport;
  std::optional<std::uint32_t> streams;
  std::optional<std::uint64_t> secs;
  bool multiconnect = false;
  std::vector<std::string> interfaces;
  static constexpr records::RecordNames NAMES{"struct StStartReq", ""};
  static constexpr records::Field<StStartReq> FIELDS[] = {
      {"server", false, &StStartReq::server},
      {"transport", false, &StStartReq::transport},
      {"streams", false, &StStartReq::streams},
      {"secs", false, &StStartReq::secs},
      {"multiconnect", false, &StStartReq::multiconnect},
      {"interfaces", false, &StStartReq::interfaces},
  };
};

// What a start asks of the client: the default server for a blank one, HTTPS only for "https" or
// "HTTPS", 8 streams and 10 s unless given (each within 1..16 and 1..20), and with multiconnect
// the entries that read whole as an IPv4 or IPv6 address, in order (none without it).
SpeedtestRequest speedtest_request_of(const StStartReq& req);

// POST /api/st/start: 200 when a run started, 409 "a speedtest is already running".
boost::asio::awaitable<void> post_st_start(WebRequest& req);
// GET /api/st/status.
boost::asio::awaitable<void> get_st_status(WebRequest& req);
// POST /api/st/cancel: 200, whether or not a run is going.
boost::asio::awaitable<void> post_st_cancel(WebRequest& req);

}  // namespace quarn::webd
