// The command-line program with one fault installed through the seams the send and receive paths
// offer; built for the end-to-end tests only. Leading options choose the fault, the rest is an
// ordinary `quarn` command line:
//
//   quarn_faulty --flip-received-byte OFFSET recv ...
//       the receiver flips one bit of the byte at OFFSET of the first data stream it accepts, after
//       the channel decrypted it and before the chunk is checked;
//   quarn_faulty --catalog-entry REL [--catalog-entry REL ...] [--catalog-empty-dir REL ...] send ... PATH
//       the sender offers a catalog it made up (one 1000-byte file per entry, at relative path REL,
//       named by its last component) in place of PATH's, and reports the receiver's answer;
//   quarn_faulty --catalog-text TEXT send ... PATH
//       the same with TEXT sent as the catalog frame's payload, byte for byte;
//   quarn_faulty --catalog-entry REL --hello-text TEXT send ... PATH
//       after the receiver's selection, TEXT is sent as the first Hello's payload;
//   quarn_faulty --identity-key none tag ... offers accept ID ...
//       the receiver of a person's offer presents no identity key, as a client that has none does:
//       the key installed for the transfer is taken away before each session is set up.

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent/catalog/peer_records.hpp"
#include "agent/control/control_records.hpp"
#include "agent/jobs/send_ladder.hpp"
#include "agent/send/send.hpp"
#include "cli/commands/receive.hpp"
#include "cli/commands/send.hpp"
#include "cli/shell/entry.hpp"
#include "core/identity.hpp"
#include "transport/data_conn.hpp"
#include "transport/frame.hpp"

namespace {

namespace asio = boost::asio;
using namespace quarn;

// --- The receive-side flip.

class FlipRecvStream final : public DataRecvStream {
 public:
  FlipRecvStream(std::unique_ptr<DataRecvStream> inner, std::uint64_t at) : inner_(std::move(inner)), at_(at) {}

  asio::awaitable<IoResult<std::size_t>> read(std::span<std::uint8_t> buffer) override {
    auto n = co_await inner_->read(buffer);
    if (n && *n > 0) {
      if (!flipped_ && at_ >= seen_ && at_ < seen_ + *n) {
        buffer[static_cast<std::size_t>(at_ - seen_)] ^= 0x10;
        flipped_ = true;
        std::fprintf(stderr, "quarn_faulty: flipped a bit of received byte %llu\n",
                     static_cast<unsigned long long>(at_));
      }
      seen_ += *n;
    }
    co_return n;
  }

 private:
  std::unique_ptr<DataRecvStream> inner_;
  std::uint64_t at_;
  std::uint64_t seen_ = 0;
  bool flipped_ = false;
};

// Forwards everything; the second bidirectional stream accepted (the first data stream, after the
// control stream) reads through a FlipRecvStream. One flip per process.
class FlipConn final : public DataConn {
 public:
  FlipConn(std::shared_ptr<const DataConn> inner, std::uint64_t at) : inner_(std::move(inner)), at_(at) {}

  asio::awaitable<Result<BiStream>> open_bi() const override { co_return co_await inner_->open_bi(); }
  asio::awaitable<Result<BiStream>> accept_bi() const override {
    auto bi = co_await inner_->accept_bi();
    if (bi && accepted_.fetch_add(1) == 1 && !armed_used().exchange(true))
      bi->recv = std::make_unique<FlipRecvStream>(std::move(bi->recv), at_);
    co_return bi;
  }
  asio::awaitable<Result<std::unique_ptr<DataStream>>> open_uni() const override {
    co_return co_await inner_->open_uni();
  }
  asio::awaitable<Result<std::unique_ptr<DataRecvStream>>> accept_uni() const override {
    co_return co_await inner_->accept_uni();
  }
  asio::awaitable<void> closed() const override { co_await inner_->closed(); }
  void close(std::uint32_t code, ByteView reason) const override { inner_->close(code, reason); }
  std::optional<std::string> peer_fingerprint() const override { return inner_->peer_fingerprint(); }
  Result<SasKeyingMaterial> sas_keying_material() const override { return inner_->sas_keying_material(); }
  std::vector<SubflowInfo> subflows() const override { return inner_->subflows(); }
  std::size_t subflow_count() const override { return inner_->subflow_count(); }
  void prepare_lanes(std::uint32_t count) const override { inner_->prepare_lanes(count); }
  std::shared_ptr<QuicConnection> quic_connection() const override { return inner_->quic_connection(); }
  asio::awaitable<Result<PlacedBiStream>> open_bi_any() const override { co_return co_await inner_->open_bi_any(); }
  asio::awaitable<Result<PlacedBiStream>> open_bi_on(std::size_t slot) const override {
    co_return co_await inner_->open_bi_on(slot);
  }

 private:
  static std::atomic<bool>& armed_used() {
    static std::atomic<bool> used{false};
    return used;
  }

  std::shared_ptr<const DataConn> inner_;
  std::uint64_t at_;
  mutable std::atomic<int> accepted_{0};
};

void install_receive_flip(std::uint64_t at) {
  cli::ReceiveSeams product = cli::filled_receive_seams({}, cli::Output(), cli::UsageMark());
  cli::ReceiveSeams seams;
  seams.establish = [inner = product.establish,
                     at](EstablishRequest request) -> asio::awaitable<Result<EstablishedSession>> {
    auto session = co_await inner(std::move(request));
    if (session && session->conn) session->conn = std::make_shared<FlipConn>(session->conn, at);
    co_return session;
  };
  cli::set_receive_seams(std::move(seams));
}

// --- The receiver without an identity key.

void install_keyless_receive() {
  cli::ReceiveSeams product = cli::filled_receive_seams({}, cli::Output(), cli::UsageMark());
  cli::ReceiveSeams seams;
  seams.establish = [inner = product.establish](EstablishRequest request) -> asio::awaitable<Result<EstablishedSession>> {
    set_identity_seed(std::nullopt);
    auto session = co_await inner(std::move(request));
    co_return session;
  };
  cli::set_receive_seams(std::move(seams));
}

// --- The made-up catalog.

struct CraftedCatalog {
  std::vector<std::string> entries;
  std::vector<std::string> empty_dirs;
  std::optional<std::string> catalog_text;
  std::optional<std::string> hello_text;
};

std::string last_component(const std::string& rel) {
  const auto cut = rel.find_last_of('/');
  return cut == std::string::npos ? rel : rel.substr(cut + 1);
}

ByteView text_view(const std::string& s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

asio::awaitable<Result<void>> offer_crafted(CraftedCatalog crafted, EstablishedSession session) {
  auto control = co_await session.conn->open_bi();
  if (!control) co_return std::unexpected(control.error());
  Catalog catalog;
  catalog.transfer_id = new_transfer_id();
  for (const std::string& rel : crafted.entries) {
    FileManifest m;
    m.name = last_component(rel);
    m.rel_path = rel;
    m.size = 1000;
    m.chunk_size = 1 << 20;
    m.chunk_count = 1;
    m.root_hash.fill(0x5a);
    catalog.files.push_back(std::move(m));
  }
  catalog.features = {std::string(FEATURE_REDIAL)};
  catalog.empty_dirs = crafted.empty_dirs;
  const std::string body = crafted.catalog_text.value_or(encode_catalog(catalog));
  auto written = co_await write_frame(*control->send, FRAME_CATALOG, text_view(body));
  if (!written) co_return fail(ErrorKind::Io, "send catalog: " + written.error().message);
  auto frame = co_await read_frame(*control->recv);
  if (!frame) co_return fail(ErrorKind::Io, "read answer: " + frame.error().message);
  if (crafted.hello_text && frame->kind == FRAME_SELECT) {
    const std::string hello = *crafted.hello_text;
    auto sent = co_await write_frame(*control->send, FRAME_HELLO, text_view(hello));
    if (!sent) co_return fail(ErrorKind::Io, "send hello: " + sent.error().message);
    frame = co_await read_frame(*control->recv);
    if (!frame) co_return fail(ErrorKind::Io, "read answer: " + frame.error().message);
  }
  const std::string text(frame->body.begin(), frame->body.end());
  std::fprintf(stderr, "quarn_faulty: receiver answered frame %u: %s\n", static_cast<unsigned>(frame->kind),
               text.c_str());
  if (frame->kind == FRAME_PROTO_ERROR) co_return std::unexpected(peer_error_of(text));
  co_return fail(ErrorKind::Invalid, "receiver accepted the made-up catalog");
}

void install_crafted_catalog(CraftedCatalog crafted) {
  cli::SendServices services;
  services.ladder = [crafted](SendLadderArgs args) -> asio::awaitable<Result<void>> {
    args.seams.send = [crafted](std::vector<std::filesystem::path>, EstablishedSession session,
                                std::shared_ptr<ProgressMeter>, CompressionChoice) {
      return offer_crafted(crafted, std::move(session));
    };
    // A refused catalog is final: one attempt.
    args.policy.max_attempts = 1;
    co_return co_await reconnect_ladder(std::move(args));
  };
  cli::set_send_services(std::move(services));
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> rest = {argv[0]};
  CraftedCatalog crafted;
  bool craft = false;
  int i = 1;
  for (; i + 1 < argc; i += 2) {
    const std::string_view opt = argv[i];
    if (opt == "--identity-key" && std::string_view(argv[i + 1]) == "none") {
      install_keyless_receive();
    } else if (opt == "--flip-received-byte") {
      install_receive_flip(std::strtoull(argv[i + 1], nullptr, 10));
    } else if (opt == "--catalog-entry") {
      crafted.entries.emplace_back(argv[i + 1]);
      craft = true;
    } else if (opt == "--catalog-empty-dir") {
      crafted.empty_dirs.emplace_back(argv[i + 1]);
      craft = true;
    } else if (opt == "--catalog-text") {
      crafted.catalog_text.emplace(argv[i + 1]);
      craft = true;
    } else if (opt == "--hello-text") {
      crafted.hello_text.emplace(argv[i + 1]);
      craft = true;
    } else {
      break;
    }
  }
  if (craft) install_crafted_catalog(std::move(crafted));
  for (; i < argc; ++i) rest.push_back(argv[i]);
  rest.push_back(nullptr);
  return quarn::cli::quarn_main(static_cast<int>(rest.size() - 1), rest.data());
}
