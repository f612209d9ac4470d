#include "tests/support/mmdb.hpp"

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>

namespace quarn::testing {
namespace {

// Data section types.
constexpr int T_STRING = 2;
constexpr int T_UINT16 = 5;
constexpr int T_UINT32 = 6;
constexpr int T_MAP = 7;
constexpr int T_UINT64 = 9;
constexpr int T_ARRAY = 11;

// Control byte(s) with the type and the size in the format's variable-length form.
void put_control(std::string& out, int type, std::size_t size) {
  const int low = type <= 7 ? type : 0;
  std::string ext;
  unsigned small;
  if (size < 29) {
    small = static_cast<unsigned>(size);
  } else if (size < 29 + 256) {
    small = 29;
    ext.push_back(static_cast<char>(size - 29));
  } else if (size < 285 + 65536) {
    small = 30;
    const std::size_t v = size - 285;
    ext.push_back(static_cast<char>(v >> 8));
    ext.push_back(static_cast<char>(v));
  } else {
    small = 31;
    const std::size_t v = size - 65821;
    ext.push_back(static_cast<char>(v >> 16));
    ext.push_back(static_cast<char>(v >> 8));
    ext.push_back(static_cast<char>(v));
  }
  out.push_back(static_cast<char>((low << 5) | small));
  if (type > 7) out.push_back(static_cast<char>(type - 7));
  out += ext;
}

void put_string(std::string& out, const std::string& s) {
  put_control(out, T_STRING, s.size());
  out += s;
}

void put_uint(std::string& out, int type, std::uint64_t v) {
  std::string bytes;
  while (v) {
    bytes.insert(bytes.begin(), static_cast<char>(v & 0xFF));
    v >>= 8;
  }
  put_control(out, type, bytes.size());
  out += bytes;
}

std::string city_record(const MmdbCity& c) {
  std::string out;
  put_control(out, T_MAP, (c.country_iso.empty() ? 0 : 1) + (c.city_en.empty() ? 0 : 1));
  if (!c.city_en.empty()) {
    put_string(out, "city");
    put_control(out, T_MAP, 1);
    put_string(out, "names");
    put_control(out, T_MAP, 1);
    put_string(out, "en");
    put_string(out, c.city_en);
  }
  if (!c.country_iso.empty()) {
    put_string(out, "country");
    put_control(out, T_MAP, 1);
    put_string(out, "iso_code");
    put_string(out, c.country_iso);
  }
  return out;
}

struct Prefix {
  std::array<std::uint8_t, 16> bits{};
  unsigned length = 0;  // in the IPv6 tree
};

Prefix parse_network(const std::string& text) {
  const auto slash = text.find('/');
  if (slash == std::string::npos) throw std::invalid_argument("network without prefix: " + text);
  const std::string addr = text.substr(0, slash);
  const unsigned len = static_cast<unsigned>(std::stoul(text.substr(slash + 1)));
  Prefix p;
  std::array<std::uint8_t, 4> v4{};
  if (inet_pton(AF_INET, addr.c_str(), v4.data()) == 1) {
    if (len > 32) throw std::invalid_argument("prefix too long: " + text);
    std::copy(v4.begin(), v4.end(), p.bits.begin() + 12);
    p.length = 96 + len;
  } else if (inet_pton(AF_INET6, addr.c_str(), p.bits.data()) == 1) {
    if (len > 128) throw std::invalid_argument("prefix too long: " + text);
    p.length = len;
  } else {
    throw std::invalid_argument("not an address: " + text);
  }
  return p;
}

struct Node {
  std::unique_ptr<Node> child[2];
  int data[2] = {-1, -1};  // index of a record for a leaf branch
  std::uint32_t number = 0;
};

}  // namespace

std::string make_city_mmdb(const std::vector<MmdbCity>& networks) {
  auto root = std::make_unique<Node>();
  for (std::size_t n = 0; n < networks.size(); ++n) {
    const Prefix p = parse_network(networks[n].network);
    if (p.length == 0) throw std::invalid_argument("a whole-space network is not supported");
    Node* node = root.get();
    for (unsigned i = 0; i < p.length; ++i) {
      const int bit = (p.bits[i / 8] >> (7 - i % 8)) & 1;
      if (i + 1 == p.length) {
        node->data[bit] = static_cast<int>(n);
        break;
      }
      if (!node->child[bit]) node->child[bit] = std::make_unique<Node>();
      node = node->child[bit].get();
    }
  }
  // Number the nodes breadth-first; the root is node 0.
  std::vector<Node*> order{root.get()};
  for (std::size_t i = 0; i < order.size(); ++i) {
    order[i]->number = static_cast<std::uint32_t>(i);
    for (auto& c : order[i]->child)
      if (c) order.push_back(c.get());
  }
  const auto node_count = static_cast<std::uint32_t>(order.size());

  std::string data;
  std::vector<std::uint32_t> offsets;
  for (const auto& net : networks) {
    offsets.push_back(static_cast<std::uint32_t>(data.size()));
    data += city_record(net);
  }

  std::string out;
  auto put32 = [&out](std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>(v >> s));
  };
  for (Node* node : order) {
    for (int b = 0; b < 2; ++b) {
      if (node->child[b])
        put32(node->child[b]->number);
      else if (node->data[b] >= 0)
        put32(node_count + 16 + offsets[static_cast<std::size_t>(node->data[b])]);
      else
        put32(node_count);  // nothing here
    }
  }
  out.append(16, '\0');
  out += data;

  out += std::string("\xAB\xCD\xEF", 3) + "MaxMind.com";
  put_control(out, T_MAP, 9);
  put_string(out, "binary_format_major_version");
  put_uint(out, T_UINT16, 2);
  put_string(out, "binary_format_minor_version");
  put_uint(out, T_UINT16, 0);
  put_string(out, "build_epoch");
  put_uint(out, T_UINT64, 1700000000);
  put_string(out, "database_type");
  put_string(out, "GeoLite2-City");
  put_string(out, "description");
  put_control(out, T_MAP, 1);
  put_string(out, "en");
  put_string(out, "test database");
  put_string(out, "ip_version");
  put_uint(out, T_UINT16, 6);
  put_string(out, "languages");
  put_control(out, T_ARRAY, 1);
  put_string(out, "en");
  put_string(out, "node_count");
  put_uint(out, T_UINT32, node_count);
  put_string(out, "record_size");
  put_uint(out, T_UINT16, 32);
  return out;
}

bool write_city_mmdb(const std::string& path, const std::vector<MmdbCity>& networks) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  const std::string bytes = make_city_mmdb(networks);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(f);
}

}  // namespace quarn::testing
