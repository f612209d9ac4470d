#pragma once
// Helpers of the QUIC path tests: the two peers' identities, and one stream moved from the sender's
// DataConn to the receiver's and compared byte for byte.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/random.hpp"
#include "core/runtime.hpp"
#include "nat/quic_path.hpp"
#include "nat/session_records.hpp"
#include "nat/tests/relay_support.hpp"
#include "transport/data_conn.hpp"
#include "transport/tls_identity.hpp"

namespace quarn::testing::quic_path {

struct Pair {
  TlsIdentity sender = std::move(*make_self_signed_cert());
  TlsIdentity receiver = std::move(*make_self_signed_cert());
};

inline boost::asio::awaitable<bool> write_all(DataStream& out, const std::vector<std::uint8_t>& bytes) {
  std::span<const std::uint8_t> rest(bytes);
  while (!rest.empty()) {
    auto n = co_await out.write(rest);
    if (!n) co_return false;
    rest = rest.subspan(*n);
  }
  auto done = co_await out.finish();
  co_return done.has_value();
}

inline std::vector<std::uint8_t> random_payload(std::size_t size) {
  std::vector<std::uint8_t> p(size);
  random_bytes(p);
  return p;
}

// `streams` streams opened by the sender, each with its own payload, read to the end by the
// receiver; true when every one arrived unchanged. Returns the slots the sender's streams ran on.
inline boost::asio::awaitable<std::vector<std::size_t>> move_streams(const DataConn& sender, const DataConn& receiver,
                                                                     std::size_t streams, std::size_t size) {
  std::vector<std::size_t> slots;
  for (std::size_t i = 0; i < streams; ++i) {
    auto payload = random_payload(size + i);
    auto opened = co_await sender.open_bi_any();
    EXPECT_TRUE(opened) << (opened ? "" : opened.error().message);
    if (!opened) co_return slots;
    const bool written = co_await write_all(*opened->send, payload);
    EXPECT_TRUE(written);
    auto in = co_await receiver.accept_bi();
    EXPECT_TRUE(in) << (in ? "" : in.error().message);
    if (!in) co_return slots;
    auto got = co_await relay::read_to_end(*in->recv);
    EXPECT_TRUE(got == payload) << "stream " << i << " differs (" << got.size() << " bytes)";
    if (got != payload) co_return slots;
    slots.push_back(opened->slot);
  }
  co_return slots;
}

// Closes both ends and waits, within `bound`, until each has seen its connection end.
inline void close_both(Runtime& rt, const EstablishedSession& s, const EstablishedSession& v,
                       std::chrono::seconds bound = std::chrono::seconds(20)) {
  s.conn->close(0, {});
  v.conn->close(0, {});
  run(rt, [](std::shared_ptr<const DataConn> a, std::shared_ptr<const DataConn> b) -> boost::asio::awaitable<bool> {
    co_await a->closed();
    co_await b->closed();
    co_return true;
  }(s.conn, v.conn), bound);
}

}  // namespace quarn::testing::quic_path
