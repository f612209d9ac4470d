#include "signal-server/base/geoip.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <maxminddb.h>

namespace quarn::hub {

struct GeoIp::Impl {
  MMDB_s db{};
  bool opened = false;  // a failed MMDB_open has already freed what it held
  ~Impl() {
    if (opened) MMDB_close(&db);
  }
};

GeoIp::GeoIp(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
GeoIp::~GeoIp() = default;

Result<std::shared_ptr<const GeoIp>> GeoIp::open(const std::string& path) {
  // The reader folds every open failure into one code; ask the system first for its own reason.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(ErrorKind::Io, std::strerror(errno));
  ::close(fd);
  auto impl = std::make_unique<Impl>();
  const int status = MMDB_open(path.c_str(), MMDB_MODE_MMAP, &impl->db);
  if (status != MMDB_SUCCESS) return fail(ErrorKind::Invalid, MMDB_strerror(status));
  impl->opened = true;
  return std::shared_ptr<const GeoIp>(new GeoIp(std::move(impl)));
}

namespace {

std::optional<std::string> text_at(MMDB_entry_s* entry, const char* const* path) {
  MMDB_entry_data_s data{};
  if (MMDB_aget_value(entry, &data, path) != MMDB_SUCCESS) return std::nullopt;
  if (!data.has_data || data.type != MMDB_DATA_TYPE_UTF8_STRING) return std::nullopt;
  return std::string(data.utf8_string, data.data_size);
}

}  // namespace

GeoLocation GeoIp::lookup(const IpAddr& address) const {
  const IpAddr ip = address.unmapped();
  sockaddr_storage ss{};
  if (ip.is_v4()) {
    auto& a = reinterpret_cast<sockaddr_in&>(ss);
    a.sin_family = AF_INET;
    std::memcpy(&a.sin_addr, ip.bytes(), 4);
  } else {
    auto& a = reinterpret_cast<sockaddr_in6&>(ss);
    a.sin6_family = AF_INET6;
    std::memcpy(&a.sin6_addr, ip.bytes(), 16);
  }
  int error = MMDB_SUCCESS;
  MMDB_lookup_result_s found = MMDB_lookup_sockaddr(&impl_->db, reinterpret_cast<const sockaddr*>(&ss), &error);
  if (error != MMDB_SUCCESS || !found.found_entry) return {};
  static const char* const country_path[] = {"country", "iso_code", nullptr};
  static const char* const city_path[] = {"city", "names", "en", nullptr};
  return GeoLocation{text_at(&found.entry, country_path), text_at(&found.entry, city_path)};
}

GeoLocation geo_lookup(const GeoIp* reader, const IpAddr& ip) { return reader ? reader->lookup(ip) : GeoLocation{}; }

}  // namespace quarn::hub
