// Transfers between command-line processes while something goes wrong on the way: random loss and
// delay on a direct path between two network namespaces, a datagram damaged in flight, a chunk
// damaged after the channel decrypted it, and a sender whose catalog names paths outside the
// receiver's folder or does not even parse. Every arriving file is compared byte for byte with its
// source; every damaged one must never reach its destination name.

#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <thread>

#include <fmt/core.h>

#include "agent/sink/resume.hpp"
#include "tests/e2e/e2e_fixture.hpp"
#include "tests/e2e/impair.hpp"
#include "tests/support/build_paths.hpp"

namespace quarn::e2e {
namespace {

namespace fs = std::filesystem;
using quarn::testing::TempDir;

// Subnets of 10.99.0.0/16 for this file's namespace pairs.
constexpr int LOSS_SUBNET = 171;
constexpr int FLIP_SUBNET = 172;
constexpr int LOSSY_2_SUBNET = 173;
constexpr int LOSSY_10_SUBNET = 174;
constexpr int CUT_SUBNET = 175;
constexpr int GONE_SUBNET = 176;
constexpr int TCP_SILENT_SUBNET = 177;

std::set<std::string> listing(const fs::path& root) {
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    out.insert(fs::relative(it->path(), root).generic_string());
  return out;
}

std::string error_kind(const Proc& p) {
  const auto e = first_event(json_events(p.out()), "error");
  return e.is_object() ? e.value("kind", std::string()) : std::string();
}

// --- Loss, delay and a damaged datagram on the direct path.

struct PathFault {
  const char* name;
  int subnet;
  int loss_percent;
  std::chrono::microseconds delay;
  unsigned flip_every;  // 0: no datagram damaged
  std::uint64_t size;
  std::chrono::seconds limit = 300s;  // for the receiver to finish, on a busy machine
  bool forced_quic = true;            // --transport quic, else the default route
  friend void PrintTo(const PathFault& f, std::ostream* os) { *os << f.name; }
};

class ImpairedPath : public ::testing::TestWithParam<PathFault> {};

TEST_P(ImpairedPath, FileArrivesIntactOverDirectQuic) {
  const PathFault& f = GetParam();
  if (auto why = NamespacePair::unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
  NamespacePair pair(f.subnet);
  ASSERT_EQ(pair.error(), "");
  if (f.loss_percent > 0) {
    ASSERT_EQ(pair.drop_udp(f.loss_percent), "");
  }
  if (f.delay.count() > 0 || f.flip_every > 0) {
    const std::string started = pair.start_packet_helper(f.delay, f.flip_every);
    if (started.find("was not built") != std::string::npos) GTEST_SKIP() << started;
    ASSERT_EQ(started, "");
  }

  // The hub sits at the receiver's address: its TCP crosses the veth untouched by the UDP rules.
  Hub hub({}, {}, pair.receiver_ns(), pair.receiver_ip() + ":0");
  ASSERT_TRUE(hub.ok()) << hub.proc().err();
  TempDir work("quarn-e2e-faults");
  const std::string src = work.path() + "/src/payload.bin", out = work.path() + "/out";
  write_random_file(src, f.size, 11);
  fs::create_directories(out);

  const std::string code = fresh_code();
  ASSERT_FALSE(code.empty());
  Peer sender(pair.sender_ns()), receiver(pair.receiver_ns());
  std::vector<std::string> send_args = {"--json", "--yes", "send", "--signal", hub.url(), "--code", code};
  std::vector<std::string> recv_args = {"--json", "--yes", "recv", "--signal", hub.url(), "--out", out, "--code", code};
  if (f.forced_quic)
    for (auto* args : {&send_args, &recv_args}) args->insert(args->end(), {"--transport", "quic"});
  send_args.push_back(src);
  auto send = sender.run(send_args);
  auto recv = receiver.run(recv_args);
  ASSERT_EQ(recv.wait(f.limit), 0) << recv.err();
  ASSERT_EQ(send.wait(60s), 0) << send.err();
  const std::string helper = pair.stop_packet_helper();

  EXPECT_EQ(compare_trees(work.path() + "/src", out), "");
  // Every stream moved: none went the receiver's 90 s without a frame.
  EXPECT_EQ(recv.err().find("stalled"), std::string::npos) << recv.err() << "\nsender:\n" << send.err();
  const auto connected = first_event(json_events(recv.out()), "connected");
  ASSERT_TRUE(connected.is_object()) << recv.out();
  EXPECT_EQ(connected["transport"], "quic");
  EXPECT_EQ(connected["relayed"], false);
  if (f.loss_percent > 0) {
    const long long dropped = pair.dropped_udp();
    EXPECT_GT(dropped, 0);
    std::cerr << "[" << f.name << "] datagrams dropped: " << dropped << "\n";
  }
  if (f.flip_every > 0) {
    // The damaged datagrams reached the receiving program: only the channel's check stood between
    // them and the file.
    EXPECT_GT(flipped_datagrams(helper), 0) << helper;
    std::cerr << "[" << f.name << "] datagrams damaged: " << flipped_datagrams(helper) << "\n";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ImpairedPath,
    ::testing::Values(PathFault{"Loss5PercentDelay50ms", LOSS_SUBNET, 5, std::chrono::milliseconds(50), 0, 3'000'000},
                      PathFault{"BitFlippedInOneOf20Datagrams", FLIP_SUBNET, 0, std::chrono::microseconds(0), 20,
                                4'000'000},
                      // A lossy, distant link on the default route: every chunk of a 100 MB file, none left
                      // behind.
                      PathFault{"Loss2PercentDelay50ms100MB", LOSSY_2_SUBNET, 2, std::chrono::milliseconds(50), 0,
                                100'000'000, 600s, false},
                      PathFault{"Loss10PercentDelay50ms100MB", LOSSY_10_SUBNET, 10, std::chrono::milliseconds(50), 0,
                                100'000'000, 600s, false}),
    [](const ::testing::TestParamInfo<PathFault>& info) { return std::string(info.param.name); });

// --- One subflow cut off for a while.

// The direct path's second QUIC connection (the upgrade subflow, which carries the data streams)
// loses every datagram for at least 5 s mid-file: its chunks are finished over the first
// connection meanwhile, and the file arrives whole once the cut ends.
TEST(Faults, ChunksOfACutOffSubflowAreFinishedByTheOther) {
  if (auto why = NamespacePair::unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
  NamespacePair pair(CUT_SUBNET);
  ASSERT_EQ(pair.error(), "");
  ASSERT_EQ(pair.drop_udp(2), "");
  const std::string started = pair.start_packet_helper(std::chrono::milliseconds(50));
  if (started.find("was not built") != std::string::npos) GTEST_SKIP() << started;
  ASSERT_EQ(started, "");

  Hub hub({}, {}, pair.receiver_ns(), pair.receiver_ip() + ":0");
  ASSERT_TRUE(hub.ok()) << hub.proc().err();
  TempDir work("quarn-e2e-cut");
  const std::string src = work.path() + "/src/payload.bin", out = work.path() + "/out";
  write_random_file(src, 100'000'000, 15);
  fs::create_directories(out);
  constexpr std::uint16_t SUBFLOW_PORT = 41975;

  const std::string code = fresh_code();
  ASSERT_FALSE(code.empty());
  Peer sender(pair.sender_ns()), receiver(pair.receiver_ns());
  // The bonded subflow's line is a detail: only a verbose run prints it.
  auto send = sender.run({"--json", "--yes", "send", "--verbose", "--signal", hub.url(), "--code", code, src});
  auto recv = receiver.run({"--json", "--yes", "recv", "--signal", hub.url(), "--out", out, "--code", code},
                           {{"QUARN_MC_UDP_PORT", std::to_string(SUBFLOW_PORT)}});
  ASSERT_TRUE(send.wait_for_err("[direct-upgrade] bonded a real-UDP subflow", 120s)) << send.err();

  // Cut once a few chunks are in.
  auto done_chunks = [&] { return latest_progress(recv.out()).first; };
  for (auto waited = 0ms; done_chunks() < 3 && waited < 300s && recv.running(); waited += 100ms)
    std::this_thread::sleep_for(100ms);
  ASSERT_GE(done_chunks(), 3u) << recv.err();
  ASSERT_EQ(pair.block_udp_port(SUBFLOW_PORT), "");
  const std::uint64_t at_cut = done_chunks();
  // The cut holds 5 s at least, and until three more chunks came the other way.
  std::this_thread::sleep_for(5s);
  for (auto waited = 0ms; done_chunks() < at_cut + 3 && waited < 300s && recv.running(); waited += 100ms)
    std::this_thread::sleep_for(100ms);
  const std::uint64_t during_cut = done_chunks() - at_cut;
  const long long cut_off = pair.blocked_udp();
  ASSERT_EQ(pair.unblock_udp_port(), "");
  EXPECT_GE(during_cut, 3u) << recv.err();
  EXPECT_GT(cut_off, 0);

  ASSERT_EQ(recv.wait(600s), 0) << recv.err();
  ASSERT_EQ(send.wait(60s), 0) << send.err();
  pair.stop_packet_helper();
  EXPECT_EQ(compare_trees(work.path() + "/src", out), "");
  EXPECT_EQ(recv.err().find("stalled"), std::string::npos) << recv.err();
  std::cerr << "[cut] chunks finished while the subflow was cut off: " << during_cut << ", datagrams dropped: "
            << cut_off << "\n";
}

// The receiver's "connected" event once `chunks` chunks are in (null when they never came).
nlohmann::json connected_once_moving(Proc& recv, std::uint64_t chunks) {
  auto done_chunks = [&] { return latest_progress(recv.out()).first; };
  for (auto waited = 0ms; done_chunks() < chunks && waited < 300s && recv.running(); waited += 100ms)
    std::this_thread::sleep_for(100ms);
  if (done_chunks() < chunks) return nullptr;
  return first_event(json_events(recv.out()), "connected");
}

// After a path was lost mid-file: the receive went on (the file arrived whole) or ended with a kind,
// within `limit`, and the sender ended too.
void expect_went_on_or_ended_with_a_kind(Proc& recv, Proc& send, const std::string& src, const std::string& out,
                                         std::chrono::seconds limit, const std::string& what) {
  const int status = recv.wait(limit);
  ASSERT_NE(status, -1) << "the receive never finished after " << what << "\nreceiver:\n"
                        << recv.err() << "\nsender:\n" << send.err();
  if (status == 0) {
    EXPECT_EQ(compare_trees(src, out), "");
  } else {
    EXPECT_NE(error_kind(recv), "") << recv.out();
  }
  EXPECT_NE(send.wait(120s), -1) << "the sender never finished\n" << send.err();
  std::cerr << "[" << what << "] receiver ended with " << status << ", error kind '" << error_kind(recv) << "'\n";
}

// --- The UDP path gone for good.

// Every datagram between the two is dropped mid-file, for good, while their TCP still passes: the
// ICE path reports itself disconnected and fails. The receive must then either go on over another
// route (the file arrives whole) or end with a kind, within a bound: never wait for ever.
TEST(Faults, AReceiveWhoseUdpPathIsLostForGoodGoesOnOrEndsWithAKind) {
  if (auto why = NamespacePair::unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
  NamespacePair pair(GONE_SUBNET);
  ASSERT_EQ(pair.error(), "");
  Hub hub({}, {}, pair.receiver_ns(), pair.receiver_ip() + ":0");
  ASSERT_TRUE(hub.ok()) << hub.proc().err();
  TempDir work("quarn-e2e-udp-gone");
  const std::string src = work.path() + "/src/payload.bin", out = work.path() + "/out";
  write_random_file(src, 40'000'000, 16);
  fs::create_directories(out);

  const std::string code = fresh_code();
  ASSERT_FALSE(code.empty());
  Peer sender(pair.sender_ns()), receiver(pair.receiver_ns());
  // Paced (2 MB/s), so the file is still on its way when the path goes.
  auto send = sender.run({"--json", "--yes", "send", "--signal", hub.url(), "--code", code, "--bandwidth", "16", src});
  auto recv = receiver.run({"--json", "--yes", "recv", "--signal", hub.url(), "--out", out, "--code", code});
  const auto connected = connected_once_moving(recv, 2);
  ASSERT_TRUE(connected.is_object()) << recv.out() << recv.err();
  if (connected["transport"] != "quic") GTEST_SKIP() << "the transfer did not go over UDP: " << connected.dump();
  ASSERT_EQ(pair.drop_udp(100), "");
  expect_went_on_or_ended_with_a_kind(recv, send, work.path() + "/src", out, 420s, "its UDP path went");
}

// --- The TLS-over-TCP path gone silent.

// Mid-file every TCP segment between the two but the hub's is dropped, as when the link under an
// established connection goes away (an address removed, a Wi-Fi gone): the kernel retransmits into
// the void for many minutes and the sockets report nothing. The transfer must notice the silent
// connections and go on (over the hub's relay here) or end with a kind, within a bound.
TEST(Faults, AReceiveWhoseTcpConnectionsGoSilentGoesOnOrEndsWithAKind) {
  if (auto why = NamespacePair::unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
  NamespacePair pair(TCP_SILENT_SUBNET);
  ASSERT_EQ(pair.error(), "");
  Hub hub({"-enable-relay", "-relay-tcp-addr", pair.receiver_ip() + ":0", "-relay-bytes-per-sec", "0"}, {},
          pair.receiver_ns(), pair.receiver_ip() + ":0");
  ASSERT_TRUE(hub.ok()) << hub.proc().err();
  ASSERT_NE(hub.relay_port(), 0) << hub.proc().err();
  TempDir work("quarn-e2e-tcp-silent");
  const std::string src = work.path() + "/src/payload.bin", out = work.path() + "/out";
  write_random_file(src, 40'000'000, 17);
  fs::create_directories(out);

  const std::string code = fresh_code();
  ASSERT_FALSE(code.empty());
  Peer sender(pair.sender_ns()), receiver(pair.receiver_ns());
  // Paced (2 MB/s), so the file is still on its way when the connections go silent.
  auto send = sender.run({"--json", "--yes", "send", "--transport", "https", "--signal", hub.url(), "--code", code,
                          "--bandwidth", "16", src});
  auto recv = receiver.run(
      {"--json", "--yes", "recv", "--transport", "https", "--signal", hub.url(), "--out", out, "--code", code});
  const auto connected = connected_once_moving(recv, 2);
  ASSERT_TRUE(connected.is_object()) << recv.out() << recv.err();
  if (connected["transport"] != "https" || connected["relayed"] != false)
    GTEST_SKIP() << "the transfer did not go over a direct TCP connection: " << connected.dump();
  ASSERT_EQ(pair.silence_tcp_but({hub.port(), hub.relay_port()}), "");
  expect_went_on_or_ended_with_a_kind(recv, send, work.path() + "/src", out, 300s, "its TCP connections went silent");
}

// --- A chunk damaged after decryption.

TEST(Faults, ChunkDamagedAfterDecryptionIsRefusedAndNeverStored) {
  Hub hub;
  ASSERT_TRUE(hub.ok()) << hub.proc().err();
  TempDir work("quarn-e2e-flip");
  const std::string src = work.path() + "/src/damaged.bin", out = work.path() + "/out";
  // Several chunks: the ones on the undamaged streams are stored and journaled.
  write_random_file(src, 12'000'000, 12);
  fs::create_directories(out);

  const std::string code = fresh_code();
  ASSERT_FALSE(code.empty());
  Peer sender, receiver;
  auto send = sender.run({"--json", "--yes", "send", "--signal", hub.url(), "--code", code, src});
  // Byte 300000 of the first data stream lies inside its first chunk's payload whatever the chunk
  // size the sender picks (1 MiB at the least).
  std::vector<std::string> argv = {quarn::testing::program_path("quarn_faulty"), "--flip-received-byte", "300000", "--json", "--yes", "recv",
                                   "--signal",       hub.url(),            "--out",  out,      "--code", code};
  Proc recv(argv, receiver.env());
  EXPECT_NE(recv.wait(120s), 0) << recv.err();
  EXPECT_NE(send.wait(60s), 0) << send.err();

  EXPECT_NE(recv.err().find("quarn_faulty: flipped"), std::string::npos) << recv.err();
  EXPECT_EQ(error_kind(recv), "HashMismatch") << recv.out();
  // The receiver stops its streams before it reports the failure: the sender ends on the report
  // without taking the stopped streams for a lost path.
  EXPECT_EQ(send.err().find("dropped mid-file"), std::string::npos) << send.err();
  EXPECT_EQ(send.err().find("multiconnect"), std::string::npos) << send.err();
  const auto failed = first_event(json_events(recv.out()), "error");
  const std::string message = failed.is_object() ? failed.value("message", std::string()) : std::string();
  EXPECT_NE(message.find("hash_mismatch"), std::string::npos) << recv.out();
  EXPECT_FALSE(fs::exists(out + "/damaged.bin"));
  // What stayed is the partial file and its journal; every chunk the journal holds is the source's.
  const fs::path sidecar = sidecar_path_for(out + "/damaged.bin");
  std::uint64_t kept = 0;
  if (fs::exists(sidecar)) {
    auto decoded = decode_sidecar(quarn::testing::read_file_text(sidecar.string()));
    ASSERT_TRUE(decoded) << decoded.error().message;
    std::ifstream a(src, std::ios::binary), b(out + "/damaged.bin.quarn", std::ios::binary);
    std::vector<char> x(decoded->chunk_size), y(decoded->chunk_size);
    for (std::uint64_t i = 0; i < decoded->chunk_count; ++i) {
      if (i / 8 >= decoded->have_bitmap.size() || !((decoded->have_bitmap[i / 8] >> (7 - i % 8)) & 1)) continue;
      const auto off = static_cast<std::streamoff>(i * decoded->chunk_size);
      a.seekg(off);
      b.seekg(off);
      a.read(x.data(), static_cast<std::streamsize>(x.size()));
      b.read(y.data(), static_cast<std::streamsize>(y.size()));
      ASSERT_EQ(a.gcount(), b.gcount()) << "chunk " << i;
      ++kept;
      EXPECT_TRUE(std::equal(x.begin(), x.begin() + a.gcount(), y.begin())) << "chunk " << i;
    }
  }

  std::cerr << "[damaged] verified chunks kept for a resume: " << kept << "\n";

  // The unchanged program then finishes the file from what was kept, and it is the source's.
  const std::string again = fresh_code();
  auto resend = sender.run({"--json", "--yes", "send", "--signal", hub.url(), "--code", again, src});
  auto rerecv = receiver.run({"--json", "--yes", "recv", "--signal", hub.url(), "--out", out, "--code", again});
  ASSERT_EQ(rerecv.wait(120s), 0) << rerecv.err();
  ASSERT_EQ(resend.wait(60s), 0) << resend.err();
  EXPECT_EQ(compare_trees(work.path() + "/src", out), "");
}

// --- A catalog naming paths outside the destination.

struct HostileCatalog {
  const char* name;
  std::vector<std::string> entries;
  std::vector<std::string> empty_dirs;
  friend void PrintTo(const HostileCatalog& c, std::ostream* os) { *os << c.name; }
};

class HostileCatalogs : public ::testing::TestWithParam<HostileCatalog> {};

TEST_P(HostileCatalogs, ReceiverRefusesAndWritesNothing) {
  const HostileCatalog& c = GetParam();
  Hub hub;
  ASSERT_TRUE(hub.ok()) << hub.proc().err();
  // The destination is a folder inside `root`; nothing may appear in `root` beside it.
  TempDir root("quarn-e2e-catalog");
  const std::string out = root.path() + "/inbox/deeper";
  fs::create_directories(out);
  const std::string offered = root.path() + "/offered.bin";
  write_random_file(offered, 1000, 13);
  const auto before = listing(root.path());

  const std::string code = fresh_code();
  ASSERT_FALSE(code.empty());
  Peer sender, receiver;
  std::vector<std::string> argv = {quarn::testing::program_path("quarn_faulty")};
  for (const auto& e : c.entries) argv.insert(argv.end(), {"--catalog-entry", e});
  for (const auto& d : c.empty_dirs) argv.insert(argv.end(), {"--catalog-empty-dir", d});
  argv.insert(argv.end(), {"--json", "--yes", "send", "--signal", hub.url(), "--code", code, offered});
  Proc send(argv, sender.env());
  auto recv = receiver.run({"--json", "--yes", "recv", "--signal", hub.url(), "--out", out, "--code", code});
  EXPECT_NE(recv.wait(120s), 0) << recv.err();
  // The receiver closes its connection and ends right after its refusal; the refusal and the close
  // still reach the sender, which ends with the receiver's reason rather than waiting out its idle
  // time-out (far beyond this wait).
  EXPECT_NE(send.wait(10s), -1) << send.out() << send.err();
  EXPECT_EQ(error_kind(send), "BadCatalog") << send.out() << send.err();

  EXPECT_EQ(error_kind(recv), "BadCatalog") << recv.out() << recv.err();
  EXPECT_FALSE(first_event(json_events(recv.out()), "file").is_object()) << recv.out();
  EXPECT_EQ(listing(root.path()), before);
  for (const char* outside : {"/tmp/quarn-e2e-abs.bin", "/tmp/quarn-e2e-abs-dir"}) EXPECT_FALSE(fs::exists(outside));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, HostileCatalogs,
    ::testing::Values(HostileCatalog{"ParentOfDestination", {"../escape.bin"}, {}},
                      HostileCatalog{"TwoLevelsUp", {"ok/../../escape.bin"}, {}},
                      HostileCatalog{"AbsolutePath", {"/tmp/quarn-e2e-abs.bin"}, {}},
                      HostileCatalog{"DotDotAsName", {".."}, {}},
                      HostileCatalog{"GoodFileBesideBadOne", {"fine.bin", "../../escape.bin"}, {}},
                      HostileCatalog{"EmptyFolderAbove", {"fine.bin"}, {"../escaped-dir"}},
                      HostileCatalog{"AbsoluteEmptyFolder", {"fine.bin"}, {"/tmp/quarn-e2e-abs-dir"}},
                      // Paths that cannot all land below one folder.
                      HostileCatalog{"FileWhereALaterEntryNeedsAFolder", {"p.bin", "p.bin/q.bin"}, {}},
                      HostileCatalog{"FolderOfAnEarlierEntryIsALaterFile", {"d/p.bin/q.bin", "d/p.bin"}, {}}),
    [](const ::testing::TestParamInfo<HostileCatalog>& info) { return std::string(info.param.name); });

// --- A destination that holds a link to a folder outside it.

// The real sender offers a folder whose name the destination holds as a link to a folder elsewhere:
// the file is refused as the bad manifest it is, nothing lands behind the link, and no file is
// announced as started.
TEST(Faults, AFolderLinkInTheDestinationIsRefusedAsABadManifest) {
  Hub hub;
  ASSERT_TRUE(hub.ok()) << hub.proc().err();
  TempDir root("quarn-e2e-link");
  const std::string src = root.path() + "/src/d", out = root.path() + "/out", elsewhere = root.path() + "/elsewhere";
  write_random_file(src + "/a.bin", 1000, 16);
  fs::create_directories(out);
  fs::create_directories(elsewhere);
  fs::create_directory_symlink(elsewhere, out + "/d");

  const std::string code = fresh_code();
  ASSERT_FALSE(code.empty());
  Peer sender, receiver;
  auto send = sender.run({"--json", "--yes", "send", "--signal", hub.url(), "--code", code, src});
  auto recv = receiver.run({"--json", "--yes", "recv", "--signal", hub.url(), "--out", out, "--code", code});
  EXPECT_NE(recv.wait(120s), 0) << recv.err();
  EXPECT_NE(send.wait(60s), -1) << send.err();

  const auto failed = first_event(json_events(recv.out()), "error");
  ASSERT_TRUE(failed.is_object()) << recv.out();
  EXPECT_EQ(failed.value("kind", std::string()), "BadManifest") << recv.out();
  EXPECT_EQ(failed.value("message", std::string()), "bad_manifest: refusing to follow a symlink in the destination: d");
  EXPECT_FALSE(first_event(json_events(recv.out()), "file").is_object()) << recv.out();
  EXPECT_EQ(listing(elsewhere), std::set<std::string>{});
  EXPECT_TRUE(fs::is_symlink(out + "/d"));
  EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 1);
}

// --- A catalog or Hello that does not parse.

struct MalformedRecord {
  const char* name;
  std::vector<std::string> faulty_args;  // the fault options of quarn_faulty
  std::string kind;                      // the error kind both sides end with
  std::string message;                   // the receiver's error, without the position
  std::string refusal;                   // the code and text of the receiver's answer
  // Where the reader stopped in the payload (the last fault argument): at this character, at its
  // end (0) for a problem in the decoded record, or nowhere ('-') for a record that decoded.
  char at = 0;
  std::string expected_message() const {
    if (at == '-') return message;
    const std::string& payload = faulty_args.back();
    const std::size_t offset = at ? payload.find(at) : payload.size();
    return fmt::format("{} at line 1 column {}", message, offset + 1);
  }
  friend void PrintTo(const MalformedRecord& r, std::ostream* os) { *os << r.name; }
};

const std::string GOOD_HASH(64, 'a');

// The root hash quarn_faulty gives its made-up entries.
std::string hex_5a() {
  std::string out;
  for (int i = 0; i < 32; ++i) out += "5a";
  return out;
}

std::string catalog_with(const std::string& manifest) {
  return R"({"transferId":"t","files":[{"name":"ok.bin","size":1000,"chunkSize":1048576,"chunkCount":1,"rootHash":")" +
         GOOD_HASH + R"("},)" + manifest + "]}";
}

class MalformedRecords : public ::testing::TestWithParam<MalformedRecord> {};

TEST_P(MalformedRecords, ReceiverAnswersWithTheRefusalAndNamesTheReason) {
  const MalformedRecord& r = GetParam();
  Hub hub;
  ASSERT_TRUE(hub.ok()) << hub.proc().err();
  TempDir root("quarn-e2e-malformed");
  const std::string out = root.path() + "/out", offered = root.path() + "/offered.bin";
  fs::create_directories(out);
  write_random_file(offered, 1000, 14);

  const std::string code = fresh_code();
  Peer sender, receiver;
  std::vector<std::string> argv = {quarn::testing::program_path("quarn_faulty")};
  argv.insert(argv.end(), r.faulty_args.begin(), r.faulty_args.end());
  argv.insert(argv.end(), {"--json", "--yes", "send", "--signal", hub.url(), "--code", code, offered});
  Proc send(argv, sender.env());
  auto recv = receiver.run({"--json", "--yes", "recv", "--signal", hub.url(), "--out", out, "--code", code});
  EXPECT_NE(recv.wait(120s), 0) << recv.err();
  EXPECT_NE(send.wait(10s), -1) << send.out() << send.err();

  // The sender is told why, rather than seeing its stream end.
  EXPECT_NE(send.err().find("quarn_faulty: receiver answered frame 5"), std::string::npos) << send.err();
  EXPECT_EQ(error_kind(send), r.kind) << send.out() << send.err();
  EXPECT_EQ(error_kind(recv), r.kind) << recv.out() << recv.err();
  const auto refused = first_event(json_events(send.out()), "error");
  ASSERT_TRUE(refused.is_object()) << send.out();
  EXPECT_EQ(refused.value("message", std::string()), "peer error: " + r.refusal) << send.out();
  const auto failed = first_event(json_events(recv.out()), "error");
  ASSERT_TRUE(failed.is_object()) << recv.out();
  EXPECT_EQ(failed.value("message", std::string()), r.expected_message());
  EXPECT_EQ(listing(out), std::set<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Faults, MalformedRecords,
    ::testing::Values(
        MalformedRecord{"RootHashOfTheWrongLength",
                        {"--catalog-text",
                         catalog_with(R"({"name":"short.bin","size":1,"chunkSize":1048576,"chunkCount":1,"rootHash":"abcd"})")},
                        "BadCatalog",
                        "bad catalog: files[1] \"short.bin\": rootHash: invalid hash: want 64 lowercase hex chars",
                        "bad_catalog catalog rejected"},
        MalformedRecord{"NegativeSize",
                        {"--catalog-text", catalog_with(R"({"name":"neg.bin","size":-5,"chunkSize":1048576,"chunkCount":1,"rootHash":")" +
                                                        GOOD_HASH + R"("})")},
                        "BadCatalog",
                        "bad catalog: files[1] \"neg.bin\": invalid value: integer `-5`, expected a count",
                        "bad_catalog catalog rejected"},
        MalformedRecord{"RawControlCharacter",
                        {"--catalog-text", catalog_with("{\"name\":\"bell\x07.bin\",\"size\":1,\"chunkSize\":1048576,"
                                                        "\"chunkCount\":1,\"rootHash\":\"" + GOOD_HASH + "\"}")},
                        "BadCatalog",
                        "bad catalog: control character (\\u0000-\\u001F) found while parsing a string",
                        "bad_catalog catalog rejected", '\x07'},
        MalformedRecord{"HelloThatDoesNotParse",
                        {"--catalog-entry", "a.bin", "--hello-text", R"({"version":1,"transferId":"t","streams":-1})"},
                        "BadManifest",
                        "bad manifest: missing field `manifest`",
                        "bad_manifest hello rejected"},
        MalformedRecord{"HelloThatDiffersFromTheCatalog",
                        {"--catalog-entry", "a.bin", "--hello-text",
                         R"({"version":1,"transferId":"t","manifest":{"name":"a.bin","size":999,"chunkSize":1048576,"chunkCount":1,"rootHash":")" +
                             hex_5a() + R"(","relPath":"a.bin"},"streams":1})"},
                        "BadManifest",
                        "bad manifest: the sender's Hello for \"a.bin\" differs from its catalog entry (size)",
                        "bad_manifest hello does not match catalog", '-'}),
    [](const ::testing::TestParamInfo<MalformedRecord>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quarn::e2e
