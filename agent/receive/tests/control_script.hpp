#pragma once
// The sender's end of a control stream for receive-side tests that script the sender by hand:
// frames written and read one at a time, and a catalog of empty files whose Hello, ResumeState and
// Done make one complete file round.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent/catalog/peer_records.hpp"
#include "agent/control/control_records.hpp"
#include "agent/receive/receive_checks.hpp"
#include "core/integrity.hpp"
#include "transport/frame.hpp"
#include "transport/quic_conn.hpp"
#include "transport/tests/quic_loopback.hpp"

namespace quarn::testing {

inline FileManifest empty_file(std::string name) {
  FileManifest m;
  m.name = std::move(name);
  m.chunk_size = 4u << 20;
  m.root_hash = blake3_hash({});
  return m;
}

inline Catalog catalog_of(std::size_t n, std::vector<std::string> features = {},
                          std::string transfer_id = "0123456789abcdef0123456789abcdef") {
  Catalog c;
  c.transfer_id = std::move(transfer_id);
  for (std::size_t i = 0; i < n; ++i) c.files.push_back(empty_file("f" + std::to_string(i)));
  c.features = std::move(features);
  return c;
}

inline std::string body(const ControlFrame& f) { return {f.body.begin(), f.body.end()}; }

// The Hello of catalog entry `index` as a plain sender writes it.
inline Hello hello_of(const Catalog& c, std::size_t index) {
  Hello h;
  h.version = 1;
  h.transfer_id = c.transfer_id;
  h.manifest = c.files[index];
  h.streams = 1;
  h.file_nonce = "5";
  return h;
}

struct Ctl {
  BiStream s;
  std::shared_ptr<QuicConn> conn;
  std::vector<ControlFrame> seen;

  asio::awaitable<bool> send(std::uint8_t kind, std::string text) {
    auto r = co_await write_frame(*s.send, kind, bytes(text));
    co_return r.has_value();
  }
  asio::awaitable<bool> send_bytes(std::uint8_t kind, std::vector<std::uint8_t> data) {
    auto r = co_await write_frame(*s.send, kind, ByteView(data));
    co_return r.has_value();
  }
  // The next frame that is not an acknowledgement; none at the end.
  asio::awaitable<std::optional<ControlFrame>> next() {
    for (;;) {
      auto f = co_await read_frame(*s.recv);
      if (!f) co_return std::nullopt;
      seen.push_back(*f);
      if (f->kind != FRAME_ACK) co_return *f;
    }
  }
  asio::awaitable<std::optional<Select>> next_select() {
    auto f = co_await next();
    if (!f || f->kind != FRAME_SELECT) co_return std::nullopt;
    auto s = decode_select(body(*f));
    if (!s) co_return std::nullopt;
    co_return *s;
  }
  // Hello for an empty catalog file, then its ResumeState and Done.
  asio::awaitable<bool> empty_file_round(const Catalog& c, std::size_t index) {
    std::string hello = encode_hello(hello_of(c, index));
    if (!co_await send(FRAME_HELLO, std::move(hello))) co_return false;
    auto resume = co_await next();
    if (!resume || resume->kind != FRAME_RESUME_STATE) co_return false;
    auto done = co_await next();
    co_return done && done->kind == FRAME_DONE && decode_done(body(*done)) && decode_done(body(*done))->ok;
  }
};

}  // namespace quarn::testing
