// Refusals that no retry can change, with the real programs: the loser of two receivers racing for
// one code and a receiver arriving while a transfer on its code runs (which goes on), each once its
// own wait for the seat ended; a code the hub refuses, a hub that is not there and one whose name does not resolve end the program at once with
// their reason and status 1, hub URLs that cannot work with status 2. A hub's assign leads only to
// the receiver's own sub-room. And what a hostile hub or peer writes (a TURN grant, a refusal, a
// file name, a skipped entry's note) reaches the terminal only escaped.

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "tests/e2e/e2e_fixture.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/ports.hpp"
#include "tests/support/stub_hub.hpp"

namespace quarn::e2e {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Generous for a loaded machine: each of these ends well under a second.
constexpr auto PROMPTLY = 5s;

struct Ended {
  int status = -1;
  Clock::duration took{};
};

// Waits (with a far larger bound, so a slow failure is measured rather than killed) for `p`,
// started at `started`, to end by itself.
Ended wait_from(Proc& p, Clock::time_point started) {
  const int status = p.wait(120s);
  return {status, Clock::now() - started};
}

std::string seconds_text(Clock::duration d) {
  return fmt::format("{:.2f} s", std::chrono::duration<double>(d).count());
}

// The terminal may get no escape, bell or carriage return, and no C1 control or direction mark.
std::string first_control(const std::string& text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == 0x1b || c == 0x07 || c == '\r' || c == 0x08) return fmt::format("byte 0x{:02x} at {}", c, i);
    if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(text[i + 1]) <= 0x9f)
      return fmt::format("C1 control at {}", i);
    if (text.compare(i, 3, "\xe2\x80\xae") == 0) return fmt::format("right-to-left override at {}", i);
  }
  return {};
}

std::size_t files_under_dir(const std::string& dir) {
  std::size_t n = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir)) n += e.is_regular_file() ? 1 : 0;
  return n;
}

std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// Waits until the hub has torn down every connection it took so far, seats and all.
bool every_connection_ended(Hub& hub) {
  const auto deadline = Clock::now() + 60s;
  for (;;) {
    const std::string log = hub.proc().err();
    if (occurrences(log, R"("event":"connect")") == occurrences(log, R"("event":"disconnect")")) return true;
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

bool has_line_starting(const std::string& text, const std::string& start) {
  return text.starts_with(start) || text.find("\n" + start) != std::string::npos;
}

class Refusals : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(hub.ok()) << hub.proc().err();
    fs::create_directories(out);
    write_random_file(file, 1000, 5);
    code = fresh_code();
    ASSERT_FALSE(code.empty());
  }

  Proc start(const Peer& peer, bool sender, const std::string& url, const std::string& room) const {
    if (sender) return peer.run({"--json", "--yes", "send", "--wait", "60", "--signal", url, "--code", room, file});
    return peer.run({"--json", "--yes", "recv", "--wait", "60", "--signal", url, "--out", out, "--code", room});
  }

  // Runs one side against `url` and `room` and expects it to end at once with `message` and `status`.
  void expect_prompt_failure(bool sender, const std::string& url, const std::string& room, const std::string& message,
                             int status = 1) {
    SCOPED_TRACE(fmt::format("{} {}", sender ? "send" : "recv", url));
    Peer peer;
    const auto started = Clock::now();
    Proc p = start(peer, sender, url, room);
    const Ended ended = wait_from(p, started);
    std::printf("[ measure  ] %s %s, %zu-byte code: ended after %s\n", sender ? "send" : "recv", url.c_str(),
                room.size(), seconds_text(ended.took).c_str());
    EXPECT_EQ(ended.status, status) << p.err();
    EXPECT_LT(ended.took, PROMPTLY) << seconds_text(ended.took) << "\n" << p.err();
    EXPECT_NE(p.err().find("quarn: error: " + message + "\n"), std::string::npos) << p.err();
    EXPECT_EQ(p.err().find("connection lost (attempt"), std::string::npos) << p.err();
    const auto error = first_event(json_events(p.out()), "error");
    ASSERT_TRUE(error.is_object()) << p.out();
    EXPECT_EQ(error.value("message", std::string()), message) << error.dump();
  }

  Hub hub;
  quarn::testing::TempDir work{"quarn-e2e-refusals"};
  const std::string out = work.path() + "/out";
  const std::string file = work.path() + "/offered.bin";
  std::string code;
};

// The loser waits out the seat until its own wait ends (the seat might have been a dead receiver's),
// then ends with the refusal: no reconnect, and the winner keeps its seat.
TEST_F(Refusals, TheLoserOfTwoReceiversRacingForOneCodeIsToldTheRoomIsFull) {
  Peer first, second;
  Proc holder = start(first, false, hub.url(), code);
  ASSERT_TRUE(hub.proc().wait_for_err("\"event\":\"join\"", 60s)) << hub.proc().err() << holder.err();

  Proc loser = second.run({"--json", "--yes", "recv", "--wait", "2", "--signal", hub.url(), "--out", out, "--code", code});
  EXPECT_EQ(loser.wait(120s), 1) << loser.err();
  EXPECT_NE(loser.err().find("quarn: error: signal: this code is already in use\n"), std::string::npos) << loser.err();
  EXPECT_EQ(loser.err().find("connection lost (attempt"), std::string::npos) << loser.err();
  const auto error = first_event(json_events(loser.out()), "error");
  ASSERT_TRUE(error.is_object()) << loser.out();
  EXPECT_EQ(error.value("kind", std::string()), "CodeInUse") << error.dump();
  EXPECT_EQ(error.value("transient", true), false) << error.dump();
  // Refused again every 250 ms while its wait lasted.
  EXPECT_GE(occurrences(hub.proc().err(), "refused receiver on session"), 2u) << hub.proc().err();

  // The winner keeps its seat and still waits for its sender.
  EXPECT_TRUE(holder.running()) << holder.err();
  holder.kill(SIGKILL);
}

// The peers stop for the security code once connected (the receiver asks for the check, so both
// ask), so the transfer is under way, and held there, while a second receiver arrives with the
// same code; on QUIC and on TLS over TCP, whose set-ups leave the room at different moments.
TEST_F(Refusals, AReceiverArrivingWhileATransferRunsIsRefusedAndTheTransferCompletes) {
  struct Case {
    const char* name;
    std::vector<std::string> route;
  };
  for (const Case& c : {Case{"auto", {}}, Case{"https", {"--transport", "https"}}}) {
    SCOPED_TRACE(c.name);
    const std::string room = fresh_code();
    ASSERT_FALSE(room.empty());
    const auto args = [&](std::vector<std::string> head, std::vector<std::string> tail) {
      head.insert(head.end(), c.route.begin(), c.route.end());
      head.insert(head.end(), {"--wait", "60", "--signal", hub.url(), "--code", room});
      head.insert(head.end(), tail.begin(), tail.end());
      return head;
    };
    const std::string first_out = work.path() + "/" + c.name + "-first", late_out = work.path() + "/" + c.name + "-late";
    for (const auto& d : {first_out, late_out}) fs::create_directories(d);

    Peer sender, first, late;
    Proc send = sender.run(args({"--json", "send"}, {file}), {}, SILENT_STDIN);
    Proc held = first.run(args({"--json", "--require-verify", "recv"}, {"--out", first_out}), {}, SILENT_STDIN);
    for (Proc* p : {&send, &held}) ASSERT_TRUE(p->wait_for_err("Do the codes match? [y/N]", 120s)) << p->err();

    // Its own short wait: it waits out the taken seat until then.
    Proc latecomer = late.run({"--json", "--yes", "recv", "--wait", "3", "--signal", hub.url(), "--code", room, "--out",
                               late_out});
    // Refused, it gives up by itself; waiting for a peer it would still be retrying at the bound.
    EXPECT_EQ(latecomer.wait(120s), 1) << latecomer.err();
    EXPECT_NE(latecomer.err().find("quarn: error: signal: this code is already in use\n"), std::string::npos)
        << latecomer.err();
    EXPECT_EQ(latecomer.err().find("no peer joined code"), std::string::npos) << latecomer.err();
    const auto error = first_event(json_events(latecomer.out()), "error");
    ASSERT_TRUE(error.is_object()) << latecomer.out();
    EXPECT_EQ(error.value("kind", std::string()), "CodeInUse") << error.dump();
    EXPECT_EQ(error.value("transient", true), false) << error.dump();
    EXPECT_EQ(files_under_dir(late_out), 0u);

    // The transfer the two peers began goes on to its end.
    for (Proc* p : {&send, &held}) {
      ASSERT_TRUE(p->running()) << p->err();
      ASSERT_TRUE(p->write_stdin("y\n"));
    }
    EXPECT_EQ(held.wait(120s), 0) << held.err();
    EXPECT_EQ(send.wait(60s), 0) << send.err();
    EXPECT_EQ(quarn::testing::read_file_text(first_out + "/offered.bin"), quarn::testing::read_file_text(file));

    // Once that session has ended the code is free again: a new pair meets on it.
    ASSERT_TRUE(every_connection_ended(hub)) << hub.proc().err();
    Peer again_sender, again_receiver;
    Proc again_recv = again_receiver.run(args({"--json", "--yes", "recv"}, {"--out", late_out}));
    Proc again_send = again_sender.run(args({"--json", "--yes", "send"}, {file}));
    EXPECT_EQ(again_recv.wait(120s), 0) << again_recv.err();
    EXPECT_EQ(again_send.wait(60s), 0) << again_send.err();
    EXPECT_EQ(files_under_dir(late_out), 1u);
  }
}

// A code longer than any hub takes is the command line's fault: status 2, said before the hub is dialled.
TEST_F(Refusals, ACodeTooLongForTheHubEndsBothSidesBeforeAnyDial) {
  const std::string too_long(129, 'k');
  for (bool sender : {false, true})
    expect_prompt_failure(sender, hub.url(), too_long,
                          "--code is too long for a signaling server: have 129 chars, at most 128", 2);
  EXPECT_EQ(occurrences(hub.proc().err(), R"("event":"connect")"), 0u) << hub.proc().err();
}

// A --signal no dial can use is the command line's fault: status 2, and what a hub URL looks like.
TEST_F(Refusals, HubUrlsThatCannotWorkEndBothSidesAtOnce) {
  const std::string port = std::to_string(hub.port());
  const std::string form = " (a hub's address looks like wss://hub.example/ws or ws://hub.example:8080/ws)";
  struct Case {
    std::string url;
    std::string wrong;
  };
  const Case cases[] = {
      {"http://127.0.0.1:" + port + "/ws", "has the scheme http:, not ws: or wss:"},
      {"ftp://127.0.0.1:" + port + "/ws", "has the scheme ftp:, not ws: or wss:"},
      {"ws://[::1", "is not a URL"},
      {"not a url", "is not a URL"},
      {"ws:///ws", "names no host"},
  };
  for (const auto& c : cases)
    for (bool sender : {false, true})
      expect_prompt_failure(sender, c.url, code, "--signal \"" + c.url + "\" " + c.wrong + form, 2);
}

// A host name that does not exist is final, as a refused connection is: no retry. (The resolver
// refuses a label of more than 63 bytes itself, so no name server's answer is waited for.)
TEST_F(Refusals, AHubNameThatDoesNotResolveEndsBothSidesAtOnce) {
  const std::string host = std::string(64, 'x') + ".test";
  const std::string url = fmt::format("ws://{}:{}/ws", host, hub.port());
  for (bool sender : {false, true})
    expect_prompt_failure(sender, url, code, fmt::format("signal dial: resolve {}: Host not found (authoritative)", host));
}

TEST_F(Refusals, AHubThatRefusesTheFirstConnectionEndsBothSidesAtOnce) {
  const auto port = quarn::testing::free_tcp_port();
  const std::string url = fmt::format("ws://127.0.0.1:{}/ws", port);
  for (bool sender : {false, true})
    expect_prompt_failure(sender, url, code, fmt::format("signal dial 127.0.0.1:{}: Connection refused", port));
}

// ---- hostile texts ---------------------------------------------------------------------------------

constexpr const char* FORGED_SAS = "verification code (SAS): 12345678";

// A refusal from a hostile hub: a screen clear, a title change and a forged code line.
TEST_F(Refusals, AHubsRefusalReachesTheTerminalEscaped) {
  quarn::testing::StubHub stub;
  const std::string text = std::string("\x1b[2J\x1b]0;pwned\x07 this code is already in use\n") + FORGED_SAS;
  stub.set_join_script([text](const quarn::testing::StubJoin& j, std::size_t) {
    return quarn::testing::StubJoinReply{{quarn::testing::StubHub::error_frame(j.code, text)}, false, true};
  });
  Peer peer;
  // The text reads as a taken seat, which a receiver waits out: a short wait.
  Proc p = peer.run({"--json", "--yes", "recv", "--wait", "2", "--signal", stub.url(), "--out", out, "--code", code});
  EXPECT_EQ(p.wait(60s), 1) << p.err();
  const std::string err = p.err();
  EXPECT_EQ(first_control(err), "") << err;
  EXPECT_FALSE(has_line_starting(err, FORGED_SAS)) << err;
  EXPECT_NE(err.find("quarn: error: signal: \\u{1b}[2J\\u{1b}]0;pwned\\u{7} this code is already in use\\u{a}"
                     "verification code (SAS): 12345678\n"),
            std::string::npos)
      << err;
}

// The hub's `assign` is followed only to the sub-room it makes for this receiver's own join (the
// code, "#" and 32 hexadecimal digits); an assign to any other room is ignored.
TEST_F(Refusals, AReceiverFollowsAnAssignOnlyToItsOwnSubRoom) {
  quarn::testing::StubHub stub;
  const std::string own = code + "#" + std::string(32, 'c');
  stub.set_join_script([code = code, own](const quarn::testing::StubJoin& j, std::size_t) {
    quarn::testing::StubJoinReply reply;
    if (j.code == code)
      reply.frames = {quarn::testing::StubHub::assign_frame(code, "elsewhere"),
                      quarn::testing::StubHub::assign_frame(code, own)};
    return reply;
  });
  Peer peer;
  Proc p = peer.run({"--yes", "recv", "--wait", "3", "--signal", stub.url(), "--out", out, "--code", code});
  EXPECT_TRUE(p.wait_for_err("no peer joined code", 60s)) << p.err();
  p.kill(SIGKILL);
  std::vector<std::string> rooms;
  for (const auto& j : stub.joins()) rooms.push_back(j.code);
  ASSERT_GE(rooms.size(), 2u);
  EXPECT_EQ(rooms[0], code);
  EXPECT_EQ(rooms[1], own);
  EXPECT_EQ(std::count(rooms.begin(), rooms.end(), "elsewhere"), 0);
}

// A TURN grant whose URLs carry escape codes: the transfer goes on, and the line that skips them
// shows them as text.
TEST_F(Refusals, TurnUrlsOfAHostileGrantReachTheTerminalEscaped) {
  quarn::testing::StubHub stub;
  const std::string grant = fmt::format(
      R"({{"type":"turn","code":{},"payload":{{"credential":"c","urls":["turn://\u001b[2J\u001b]0;pwned\u0007",)"
      R"("turn://x\n{}","turns://h\u009b31m\u202eevil"],"username":"u"}}}})",
      nlohmann::json(code).dump(), FORGED_SAS);
  stub.set_join_script([grant](const quarn::testing::StubJoin& j, std::size_t) {
    quarn::testing::StubJoinReply reply;
    if (j.role == "receiver") reply.frames = {grant};
    return reply;
  });
  Peer sender, receiver;
  Proc recv = start(receiver, false, stub.url(), code);
  ASSERT_TRUE(stub.wait_for_joins(1));
  Proc send = start(sender, true, stub.url(), code);
  EXPECT_EQ(recv.wait(120s), 0) << recv.err();
  EXPECT_EQ(send.wait(60s), 0) << send.err();
  EXPECT_EQ(quarn::testing::read_file_text(out + "/offered.bin"), quarn::testing::read_file_text(file));
  const std::string err = recv.err();
  EXPECT_NE(err.find("[turn] ignoring bad TURN url turn://\\u{1b}[2J\\u{1b}]0;pwned\\u{7}: "), std::string::npos) << err;
  EXPECT_NE(err.find("[turn] ignoring bad TURN url turn://x\\u{a}verification code (SAS): 12345678: "),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("turns://h\\u{9b}31m\\u{202e}evil"), std::string::npos) << err;
  EXPECT_EQ(first_control(err), "") << err;
  EXPECT_FALSE(has_line_starting(err, FORGED_SAS)) << err;
}

// A folder holding a file whose name carries escape codes: the file is skipped with a note, the
// rest is sent, and the note reaches the sender's terminal only escaped.
TEST_F(Refusals, ASkippedNameWithEscapeCodesIsNotedEscaped) {
  const std::string folder = work.path() + "/box";
  fs::create_directories(folder);
  write_random_file(folder + "/fine.bin", 1000, 7);
  write_random_file(folder + "/bad\x1b[2J\x1b]0;pwned\x07.bin", 10, 8);
  Peer sender, receiver;
  Proc recv = start(receiver, false, hub.url(), code);
  ASSERT_TRUE(hub.proc().wait_for_err("\"event\":\"join\"", 60s)) << hub.proc().err() << recv.err();
  Proc send = sender.run({"--yes", "send", "--wait", "60", "--signal", hub.url(), "--code", code, folder});
  EXPECT_EQ(send.wait(120s), 0) << send.err();
  EXPECT_EQ(recv.wait(60s), 0) << recv.err();
  EXPECT_EQ(quarn::testing::read_file_text(out + "/box/fine.bin"), quarn::testing::read_file_text(folder + "/fine.bin"));
  EXPECT_EQ(std::distance(fs::directory_iterator(out + "/box"), fs::directory_iterator()), 1);
  const std::string err = send.err();
  EXPECT_NE(err.find("note: box/bad\\u{1b}[2J\\u{1b}]0;pwned\\u{7}.bin (name not usable on the receiver)\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(first_control(err), "") << err;
  EXPECT_EQ(first_control(recv.err()), "") << recv.err();
}

#ifdef QUARN_HAS_FAULTY_PROGRAM
// A sender that offers a file named with escape codes: the receiver refuses the catalog, and
// neither side's terminal gets the codes.
TEST_F(Refusals, AFileNameWithEscapeCodesReachesNeitherTerminal) {
  Peer sender, receiver;
  Proc send({quarn::testing::program_path("quarn_faulty"), "--catalog-entry", "dir/\x1b[2J\x1b]0;pwned\x07.bin", "--json", "--yes", "send",
             "--signal", hub.url(), "--code", code, file},
            sender.env());
  Proc recv = start(receiver, false, hub.url(), code);
  EXPECT_NE(recv.wait(120s), 0) << recv.err();
  EXPECT_NE(send.wait(60s), -1) << send.err();
  EXPECT_EQ(first_control(recv.err()), "") << recv.err();
  // The tool prints the receiver's raw answer itself; the program's own lines are checked.
  const std::string send_err = send.err();
  const auto at = send_err.find("quarn: error: ");
  ASSERT_NE(at, std::string::npos) << send_err;
  EXPECT_EQ(first_control(send_err.substr(at)), "") << send_err;
}
#endif

}  // namespace
}  // namespace quarn::e2e
