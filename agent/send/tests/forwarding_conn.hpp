/*
 * Passes each call straight to a wrapped connection, so a test double keeps the wrapped behaviour
 * wherever it overrides nothing. The stream calls and closed() are coroutines that await the inner
 * call; the others return its answer directly. The wrapped connection knows nothing of the
 * wrapper, so calls it makes on itself do not reach an override.
 */
#pragma once
// A connection that hands every operation to another one; tests derive from it and override only
// the operations they change.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "transport/data_conn.hpp"

namespace quarn::testing {

class ForwardingConn : public DataConn {
 public:
  // The pointer must not be null: the methods dereference it without a check.
  explicit ForwardingConn(std::shared_ptr<const DataConn> inner) : inner_(std::move(inner)) {}
  boost::asio::awaitable<Result<BiStream>> open_bi() const override { co_return co_await inner_->open_bi(); }
  boost::asio::awaitable<Result<BiStream>> accept_bi() const override { co_return co_await inner_->accept_bi(); }
  boost::asio::awaitable<Result<std::unique_ptr<DataStream>>> open_uni() const override {
    co_return co_await inner_->open_uni();
  }
  boost::asio::awaitable<Result<std::unique_ptr<DataRecvStream>>> accept_uni() const override {
    co_return co_await inner_->accept_uni();
  }
  boost::asio::awaitable<void> closed() const override { co_await inner_->closed(); }
  void close(std::uint32_t code, ByteView reason) const override { inner_->close(code, reason); }
  std::optional<std::string> peer_fingerprint() const override { return inner_->peer_fingerprint(); }
  Result<SasKeyingMaterial> sas_keying_material() const override { return inner_->sas_keying_material(); }
  std::shared_ptr<QuicConnection> quic_connection() const override { return inner_->quic_connection(); }

 protected:
  // Protected so that an override can still run the wrapped operation itself.
  std::shared_ptr<const DataConn> inner_;
};

}  // namespace quarn::testing
