#pragma once
// The one connection abstraction the transfer engine sees once a path to the peer exists, whatever
// carries the bytes: a single QUIC connection, several bonded QUIC subflows, or TLS over TCP.
//
// A connection is created by the connection set-up and shared (std::shared_ptr<const DataConn>) with
// the engine's tasks; it lives until the last holder lets go. Every operation is const and may be
// called from several tasks at once: implementations guard their own state. Operations that fail
// give an Error whose message is a human-readable text (the kind carries nothing to branch on).
//
// Streams come as halves, each owned by one task at a time and free to move between tasks: a
// bidirectional stream is a (DataStream, DataRecvStream) pair; a unidirectional stream is a
// DataStream for the side that opened it and a DataRecvStream for the side that accepted it.
// Dropping a half releases it.
//
// The dialer (the transfer's sender) opens the data streams and the listener accepts them. A single
// QUIC connection allows both sides to open and accept; the other implementations refuse the other
// side's operations with an error.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "transport/io_error.hpp"

namespace quarn {

class QuicConnection;  // transport/quic_connection.hpp

using ByteView = std::span<const std::uint8_t>;

// The sending half of a stream.
class DataStream {
 public:
  virtual ~DataStream() = default;
  // Bytes accepted, possibly fewer than given.
  virtual boost::asio::awaitable<IoResult<std::size_t>> write(ByteView data) = 0;
  // As write, for bytes that `kept` holds: a stream that sends them without a copy keeps `kept`
  // (and reads `data`) until it no longer needs them; the others copy as write does.
  virtual boost::asio::awaitable<IoResult<std::size_t>> write_kept(ByteView data, std::shared_ptr<const void> kept) {
    (void)kept;
    return write(data);
  }
  virtual boost::asio::awaitable<IoResult<void>> flush() = 0;
  // Finishes the stream: no more data follows.
  virtual boost::asio::awaitable<IoResult<void>> shutdown() = 0;
  // Bytes accepted from the front of the buffers taken in order.
  virtual boost::asio::awaitable<IoResult<std::size_t>> write_vectored(std::span<const ByteView> buffers) = 0;
  // Whether write_vectored can take more than one buffer per call.
  virtual bool is_write_vectored() const = 0;
  // The peer reads the end of the stream after the data already written.
  virtual boost::asio::awaitable<IoResult<void>> finish() = 0;
};

// The receiving half of a stream.
class DataRecvStream {
 public:
  virtual ~DataRecvStream() = default;
  // Bytes read into `buffer`; 0 at the end of the stream.
  virtual boost::asio::awaitable<IoResult<std::size_t>> read(std::span<std::uint8_t> buffer) = 0;
  // The reader is done with the stream for good, with a read perhaps still pending: a carrier that
  // can ends the stream's connection, so that the pending read ends and the peer's next write
  // fails instead of its bytes being read and thrown away. Nothing where the carrier cannot.
  virtual void give_up() {}
  // The stream's and its connection's counters, for the line that reports a stall; empty where
  // the carrier keeps none.
  virtual std::string stall_report() const { return {}; }
};

struct BiStream {
  std::unique_ptr<DataStream> send;
  std::unique_ptr<DataRecvStream> recv;
};

// A bidirectional stream and the index of the subflow (or lane) it runs on.
struct PlacedBiStream {
  std::unique_ptr<DataStream> send;
  std::unique_ptr<DataRecvStream> recv;
  std::size_t slot = 0;
};

struct SubflowInfo {
  std::string label;             // the subflow's network interface as the connection set-up named it
  std::uint64_t bytes_sent = 0;  // payload bytes written through the subflow's counted sending halves
};

using SasKeyingMaterial = std::array<std::uint8_t, 32>;

class DataConn {
 public:
  virtual ~DataConn() = default;

  // 1-4: streams.
  virtual boost::asio::awaitable<Result<BiStream>> open_bi() const = 0;
  virtual boost::asio::awaitable<Result<BiStream>> accept_bi() const = 0;
  virtual boost::asio::awaitable<Result<std::unique_ptr<DataStream>>> open_uni() const = 0;
  virtual boost::asio::awaitable<Result<std::unique_ptr<DataRecvStream>>> accept_uni() const = 0;
  // 5: completes once the connection has ended, for any reason.
  virtual boost::asio::awaitable<void> closed() const = 0;
  // 6: closes at once with an application error code and reason.
  virtual void close(std::uint32_t code, ByteView reason) const = 0;
  // 7: fingerprint_hex of the first certificate the peer presented; nothing when it presented none.
  virtual std::optional<std::string> peer_fingerprint() const = 0;
  // 8: 32 bytes bound to this channel for the security code.
  virtual Result<SasKeyingMaterial> sas_keying_material() const = 0;
  // 9: the subflows in order; empty for carriers without any.
  virtual std::vector<SubflowInfo> subflows() const { return {}; }
  // 10: the number of paths.
  virtual std::size_t subflow_count() const { return 1; }
  // 11: the caller is about to use `count` parallel data streams for one file.
  virtual void prepare_lanes(std::uint32_t count) const { (void)count; }
  // 12: the underlying QUIC connection, when there is one.
  virtual std::shared_ptr<QuicConnection> quic_connection() const = 0;
  // 13: the same stream open_bi opens, with the subflow it runs on (open_bi and index 0 by default).
  virtual boost::asio::awaitable<Result<PlacedBiStream>> open_bi_any() const;
  // 14: a stream on subflow `slot` (0 is the first); by default the slot is ignored and this is open_bi_any.
  virtual boost::asio::awaitable<Result<PlacedBiStream>> open_bi_on(std::size_t slot) const;
  // 15: what the carrier counted of its stream connections so far, for the line of a transfer
  // that gives a lane up; empty for carriers that count nothing.
  virtual std::string stream_counters() const { return {}; }
  // 16: how the peer ended the connection, once it has (its code and reason, with the wire kind a
  // settling reason names); nothing while it is open or when it was closed on this side. By default
  // what the underlying QUIC connection says.
  virtual std::optional<Error> close_error() const;
};

// The first non-empty buffer of a vectored write (an empty view when there is none): carriers that
// cannot write several buffers at once write just this one.
ByteView first_non_empty(std::span<const ByteView> buffers);

// Writes all of `data` through write_kept, failing as frame writes do when the stream takes nothing.
boost::asio::awaitable<IoResult<void>> write_all_kept(DataStream& out, ByteView data, std::shared_ptr<const void> kept);

// A sending half that counts the bytes its wrapped half accepts into a shared counter (one atomic
// addition per successful write). Used by the bonded connection for its per-subflow figures.
class CountedStream final : public DataStream {
 public:
  CountedStream(std::unique_ptr<DataStream> inner, std::shared_ptr<std::atomic<std::uint64_t>> counter)
      : inner_(std::move(inner)), counter_(std::move(counter)) {}

  boost::asio::awaitable<IoResult<std::size_t>> write(ByteView data) override;
  boost::asio::awaitable<IoResult<std::size_t>> write_kept(ByteView data, std::shared_ptr<const void> kept) override;
  boost::asio::awaitable<IoResult<void>> flush() override;
  boost::asio::awaitable<IoResult<void>> shutdown() override;
  // Writes only the first non-empty buffer through write.
  boost::asio::awaitable<IoResult<std::size_t>> write_vectored(std::span<const ByteView> buffers) override;
  bool is_write_vectored() const override { return false; }
  boost::asio::awaitable<IoResult<void>> finish() override;

 private:
  std::unique_ptr<DataStream> inner_;
  std::shared_ptr<std::atomic<std::uint64_t>> counter_;
};

}  // namespace quarn
