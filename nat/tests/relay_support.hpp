#pragma once
// Hub frames a test sends to a seated client, and a room on the stub hub whose traffic it reads.

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "core/async/queue.hpp"
#include "core/base64.hpp"
#include "core/json.hpp"
#include "core/manifest.hpp"
#include "core/sas_hash.hpp"
#include "nat/tests/link_support.hpp"
#include "signal/client.hpp"
#include "signal/message.hpp"
#include "signal/tests/client_support.hpp"
#include "tests/support/stub_hub.hpp"
#include "transport/data_conn.hpp"
#include "transport/sas.hpp"

namespace quarn::testing::relay {

namespace asio = boost::asio;

inline std::string frame(MsgKind kind, std::string_view code, std::optional<json::Value> payload = std::nullopt) {
  Envelope e;
  e.type = kind;
  e.code = std::string(code);
  e.payload = std::move(payload);
  return encode_envelope(e);
}

inline json::Value object(std::vector<std::pair<std::string, json::Value>> members) {
  json::Object o;
  for (auto& [k, v] : members) o.set(k, std::move(v));
  return json::Value(std::move(o));
}

inline std::string offer_frame(std::string_view code, const Offer& o) { return frame(MsgKind::Offer, code, to_value(o)); }
inline std::string answer_frame(std::string_view code, const Offer& o) { return frame(MsgKind::Answer, code, to_value(o)); }
inline std::string commit_frame(std::string_view code, const Hash32& c) {
  return frame(MsgKind::SasCommit, code, object({{"commit", json::Value(base64_encode(c))}}));
}
inline std::string relay_frame(std::string_view code, const Datagram& d) {
  return frame(MsgKind::RelayData, code, object({{"data", json::Value(base64_encode(d))}}));
}
inline std::string candidate_frame(std::string_view code, std::string c) {
  return frame(MsgKind::Candidate, code, object({{"candidate", json::Value(std::move(c))}}));
}

template <class T>
inline std::optional<T> pop(Runtime& rt, const std::shared_ptr<detail::AsyncQueue<T>>& q) {
  return testing::run(rt, [](std::shared_ptr<detail::AsyncQueue<T>> q) -> asio::awaitable<std::optional<T>> {
    for (;;) {
      if (auto v = q->try_pop()) co_return v;
      if (q->finished()) co_return std::nullopt;
      auto wait = q->wait();
      co_await std::move(wait);
    }
  }(q));
}

inline std::size_t count_of(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The peer's side of a commit-then-reveal exchange, played by a test.
struct FakePeer {
  SasKeyPair keys = std::move(*sas_keypair());
  std::string fp = std::string(64, 'b');
  Hash32 commitment() const { return sas_commit_hash(fp, keys.public_key); }
  Offer offer() const {
    Offer o;
    o.ufrag = "peerufrag";
    o.pwd = "peerpasswordpeerpassword";
    o.fingerprint = fp;
    o.epk = base64_encode(keys.public_key);
    return o;
  }
};

struct Room {
  StubHub& hub;
  Runtime& rt;
  std::string code;
  std::vector<std::weak_ptr<SignalClient>>* joined = nullptr;  // every client joined here

  std::shared_ptr<SignalClient> join(Role role) {
    auto c = testing::run(rt, join_signal_room(hub.url(), code, role, false));
    EXPECT_TRUE(c) << (c ? "" : c.error().message);
    if (!c) std::abort();
    auto client = std::make_shared<SignalClient>(std::move(*c));
    if (joined) joined->push_back(client);
    return client;
  }
  // Waits for the hub to seat the peer first: a join is only queued when join_signal_room returns.
  void to(Role role, const std::string& text) {
    EXPECT_TRUE(eventually([&] { return hub.send_to(code, std::string(role_name(role)), text); }));
  }
  std::size_t sent(Role role, std::string_view type) const {
    std::size_t n = 0;
    for (const auto& f : hub.frames())
      if (f.code == code && f.role == role_name(role) && !f.binary && f.data.find(fmt::format("\"type\":\"{}\"", type)) != std::string::npos)
        ++n;
    return n;
  }
};


// A stub hub and a runtime; every client joined through room() must be let go by the end (pumps
// and QUIC endpoints end on their own tasks, and must finish before the runtime goes).
struct HubFixture : ::testing::Test {
  StubHub hub;
  Runtime rt{4};
  std::vector<std::weak_ptr<SignalClient>> joined;
  Room room(std::string code) { return Room{hub, rt, std::move(code), &joined}; }
  void TearDown() override {
    for (auto& c : joined) EXPECT_TRUE(gone(c));
  }
};

inline asio::awaitable<std::vector<std::uint8_t>> read_to_end(DataRecvStream& in) {
  std::vector<std::uint8_t> out;
  std::vector<std::uint8_t> buf(65536);
  for (;;) {
    auto n = co_await in.read(buf);
    if (!n || *n == 0) co_return out;
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

}  // namespace quarn::testing::relay
