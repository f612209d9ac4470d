/*
 * Turns one received frame into a list of chunk hashes that is handed out only once proven.
 * read_cv_layer takes the frame, parse_cv_layer checks its layout, and cv_layer_proves ties the
 * values to the manifest. A frame of the wrong kind, layout or root is reported on the control
 * stream before the error is returned; a failed read or the peer's own error frame is returned
 * without an answer.
 */
#include "agent/catalog/cv_layer.hpp"

#include "agent/control/control_records.hpp"
#include "core/integrity.hpp"
#include "core/proto.hpp"
#include "signal/message.hpp"
#include "transport/frame.hpp"

namespace quarn {
namespace {

// Needs at least four bytes. The first three are widened before the shift, so a high byte of 0x80
// or more never lands in a signed int.
std::uint32_t be32(std::span<const std::uint8_t> b) {
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
}

// Zero needs its own test, since 0 & (0 - 1) is 0 and would pass.
bool power_of_two(std::uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

boost::asio::awaitable<void> tell(std::shared_ptr<SharedControlSend> control, std::string_view code,
                                  std::string_view message) {
  std::string code_text(code), message_text(message);
  auto sending = send_proto_error(std::move(control), std::move(code_text), std::move(message_text));
  co_await std::move(sending);
}

}  // namespace

Result<std::vector<Hash32>> parse_cv_layer(std::span<const std::uint8_t> body) {
  if (body.size() < 8) return fail(ErrorKind::Invalid, "cv layer: short header");
  // Bytes 0-3 hold the sender's file index, which nothing depends on.
  const std::uint32_t count = be32(body.subspan(4, 4));
  if (count > MAX_CV_LAYER_COUNT) return fail(ErrorKind::Invalid, "cv layer: count overflow");
  // Checked before the allocation, so a large count without the bytes behind it reserves nothing.
  // A count of 2 needs exactly 72 bytes.
  if (body.size() != 8 + std::uint64_t{32} * count) return fail(ErrorKind::Invalid, "cv layer: body length mismatch");
  std::vector<Hash32> values(count);
  for (std::uint32_t i = 0; i < count; ++i) std::copy_n(body.data() + 8 + std::size_t{32} * i, 32, values[i].begin());
  return values;
}

bool cv_layer_proves(const std::vector<Hash32>& values, const FileManifest& manifest) {
  const std::uint64_t count = values.size();
  if (count != manifest.chunk_count) return false;
  if (manifest.chunk_size < 1024 || !power_of_two(manifest.chunk_size)) return false;
  // Tighter than the parser's bound, so a layer can parse and still fail here, before the costly
  // merge.
  if (count < 2 || count > MAX_CV_LAYER_CHUNKS) return false;
  return hash_eq(root_from_cvs(values), manifest.root_hash);
}

boost::asio::awaitable<Result<CvList>> read_cv_layer(std::shared_ptr<SharedControlSend> control, DataRecvStream& recv,
                                                     const FileManifest& manifest) {
  auto frame = co_await read_frame(recv);
  if (!frame) co_return std::unexpected(control_failure("read cv layer", frame.error()));
  if (frame->kind == FRAME_PROTO_ERROR)
    co_return std::unexpected(
        peer_error_of(std::string_view(reinterpret_cast<const char*>(frame->body.data()), frame->body.size())));
  if (frame->kind != FRAME_CV_LAYER) {
    co_await tell(std::move(control), CODE_BAD_FRAME, "expected cv layer");
    co_return fail(ErrorKind::Invalid, "expected CvLayer frame after a cv_layer Hello");
  }
  auto values = parse_cv_layer(frame->body);
  // The parsed values are copies, so the body can go before the merge.
  frame->body = {};
  if (!values) {
    co_await tell(std::move(control), CODE_BAD_MANIFEST, "malformed cv layer");
    co_return fail(ErrorKind::Invalid, std::move(values.error().message));
  }
  if (!cv_layer_proves(*values, manifest)) {
    co_await tell(std::move(control), CODE_BAD_MANIFEST, "cv layer does not match manifest root");
    co_return fail(ErrorKind::Invalid, "cv layer failed root authentication");
  }
  co_return std::make_shared<const std::vector<Hash32>>(std::move(*values));
}

}  // namespace quarn
