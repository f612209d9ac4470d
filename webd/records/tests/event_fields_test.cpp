// The progress event's bottleneck, files, links and receivers members as the page reads them.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "webd/records/event_fields.hpp"

namespace quarn::webd::records {
namespace {

// The members one call appends, inside an object of their own.
std::string written(const std::function<void(json::Writer&)>& f) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  f(w);
  w.end_object();
  return out;
}

TEST(EventFields, EveryVerdictHasItsSlugAndNoneWritesNothing) {
  using B = ledger::Bottleneck;
  const std::pair<B, std::string> cases[] = {
      {B::SourceDisk, R"({"bottleneck":"source-disk"})"},
      {B::SenderCpuHash, R"({"bottleneck":"sender-cpu"})"},
      {B::SenderCpuLoop, R"({"bottleneck":"sender-cpu"})"},
      {B::Network, R"({"bottleneck":"network"})"},
      {B::ReceiverCpu, R"({"bottleneck":"receiver-cpu"})"},
      {B::DestDisk, R"({"bottleneck":"dest-disk"})"},
      {B::ReceiverSide, R"({"bottleneck":"receiver-side"})"},
      {B::SenderOrNetwork, R"({"bottleneck":"sender-or-network"})"},
      {B::None, "{}"},
  };
  for (const auto& [verdict, json] : cases)
    EXPECT_EQ(written([&](json::Writer& w) { encode_bottleneck(w, verdict); }), json) << static_cast<int>(verdict);
}

TEST(EventFields, FileEntriesWriteTheirOptionalMembersOnlyWhenSet) {
  const EventFile files[] = {
      {0, "a.txt", 12, "", false, 0},
      {1, "b\"\n.bin", -1, "dir/b.bin", true, 1500},
      {2, "c", 0, "", true, 0},
      {3, "d", 5, "", false, -7},
  };
  EXPECT_EQ(written([&](json::Writer& w) { encode_file_entries(w, files); }),
            R"({"files":[{"index":0,"name":"a.txt","size":12},)"
            R"({"index":1,"name":"b\"\n.bin","size":-1,"relPath":"dir/b.bin","hashing":true,"hashEtaMs":1500},)"
            R"({"index":2,"name":"c","size":0,"hashing":true},)"
            R"({"index":3,"name":"d","size":5,"hashEtaMs":-7}]})");
}

TEST(EventFields, RatesThatAreNotFiniteAreNull) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const LinkRate links[] = {{"eth0", 1250000.5}, {"wlan0", nan}, {"usb", -inf}};
  EXPECT_EQ(written([&](json::Writer& w) { encode_link_rates(w, links); }),
            R"({"links":[{"name":"eth0","bytesPerSec":1250000.5},{"name":"wlan0","bytesPerSec":null},)"
            R"({"name":"usb","bytesPerSec":null}]})");
  const ReceiverStat receivers[] = {{"2", "apple-bird", true, 0.5, inf}, {"3", "", false, nan, 0}};
  EXPECT_EQ(written([&](json::Writer& w) { encode_receiver_stats(w, receivers); }),
            R"({"receivers":[{"tag":"2","sas":"apple-bird","relayed":true,"frac":0.5,"bytesPerSec":null},)"
            R"({"tag":"3","sas":"","relayed":false,"frac":null,"bytesPerSec":0.0}]})");
}

}  // namespace
}  // namespace quarn::webd::records
