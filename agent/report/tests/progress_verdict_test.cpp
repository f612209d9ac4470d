/*
 * Checks which stage classify_bottleneck blames for a slow transfer, and the names and texts of
 * some verdicts. The verdict helper loads a Stages value into a new ProgressMeter and asks for one
 * side at one rate. The table derives most sender cases from one base by changing a few fields, so
 * each row shows what that change does to the verdict.
 */
#include <gtest/gtest.h>

#include "agent/report/progress.hpp"

namespace quarn {
namespace {

constexpr std::uint64_t MiB = 1ull << 20;
constexpr std::uint64_t MS = 1'000'000;

// Fields left out of an initializer stay 0, except done: its 200 MiB with nothing resumed lets a
// case vary the stage times alone.
struct Stages {
  std::uint64_t read_ns = 0, read_bytes = 0, cpu_ns = 0, send_ns = 0, send_bytes = 0;
  std::uint64_t verify_ns = 0, write_ns = 0, write_bytes = 0;
  std::uint64_t disk_bps = 0;
  std::uint64_t done = 200 * MiB, resumed = 0;
};

std::optional<StageVerdict> verdict(const Stages& s, TransferSide side, double rate) {
  ProgressMeter m;
  m.read_ns = s.read_ns;
  m.read_bytes = s.read_bytes;
  m.cpu_ns = s.cpu_ns;
  m.send_ns = s.send_ns;
  m.send_bytes = s.send_bytes;
  m.verify_ns = s.verify_ns;
  m.write_ns = s.write_ns;
  m.write_bytes = s.write_bytes;
  m.peer_write_bps = s.disk_bps;
  m.done_bytes = s.done;
  m.resumed_bytes = s.resumed;
  return classify_bottleneck(m, side, rate);
}

TEST(Bottleneck, Table) {
  const double r45 = 45.0 * MiB;
  // Reading 100 MiB in 2 s is 50 MiB/s, just above the 45 MiB/s rate, while sending manages 250
  // MiB/s, so the source disk is blamed.
  const Stages source{.read_ns = 2000 * MS, .read_bytes = 100 * MiB, .cpu_ns = 500 * MS, .send_ns = 400 * MS,
                      .send_bytes = 100 * MiB};
  Stages net = source;
  net.read_ns = 500 * MS;
  // 100 MiB in 2.5 s is 40 MiB/s for sending, and reading rises to 200 MiB/s.
  net.send_ns = 2500 * MS;
  Stages receiver_side = net;
  // Same times as net; only the disk speed reported by the peer, 40 MiB/s, moves the verdict from
  // the network to the receiver.
  receiver_side.disk_bps = 40 * MiB;
  Stages cpu = source;
  cpu.read_ns = 400 * MS;
  cpu.cpu_ns = 2000 * MS;
  Stages short_stage = source;
  short_stage.read_ns = 40 * MS;
  Stages small_stage = source;
  // 8 MiB in 160 ms is the same 50 MiB/s as the base, so only the small sample explains the
  // missing verdict.
  small_stage.read_bytes = 8 * MiB;
  small_stage.read_ns = 160 * MS;
  Stages resumed = source;
  resumed.done = 500 * MiB;
  // 500 MiB done less 440 MiB resumed leaves 60 MiB moved in this session.
  resumed.resumed = 440 * MiB;
  Stages two = source;
  // Reading and sending both run at 50 MiB/s, equal to the rate in this row, and with two
  // candidates no stage is named.
  two.send_ns = 2000 * MS;
  // On the receiving side, writing 100 MiB in 2.5 s is 40 MiB/s against a rate of 38.
  const Stages dest{.verify_ns = 30 * MS, .write_ns = 2500 * MS, .write_bytes = 100 * MiB};
  const Stages verify_slow{.verify_ns = 2500 * MS, .write_ns = 30 * MS, .write_bytes = 100 * MiB};
  // Verifying at 200 MiB/s and writing at 250 MiB/s both leave ample room, so the cause is placed
  // outside the receiver.
  const Stages fast_receiver{.verify_ns = 500 * MS, .write_ns = 400 * MS, .write_bytes = 100 * MiB};
  const Stages both_receiver{.verify_ns = 2500 * MS, .write_ns = 2500 * MS, .write_bytes = 100 * MiB};

  struct Case {
    const char* what;
    Stages s;
    TransferSide side;
    double rate;
    std::optional<StageVerdict> want;
  };
  const Case cases[] = {
      {"source disk", source, TransferSide::Sender, r45, StageVerdict::SourceDisk},
      {"network", net, TransferSide::Sender, r45, StageVerdict::Network},
      {"receiver side", receiver_side, TransferSide::Sender, r45, StageVerdict::ReceiverSide},
      {"sender cpu", cpu, TransferSide::Sender, r45, StageVerdict::SenderCpu},
      {"40 ms stage is never valid", short_stage, TransferSide::Sender, r45, std::nullopt},
      {"8 MiB stage is never valid", small_stage, TransferSide::Sender, r45, std::nullopt},
      {"60 MiB this session", resumed, TransferSide::Sender, r45, std::nullopt},
      {"rate exactly 1", source, TransferSide::Sender, 1.0, std::nullopt},
      {"two saturated", two, TransferSide::Sender, 50.0 * MiB, std::nullopt},
      {"dest disk", dest, TransferSide::Receiver, 38.0 * MiB, StageVerdict::DestDisk},
      {"receiver cpu", verify_slow, TransferSide::Receiver, 38.0 * MiB, StageVerdict::ReceiverCpu},
      {"sender or network", fast_receiver, TransferSide::Receiver, 38.0 * MiB, StageVerdict::SenderOrNetwork},
      {"both receiver stages", both_receiver, TransferSide::Receiver, 38.0 * MiB, std::nullopt},
  };
  // EXPECT rather than ASSERT lets the later rows run after a mismatch, and c.what names the row
  // that failed.
  for (const Case& c : cases) EXPECT_EQ(verdict(c.s, c.side, c.rate), c.want) << c.what;
}

TEST(Bottleneck, NamesAndTexts) {
  EXPECT_EQ(stage_verdict_name(StageVerdict::DestDisk), "dest-disk");
  EXPECT_EQ(stage_verdict_name(StageVerdict::SenderOrNetwork), "sender-or-network");
  EXPECT_EQ(stage_verdict_text(StageVerdict::ReceiverSide), "the receiver's side (its disk/CPU)");
  EXPECT_EQ(stage_verdict_text(StageVerdict::SenderCpu), "sender CPU (hash/compress)");
}

}  // namespace
}  // namespace quarn
