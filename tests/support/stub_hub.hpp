#pragma once
// A two-peer hub for connection set-up tests: a real WebSocket server (on loopback, or on an address
// of a test's network namespace when made on a thread inside it) that seats one sender and one
// receiver per room code, tells both "peerJoined" once both are in, forwards their
// envelopes to the other role unchanged, hands binary messages on as "relayData" envelopes, and
// sends "bye" to the one left when the other goes. A test can script the answer to any join
// ("assign", "error", "bye", ...), push its own frames to a seated peer and read what every peer sent.
// For the identity-tag inbox it can greet every connection with scripted frames (the connect-time
// limits), and push "tagEvent" frames to the connections that subscribed with "tagSub".
//
// The server runs on its own thread; every call here is thread-safe.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::testing {

struct StubJoin {
  std::string code;
  std::string role;  // "sender" or "receiver" as the join said
  std::chrono::steady_clock::time_point at;
};

// What the hub does with one join.
struct StubJoinReply {
  std::vector<std::string> frames;  // sent to the joining connection, in order
  bool seat = true;                 // false: leave the connection unseated (the frames are all it gets)
  bool close = false;               // end the connection after the frames
};

// One message a peer sent, as the hub received it.
struct StubFrame {
  std::string code;  // the sender's room ("" before its join)
  std::string role;
  bool binary = false;
  std::string data;
};

class StubHub {
 public:
  using JoinScript = std::function<StubJoinReply(const StubJoin& join, std::size_t nth_join_of_code)>;

  // Listens on `ip` (an address of the calling thread's network namespace).
  explicit StubHub(const std::string& ip = "127.0.0.1");
  ~StubHub();
  StubHub(const StubHub&) = delete;
  StubHub& operator=(const StubHub&) = delete;

  std::uint16_t port() const;
  std::string url() const;  // "ws://<ip>:<port>/ws"

  // Decides every later join; without a script each join is seated.
  void set_join_script(JoinScript script);

  // Sent to every connection as soon as it is taken, in order (none by default).
  void set_connect_frames(std::vector<std::string> frames);
  // How many connections the hub took so far.
  std::size_t connections_taken() const;
  // How many "tagSub" messages arrived so far; waits until `n` did (or 20 s).
  std::size_t subscriptions() const;
  bool wait_for_subscriptions(std::size_t n) const;
  // Sends {"type":"tagEvent","code":"","payload":<payload>} to each subscribed connection still open;
  // how many got it.
  std::size_t push_tag_event(const std::string& payload_json);
  // Ends every subscribed connection; how many.
  std::size_t close_subscribers();

  // Sends a text frame to the seated peer of (code, role); false when there is none.
  bool send_to(const std::string& code, const std::string& role, std::string text);
  // Ends the seated peer's connection (the other role gets "bye").
  bool close(const std::string& code, const std::string& role);

  std::vector<StubJoin> joins() const;
  std::vector<StubFrame> frames() const;
  // Waits until `n` joins arrived (or 20 s); gives whether they did.
  bool wait_for_joins(std::size_t n) const;
  // Waits until every connection the hub took has ended, seats released (or 20 s); gives whether so.
  bool wait_for_no_connections() const;
  // Waits until a peer sent a frame that `match` accepts (or 20 s); gives it.
  std::optional<StubFrame> wait_for_frame(const std::function<bool(const StubFrame&)>& match) const;

  // The texts the hub composes, for tests that script joins.
  static std::string assign_frame(std::string_view code, std::string_view room);
  static std::string error_frame(std::string_view code, std::string_view message);
  static std::string bye_frame(std::string_view code);
  static std::string peer_joined_frame(std::string_view code);
  // The connect-time limits with these server capabilities.
  static std::string limits_frame(const std::vector<std::string>& caps);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace quarn::testing
