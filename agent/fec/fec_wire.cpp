// FEC settings, the datagram and FecNack codecs, and the blocking encode tasks.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "agent/fec/fec.hpp"
#include "core/env.hpp"
#include "core/json_writer.hpp"
#include "core/text.hpp"

namespace quarn {
namespace {

// A field's place here is the number decode_fec_nack passes to the record reader: "chunks" is
// field 0.
constexpr std::array<std::string_view, 1> NACK_FIELDS = {"chunks"};

// Reads [index, count] pairs; the first malformed entry fails the whole FecNack, which
// handle_frame then ignores. Neither the number of entries nor the counts are limited here:
// FecRepairAsks::on_nack and plan_fec_repairs cut the list, and plan_fec_repairs clamps each
// count.
json::JsonResult<std::vector<FecNackEntry>> read_entries(const json::Value& v) {
  const json::Array* arr = v.as_array();
  if (!arr)
    return json::json_fail(json::ErrorCode::InvalidType,
                           fmt::format("invalid type: {}, expected a sequence", json::describe(v)));
  std::vector<FecNackEntry> out;
  out.reserve(arr->size());
  for (const json::Value& e : *arr) {
    const json::Array* pair = e.as_array();
    if (!pair)
      return json::json_fail(json::ErrorCode::InvalidType,
                             fmt::format("invalid type: {}, expected a tuple of size 2", json::describe(e)));
    if (pair->size() != 2)
      return json::json_fail(json::ErrorCode::InvalidLength,
                             fmt::format("invalid length {}, expected a tuple of size 2", pair->size()));
    auto index = json::expect_uint((*pair)[0], std::numeric_limits<std::uint64_t>::max(), 64);
    if (!index) return std::unexpected(std::move(index.error()));
    auto count = json::expect_uint((*pair)[1], std::numeric_limits<std::uint32_t>::max(), 32);
    if (!count) return std::unexpected(std::move(count.error()));
    out.push_back({*index, static_cast<std::uint32_t>(*count)});
  }
  return out;
}

// Per-block repair count of a chunk's first sending or of a repair: ceil(R / Z).
std::uint32_t per_block(std::uint32_t repairs, std::uint32_t blocks) {
  // Widened to 64 bits so the sum cannot wrap; `blocks` must not be zero. 10 repairs over 4 blocks
  // give 13 / 4 = 3 for each block, 12 symbols in all.
  return static_cast<std::uint32_t>((static_cast<std::uint64_t>(repairs) + blocks - 1) / blocks);
}

// First sendings and repairs both read through here, so an index past the file ends in an error
// that names the chunk.
Result<std::vector<std::uint8_t>> read_fec_chunk(const ChunkReader& source, std::uint64_t index) {
  if (index >= source.manifest().chunk_count)
    return fail(ErrorKind::Other, fmt::format("chunk {} past the file's {}", index, source.manifest().chunk_count));
  return read_chunk(source, index);
}

}  // namespace

// A value counts only if all of it is a decimal number that fits 32 bits: " +7 " gives 7, while
// "12x", "-1" and 4294967296 give the fallback. An explicit 0 is kept as 0.
std::uint32_t fec_setting_from(std::optional<std::string_view> value, std::uint32_t fallback) {
  if (!value || !is_valid_utf8(*value)) return fallback;
  std::string_view digits = trim_white_space(*value);
  // from_chars takes no leading plus, so one is removed here; the digit test below then refuses a
  // second sign.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || !std::isdigit(static_cast<unsigned char>(digits.front()))) return fallback;
  std::uint32_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size()) return fallback;
  return n;
}

std::uint32_t fec_overhead_from_env() { return fec_setting_from(env_value("QUARN_FEC_OVERHEAD"), DEFAULT_FEC_OVERHEAD); }
// With 0 nothing is withheld; with 3, send_fec_datagrams leaves out the 3rd, 6th, 9th packet and
// so on.
std::uint32_t fec_drop_every_from_env() { return fec_setting_from(env_value("QUARN_TEST_FEC_DROP_EVERY"), 0); }

// R, the repair symbols for a whole chunk: `overhead` percent of its source symbols, rounded down
// but at least 2. 1000 symbols at 5 percent give 50; 30 symbols give 1, raised to 2.
std::uint32_t fec_repair_count(std::uint64_t chunk_size, std::uint32_t overhead) {
  const unsigned __int128 kc = (std::max<std::uint64_t>(chunk_size, 1) + raptorq::SYMBOL_SIZE - 1) / raptorq::SYMBOL_SIZE;
  const unsigned __int128 r = kc * overhead / 100;
  return static_cast<std::uint32_t>(std::clamp<unsigned __int128>(r, 2, std::numeric_limits<std::uint32_t>::max()));
}

// Every chunk has chunk_size bytes except a shorter last one: a 2500-byte file in chunks of 1000
// has 500 bytes at index 2. An index past the file gives 0; the 128-bit product keeps a huge index
// from wrapping back into range.
std::uint64_t fec_chunk_length(const FileManifest& m, std::uint64_t index) {
  if (index >= m.chunk_count || m.chunk_size == 0) return 0;
  const unsigned __int128 start = static_cast<unsigned __int128>(index) * m.chunk_size;
  if (start >= m.size) return 0;
  return static_cast<std::uint64_t>(std::min<unsigned __int128>(m.chunk_size, m.size - start));
}

// Twice the source symbols plus 64; an empty chunk counts as one symbol, so the least is 66.
std::uint64_t fec_symbol_budget(std::uint64_t length) {
  return 2 * ((std::max<std::uint64_t>(length, 1) + raptorq::SYMBOL_SIZE - 1) / raptorq::SYMBOL_SIZE) + 64;
}

// Sizes the request by the block that lacks most, since the sender splits a chunk's count evenly
// over its blocks. Missing {3, 10} at loss 0.1: (10 + 2) / 0.9 rounds up to 14, plus 2 is 16,
// times 2 entries is 32.
std::uint32_t fec_nack_count(std::span<const std::uint32_t> missing, double loss) {
  std::uint32_t worst = 0;
  for (std::uint32_t m : missing) worst = std::max(worst, m);
  // NaN is the one value unequal to itself and counts as no loss. The cap of 0.5 keeps the divisor
  // below well away from zero.
  const double p = std::clamp(loss == loss ? loss : 0.0, 0.0, 0.5);
  const double m = worst;
  // Enough sent that the block still gets `worst` through the loss, two standard deviations of the
  // loss's spread to spare, and two more (a solve can fail with exactly K symbols).
  const double per_block = std::ceil((m + 2 * std::sqrt(m * p)) / (1 - p)) + 2;
  const double count = per_block * static_cast<double>(std::max<std::size_t>(missing.size(), 1));
  return static_cast<std::uint32_t>(std::clamp(count, 4.0, static_cast<double>(FEC_NACK_MAX_COUNT)));
}

// Share of the sent ids that did not arrive: received {90, 100} against tops {100, 100} gives 1 -
// 190/200 = 0.05. No ids at all reads as no loss.
double fec_seen_loss(std::span<const std::uint32_t> received, std::span<const std::uint32_t> id_tops) {
  std::uint64_t got = 0, ids = 0;
  for (std::size_t i = 0; i < std::min(received.size(), id_tops.size()); ++i) {
    // Capped per block, so a surplus in one block cannot hide another's loss or turn the result
    // negative.
    got += std::min(received[i], id_tops[i]);
    ids += id_tops[i];
  }
  return ids == 0 ? 0.0 : 1.0 - static_cast<double>(got) / static_cast<double>(ids);
}

// Adds the gauge's current extra to each block of a new chunk. Since `extra * blocks` is added to
// the chunk's total, the ceil(R / Z) split in fec_encode_chunk raises every block by exactly
// `extra`.
std::uint32_t FecRepairGauge::first_sending(std::uint64_t index, std::uint32_t repairs,
                                           const raptorq::ObjectParams& params) {
  std::lock_guard lock(mutex_);
  const std::uint32_t blocks = std::max<std::uint32_t>(params.blocks, 1);
  // At most a quarter of a block's average source symbols: 400 symbols in 4 blocks allow 25 extra.
  const double cap = std::floor(static_cast<double>(params.symbols) / blocks / 4);
  const auto extra = static_cast<std::uint32_t>(std::min(std::round(extra_), cap));
  // on_nack needs to know what this chunk was already given, so it is noted before any FecNack for
  // it can come.
  chunks_[index] = Chunk{extra, 0};
  // Each first sending lets the extra fade by 1/32, 16 becoming 15.5, so it falls back once
  // FecNacks stop raising it.
  extra_ -= extra_ / 32;
  const std::uint64_t total = static_cast<std::uint64_t>(repairs) + static_cast<std::uint64_t>(extra) * blocks;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(total, std::numeric_limits<std::uint32_t>::max()));
}

// Raises the extra to what this chunk turned out to need: what it was sent with plus all it has
// asked for since. Sent with 3 extra and asking 20 over 4 blocks, it needs 3 + 5 = 8. The larger
// value wins rather than the sum, so several chunks short at once do not pile up.
void FecRepairGauge::on_nack(std::uint64_t index, std::uint32_t count, std::uint32_t blocks, std::uint32_t block_symbols) {
  std::lock_guard lock(mutex_);
  auto it = chunks_.find(index);
  // Without a recorded first sending there is no base to add the ask to.
  if (it == chunks_.end()) return;
  it->second.asked += per_block(count, std::max<std::uint32_t>(blocks, 1));
  const double need = static_cast<double>(it->second.sent_extra) + it->second.asked;
  extra_ = std::min(std::max(extra_, need), std::floor(block_symbols / 4.0));
}

// Chunks named again move to the back: with 7 and 8 waiting, a FecNack for 7 leaves 8, then 7. An
// ask already taken by next() is not recalled.
void FecRepairAsks::on_nack(const FecNack& nack) {
  std::lock_guard lock(mutex_);
  const std::size_t n = std::min(nack.chunks.size(), FEC_NACK_MAX_ENTRIES);
  std::unordered_set<std::uint64_t> named;
  for (std::size_t i = 0; i < n; ++i) named.insert(nack.chunks[i].index);
  // This FecNack replaces what earlier ones still ask for the chunks it names.
  std::erase_if(asks_, [&](const FecNackEntry& a) { return named.contains(a.index); });
  for (std::size_t i = 0; i < n; ++i)
    if (!acked_.contains(nack.chunks[i].index)) asks_.push_back(nack.chunks[i]);
}

// The index stays in `acked_`, so a FecNack that arrives after the Ack cannot queue the chunk
// again, and sends polling acked() stop between runs.
void FecRepairAsks::on_ack(std::uint64_t index) {
  std::lock_guard lock(mutex_);
  acked_.insert(index);
  std::erase_if(asks_, [&](const FecNackEntry& a) { return a.index == index; });
}

bool FecRepairAsks::acked(std::uint64_t index) {
  std::lock_guard lock(mutex_);
  return acked_.contains(index);
}

std::optional<FecNackEntry> FecRepairAsks::next() {
  std::lock_guard lock(mutex_);
  if (asks_.empty()) return std::nullopt;
  const FecNackEntry e = asks_.front();
  asks_.pop_front();
  return e;
}

// Layout: marker at 0, nonce from 1, chunk index at 17 to 24, block number at 25, symbol id at 26
// to 28, the last two numbers high byte first. The buffer starts zeroed at full length, so a short
// symbol goes out padded with zeros.
std::vector<std::uint8_t> encode_fec_datagram(const FileNonce& nonce, std::uint64_t index, const raptorq::Packet& packet) {
  std::vector<std::uint8_t> out(FEC_DATAGRAM_LEN, 0);
  out[0] = FEC_MARKER;
  std::memcpy(out.data() + 1, nonce.data(), nonce.size());
  for (int i = 0; i < 8; ++i) out[17 + i] = static_cast<std::uint8_t>(index >> (56 - 8 * i));
  out[25] = packet.sbn;
  out[26] = static_cast<std::uint8_t>(packet.esi >> 16);
  out[27] = static_cast<std::uint8_t>(packet.esi >> 8);
  out[28] = static_cast<std::uint8_t>(packet.esi);
  std::memcpy(out.data() + FEC_HEADER_LEN, packet.data.data(), std::min(packet.data.size(), raptorq::SYMBOL_SIZE));
  return out;
}

// Gives nothing for a datagram that is too short, has another marker or nonce, or names a chunk
// outside the file. `symbol` is a view into `d`, so the buffer must outlive the result.
std::optional<FecDatagram> parse_fec_header(std::span<const std::uint8_t> d, const FileNonce& nonce,
                                            std::uint64_t chunk_count) {
  if (d.size() < FEC_HEADER_LEN || d[0] != FEC_MARKER) return std::nullopt;
  if (std::memcmp(d.data() + 1, nonce.data(), nonce.size()) != 0) return std::nullopt;
  FecDatagram out;
  for (int i = 0; i < 8; ++i) out.index = (out.index << 8) | d[17 + i];
  if (out.index >= (1ull << 63) || out.index >= chunk_count) return std::nullopt;
  out.sbn = d[25];
  out.esi = (static_cast<std::uint32_t>(d[26]) << 16) | (static_cast<std::uint32_t>(d[27]) << 8) | d[28];
  out.symbol = d.subspan(FEC_HEADER_LEN);
  return out;
}

// Entries are written as bare pairs, the form read_entries expects: {"chunks":[[7,20],[9,4]]}.
std::string encode_fec_nack(const FecNack& nack) {
  std::string out;
  json::Writer w(out);
  w.begin_object().key("chunks").begin_array();
  for (const FecNackEntry& e : nack.chunks) w.begin_array().integer(e.index).integer(e.count).end_array();
  w.end_array().end_object();
  return out;
}

json::JsonResult<FecNack> decode_fec_nack(std::string_view payload) {
  return json::read_record_text(payload, [&](const json::Value& v) -> json::JsonResult<FecNack> {
    auto r = json::RecordReader::open(v, "FecNack", NACK_FIELDS, 1);
    if (!r) return std::unexpected(std::move(r.error()));
    FecNack out;
    r->custom(0, out.chunks, read_entries);
    if (auto done = r->finish(); !done) return std::unexpected(std::move(done.error()));
    return out;
  });
}

// Runs on the blocking pool. Source symbols go out along with repair ids from 0, ceil(R / Z) for
// each block.
Result<FecEncodedChunk> fec_encode_chunk(const ChunkReader& source, std::uint64_t index, std::uint32_t repairs) {
  auto bytes = read_fec_chunk(source, index);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto params = raptorq::object_params(bytes->size());
  if (!params) return std::unexpected(params.error());
  auto packets = raptorq::encode_chunk(*bytes, true, 0, per_block(repairs, params->blocks));
  if (!packets) return std::unexpected(packets.error());
  return FecEncodedChunk{bytes->size(), std::move(*packets)};
}

Result<std::vector<raptorq::Packet>> fec_repair_chunk(const ChunkReader& source, std::uint64_t index,
                                                      std::uint64_t first, std::uint32_t repairs) {
  auto bytes = read_fec_chunk(source, index);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto params = raptorq::object_params(bytes->size());
  if (!params) return std::unexpected(params.error());
  // Repair ids live in the 24-bit ESI after the block's K source ids: serve what still fits.
  const std::uint64_t id_space = static_cast<std::uint64_t>(raptorq::MAX_ESI) + 1 - params->kl;
  // An empty result, not an error: repair_service skips the ask and carries on. It also keeps the
  // subtraction below from wrapping.
  if (first >= id_space) return std::vector<raptorq::Packet>{};
  // The ledger moves on by whole chunk counts while a block uses only its share, so ids may skip
  // but never repeat. With R = 10 and 4 blocks, the first sending uses ids 0 to 2; an ask for 20
  // then starts at 10, uses 10 to 14 and leaves the ledger at 30.
  const auto count = static_cast<std::uint32_t>(std::min<std::uint64_t>(per_block(repairs, params->blocks), id_space - first));
  auto packets = raptorq::encode_chunk(*bytes, false, static_cast<std::uint32_t>(first), count);
  if (!packets) return std::unexpected(packets.error());
  return std::move(*packets);
}

}  // namespace quarn
