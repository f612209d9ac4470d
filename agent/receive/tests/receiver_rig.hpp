/*
 * Builds a deterministic test file with its manifest, then plays the sending side of one transfer
 * and records what came back. send_file_chunks waits for the resume frame, picks the chunks the
 * receiver lacks, deals them over the planned streams and starts one detached write_chunks per
 * stream. While those write, it stays on the control stream and fills a FileSendLog. SendPlan
 * shapes the script, and its callbacks let a test act at a known point of the exchange. Streams
 * left open on purpose are parked in a HeldStreams that the caller shares with the script.
 */
#pragma once
// A scripted sender for one file after its Hello, over the loopback QUIC pair of receive_rig.hpp:
// it reads the ResumeState, sends the missing chunks on data streams and reads the receiver's
// control frames until Done or an error.

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "agent/control/control_records.hpp"
#include "agent/receive/receive.hpp"
#include "agent/receive/tests/receive_rig.hpp"
#include "core/base64.hpp"
#include "core/integrity.hpp"
#include "core/json.hpp"
#include "core/proto.hpp"
#include "signal/message.hpp"
#include "transport/frame.hpp"

namespace quarn::testing {

struct SourceFile {
  FileManifest manifest;
  std::vector<std::uint8_t> data;
};

// The bytes come from a fixed generator, so equal size and seed give equal data, and a second run
// of the same source can resume the first.
inline SourceFile source_file(std::string name, std::size_t size, std::uint64_t chunk = 65536, std::uint8_t seed = 1) {
  SourceFile s;
  s.data.resize(size);
  std::uint32_t x = 0x9E3779B9u * (seed + 1u);
  for (auto& b : s.data) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  s.manifest.name = std::move(name);
  s.manifest.size = size;
  s.manifest.chunk_size = chunk;
  // Rounds up: 5 * 65536 + 100 bytes give 6 chunks, the last of 100 bytes, and an empty file gives
  // 0.
  s.manifest.chunk_count = (size + chunk - 1) / chunk;
  s.manifest.root_hash = blake3_hash(s.data);
  return s;
}

struct SendPlan {
  std::uint32_t streams = 2;     // data streams opened
  std::optional<StreamTag> tag;  // written first on every data stream
  bool hold_open = false;        // leave the streams unfinished
  // Caps how many of the lacking chunks go out, lowest index first; the default never cuts.
  std::size_t send_limit = static_cast<std::size_t>(-1);
  // Called once acknowledgements cover `notify_after` chunks.
  std::size_t notify_after = static_cast<std::size_t>(-1);
  std::function<void()> on_acked;
  // Called once the ResumeState is read, before any chunk goes.
  std::function<void()> on_resume;
};

struct FileSendLog {
  bool have_null = false;
  std::vector<std::uint8_t> have;  // the decoded haveBitmap when not null
  std::vector<std::uint64_t> sent;
  std::vector<Ack> acks;
  std::optional<Done> done;
  std::optional<ProtoError> error;
  // Stays empty when the control stream simply ends, so a test that cares must look at done and
  // error too.
  std::string problem;  // what went wrong in the script itself
};

// Keeps held-open sending halves alive until the test ends.
struct HeldStreams {
  // The detached writers push here with nothing ordering them against each other.
  std::mutex mu;
  std::vector<std::unique_ptr<DataStream>> streams;
};

// The stream and bytes are taken by value because the coroutine is detached and outlives the loop
// that starts it.
inline asio::awaitable<void> write_chunks(std::unique_ptr<DataStream> s, std::vector<std::uint8_t> wire, bool hold,
                                          std::shared_ptr<HeldStreams> held) {
  co_await send_all(*s, wire);
  if (hold) {
    std::lock_guard lock(held->mu);
    held->streams.push_back(std::move(s));
    co_return;
  }
  co_await s->finish();
}

inline asio::awaitable<FileSendLog> send_file_chunks(const DataConn& conn, DataRecvStream& control, const SourceFile& src,
                                                     SendPlan plan, std::shared_ptr<HeldStreams> held) {
  FileSendLog log;
  auto resume = co_await read_frame(control);
  if (!resume || resume->kind != FRAME_RESUME_STATE) {
    log.problem = "no ResumeState";
    // A receiver that refuses the file answers with an error frame instead; it is kept beside the
    // problem text.
    if (resume && resume->kind == FRAME_PROTO_ERROR)
      if (auto e = decode_proto_error(std::string(resume->body.begin(), resume->body.end()))) log.error = *e;
    co_return log;
  }
  auto v = json::parse(std::string(resume->body.begin(), resume->body.end()));
  const json::Value* have = v && v->as_object() ? v->as_object()->find("haveBitmap") : nullptr;
  if (!have) {
    log.problem = "bad ResumeState";
    co_return log;
  }
  // Null leaves log.have empty, which makes every chunk count as lacking below.
  if (have->is_null()) {
    log.have_null = true;
  } else {
    log.have = base64_decode(*have->as_string()).value_or(std::vector<std::uint8_t>{});
  }
  if (plan.on_resume) plan.on_resume();
  for (std::uint64_t i : missing_chunk_indices(log.have, src.manifest.chunk_count)) {
    if (log.sent.size() >= plan.send_limit) break;
    log.sent.push_back(i);
  }

  std::vector<std::vector<std::uint8_t>> wires(plan.streams);
  for (std::size_t k = 0; k < log.sent.size(); ++k) {
    const std::uint64_t i = log.sent[k];
    const std::uint64_t off = i * src.manifest.chunk_size;
    // The last chunk may be short: with 196615 bytes, chunk 3 starts at 196608 and has 7.
    const std::uint64_t len = std::min<std::uint64_t>(src.manifest.chunk_size, src.manifest.size - off);
    std::span<const std::uint8_t> payload(src.data.data() + off, len);
    const ChunkHeader hdr = encode_chunk_header(len, i, blake3_hash(payload));
    // Round robin: chunks 3 to 7 over two streams become 3, 5, 7 and 4, 6.
    auto& w = wires[k % plan.streams];
    w.insert(w.end(), hdr.view().begin(), hdr.view().end());
    w.insert(w.end(), payload.begin(), payload.end());
  }
  auto ex = co_await asio::this_coro::executor;
  // A stream is opened even when no chunk fell to it; it then carries at most the tag.
  for (auto& w : wires) {
    auto s = co_await conn.open_bi();
    if (!s) {
      log.problem = "open data stream: " + s.error().message;
      co_return log;
    }
    if (plan.tag) w.insert(w.begin(), plan.tag->begin(), plan.tag->end());
    asio::co_spawn(ex, write_chunks(std::move(s->send), std::move(w), plan.hold_open, held), asio::detached);
  }

  bool notified = false;
  for (;;) {
    // Checked before the next read, which may block until the callback has acted.
    if (!notified && plan.on_acked && log.acks.size() >= plan.notify_after) {
      notified = true;
      plan.on_acked();
    }
    auto f = co_await read_frame(control);
    if (!f) co_return log;
    const std::string body(f->body.begin(), f->body.end());
    if (f->kind == FRAME_ACK) {
      if (auto a = decode_ack(body)) log.acks.push_back(*a);
    } else if (f->kind == FRAME_DONE) {
      log.done = decode_done(body).value_or(Done{});
      // A failed Done does not end the loop, since an error frame can follow it.
      if (log.done->ok) co_return log;
    } else if (f->kind == FRAME_PROTO_ERROR) {
      log.error = decode_proto_error(body).value_or(ProtoError{});
      co_return log;
    }
  }
}

}  // namespace quarn::testing
