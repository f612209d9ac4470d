// The same send and receive run again into the same folder after a receive that ended early:
// files the first run stored whole are kept as they are (neither sent again nor saved under a
// numbered name), the file it left half done resumes from its journal, and a file that stands there
// with other content still gets a numbered name beside it.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "tests/e2e/e2e_fixture.hpp"

namespace quarn::e2e {
namespace {

namespace fs = std::filesystem;
using quarn::testing::TempDir;

struct ReceiveAgainCase {
  const char* name;
  const char* transport;
};

class ReceiveAgain : public ::testing::TestWithParam<ReceiveAgainCase> {};

// How many lines of `text` contain `needle`.
std::size_t lines_holding(const std::string& text, const std::string& needle) {
  std::size_t n = 0, at = 0;
  while (at < text.size()) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    if (std::string_view(text).substr(at, end - at).find(needle) != std::string_view::npos) ++n;
    at = end + 1;
  }
  return n;
}

TEST_P(ReceiveAgain, KeepsWhatIsCompleteAndResumesTheRest) {
  const ReceiveAgainCase& c = GetParam();
  Hub hub;
  ASSERT_TRUE(hub.ok()) << hub.proc().err();
  TempDir work("quarn-e2e-receive-again");
  const std::string src = work.path() + "/src/batch", out = work.path() + "/out";
  const std::vector<std::pair<std::string, std::uint64_t>> smalls = {
      {"small_1.dat", 3'000}, {"small_2.dat", 70'000}, {"small_3.dat", 150'000}};
  for (std::size_t i = 0; i < smalls.size(); ++i)
    write_random_file(src + "/" + smalls[i].first, smalls[i].second, 40 + i);
  write_random_file(src + "/zbig.bin", 48ull << 20, 47);
  fs::create_directories(out);

  auto run_once = [&](const std::map<std::string, std::string>& recv_env, int& recv_status, std::string& recv_err) {
    const std::string code = fresh_code();
    ASSERT_FALSE(code.empty());
    Peer sender, receiver;
    auto send = sender.run({"--yes", "send", "--transport", c.transport, "--signal", hub.url(), "--code", code, src});
    auto recv = receiver.run(
        {"--yes", "recv", "--transport", c.transport, "--signal", hub.url(), "--out", out, "--code", code}, recv_env);
    recv_status = recv.wait(300s);
    recv_err = recv.err();
    if (recv_status == 0) {
      EXPECT_EQ(send.wait(60s), 0) << send.err();
    }
  };

  // The first receive stops its own side a few chunks into the large file, the small ones stored.
  int status = -1;
  std::string err;
  run_once({{"QUARN_TEST_STOP_AFTER_CHUNKS", "3"}}, status, err);
  ASSERT_NE(status, 0) << err;
  ASSERT_NE(status, -1) << err;
  const std::string got = out + "/batch";
  for (const auto& [name, size] : smalls) {
    ASSERT_TRUE(fs::exists(got + "/" + name)) << name << "\n" << err;
    ASSERT_EQ(quarn::testing::read_file_text(got + "/" + name), quarn::testing::read_file_text(src + "/" + name));
  }
  ASSERT_TRUE(fs::exists(got + "/zbig.bin.quarn")) << err;
  ASSERT_FALSE(fs::exists(got + "/zbig.bin")) << err;

  // Meanwhile the third small file changed here, keeping its size.
  std::string changed = quarn::testing::read_file_text(got + "/small_3.dat");
  changed[changed.size() / 2] = static_cast<char>(changed[changed.size() / 2] ^ 0x5a);
  {
    std::ofstream f(got + "/small_3.dat", std::ios::binary | std::ios::trunc);
    f << changed;
  }

  run_once({}, status, err);
  ASSERT_EQ(status, 0) << err;
  for (const char* kept : {"small_1", "small_2"}) {
    SCOPED_TRACE(kept);
    EXPECT_FALSE(fs::exists(got + "/" + kept + " (1).dat")) << err;
    EXPECT_EQ(lines_holding(err, std::string("batch/") + kept + ".dat is already complete here"), 1u) << err;
    EXPECT_EQ(quarn::testing::read_file_text(got + "/" + kept + ".dat"),
              quarn::testing::read_file_text(src + "/" + kept + ".dat"));
  }
  // The changed one stays as it is, and the sent content lands beside it.
  EXPECT_EQ(quarn::testing::read_file_text(got + "/small_3.dat"), changed);
  EXPECT_EQ(quarn::testing::read_file_text(got + "/small_3 (1).dat"), quarn::testing::read_file_text(src + "/small_3.dat"));
  EXPECT_EQ(lines_holding(err, "small_3.dat is already complete here"), 0u) << err;
  EXPECT_NE(err.find("resuming zbig.bin: "), std::string::npos) << err;
  EXPECT_EQ(quarn::testing::read_file_text(got + "/zbig.bin"), quarn::testing::read_file_text(src + "/zbig.bin"));
  EXPECT_FALSE(fs::exists(got + "/zbig.bin.quarn"));
  EXPECT_FALSE(fs::exists(got + "/zbig (1).bin"));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(got)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names.size(), 5u) << ::testing::PrintToString(names);
}

const ReceiveAgainCase RECEIVE_AGAIN_CASES[] = {{"Quic", "quic"}, {"TlsOverTcp", "https"}};

INSTANTIATE_TEST_SUITE_P(BothCarriers, ReceiveAgain, ::testing::ValuesIn(RECEIVE_AGAIN_CASES),
                         [](const ::testing::TestParamInfo<ReceiveAgainCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quarn::e2e
