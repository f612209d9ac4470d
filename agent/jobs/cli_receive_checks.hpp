#pragma once
// What the command-line receiver checks before it acts on what the sender announces: the catalog
// and the account's plan limit before anything is selected, and each file's Hello against the
// catalog entry it asked for. Every refusal tells the sender first (best effort) and then gives the
// attempt's error text. The rules themselves are the engine's (agent/receive/receive_checks.hpp); the
// command line differs in where the plan limit is applied (every offered file, before selecting)
// and in comparing a Hello's manifest field by field with the entry.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent/catalog/peer_records.hpp"
#include "agent/receive/receive_checks.hpp"
#include "agent/send/send.hpp"
#include "core/manifest.hpp"
#include "signal/limits.hpp"
#include "transport/data_conn.hpp"

namespace quarn {

// The first offered file (in catalog order) larger than the plan's maxBytes; no plan or a maxBytes
// of 0 means no limit.
std::optional<CheckRefusal> plan_limit_refusal(const Catalog& catalog, const std::optional<HubPlan>& plan);

// A Hello for catalog entry `entry`: version 1, the entry's manifest exactly (pending and the hash
// estimate aside; of an entry still being hashed, its name, path and size), then the engine's stream, nonce, codec, cv and FEC rules.
std::expected<FileParams, CheckRefusal> cli_hello_params(Hello hello, const FileManifest& entry, bool has_quic);

// Where in `selected` (catalog indices, ascending), from position `from` on, the file a Hello
// announces is. A host sends the selected files in order and passes over one it no longer offers or
// could not hash in time without a word, so a Hello for a later selected file means the ones before
// it are not coming. `from` when it announces none of them: the usual check then refuses it.
std::size_t hello_position(const FileManifest& announced, const Catalog& catalog,
                           const std::vector<std::uint32_t>& selected, std::size_t from);

// Whether two catalog entries offer the same file: the same name, path and size, and the same
// root hash where both are hashed (an entry may have been pending in one catalog and not the other).
bool same_offered_file(const FileManifest& a, const FileManifest& b);

// Whether the host can still send one of the selected files from position `from` on: it looks up
// each selected index in its latest offer `offered` when it comes to it, so one comes only where
// such an index now holds one of those files.
bool selected_file_still_coming(const Catalog& catalog, const std::vector<std::uint32_t>& selected, std::size_t from,
                                const std::vector<FileManifest>& offered);

// The attempt's failure when the host passed over selected files (catalog indices, in order).
// `unfinished` holds every selected index not stored by this attempt. When a passed-over file is
// still in the host's latest offer `offered` at its index, and no unfinished index holds another
// file there, a new connection asks for the same files again and may get them: the failure is then
// one the reconnect ladder retries. Otherwise nothing would come of one and it is final.
Error passed_over_error(const Catalog& catalog, const std::vector<std::uint32_t>& indices,
                        const std::vector<std::uint32_t>& unfinished, const std::vector<FileManifest>& offered);

// Success when the catalog passes; otherwise the refusal was sent and this is the error (Invalid).
boost::asio::awaitable<Result<void>> check_catalog(std::shared_ptr<SharedControlSend> control, const Catalog& catalog);
// The same against the hub's last plan limit (hub_limits).
boost::asio::awaitable<Result<void>> check_plan_limit(std::shared_ptr<SharedControlSend> control,
                                                     const Catalog& catalog);
// The file's receive parameters, or the refusal was sent and this is the error (Invalid).
boost::asio::awaitable<Result<FileParams>> check_hello(std::shared_ptr<SharedControlSend> control, Hello hello,
                                                       const FileManifest& entry, const DataConn& conn);

}  // namespace quarn
