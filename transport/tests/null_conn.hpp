#pragma once
// A connection that can do nothing: every stream operation fails and it has no peer, keys or QUIC
// connection. Tests derive from it and override only what they look at.

#include <boost/asio/awaitable.hpp>

#include "core/async/stop_flag.hpp"
#include "transport/data_conn.hpp"

namespace quarn::testing {

class NullConn : public DataConn {
 public:
  boost::asio::awaitable<Result<BiStream>> open_bi() const override { co_return fail(ErrorKind::Other, "no"); }
  boost::asio::awaitable<Result<BiStream>> accept_bi() const override { co_return fail(ErrorKind::Other, "no"); }
  boost::asio::awaitable<Result<std::unique_ptr<DataStream>>> open_uni() const override {
    co_return fail(ErrorKind::Other, "no");
  }
  boost::asio::awaitable<Result<std::unique_ptr<DataRecvStream>>> accept_uni() const override {
    co_return fail(ErrorKind::Other, "no");
  }
  boost::asio::awaitable<void> closed() const override { co_return; }
  void close(std::uint32_t, ByteView) const override {}
  std::optional<std::string> peer_fingerprint() const override { return std::nullopt; }
  Result<SasKeyingMaterial> sas_keying_material() const override { return fail(ErrorKind::Other, "none"); }
  std::shared_ptr<QuicConnection> quic_connection() const override { return nullptr; }
};

// A NullConn that stays open until it is closed: closed() waits for close(), as a live one's does.
class OpenNullConn : public NullConn {
 public:
  boost::asio::awaitable<void> closed() const override { (void)co_await ended_.wait(); }
  void close(std::uint32_t, ByteView) const override { mark_closed(); }

 protected:
  void mark_closed() const { ended_.set(); }

 private:
  mutable StopFlag ended_;
};

}  // namespace quarn::testing
