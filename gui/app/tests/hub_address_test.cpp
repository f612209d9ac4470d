// The hub address rules: which host a signalling URL dials, and the HTTP base the bearer may go to.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "gui/app/hub_address.hpp"
#include "tests/support/scoped_env.hpp"

namespace quarn::gui {
namespace {

using quarn::testing::ScopedEnv;

struct Case {
  const char* input;
  std::optional<std::string> want;
};

TEST(HubAddress, SignalUrlHost) {
  const Case cases[] = {
      {"wss://Hub.Example.COM:8443/ws/path", "hub.example.com"},
      {"  ws://localhost:9000  ", "localhost"},
      {"wss://[::1]:9443/ws", "::1"},
      {"ws://[2001:DB8::1]", "2001:db8::1"},
      {"wss://user:pw@hub.example/ws", "hub.example"},
      {"wss://hub.example?x=1", "hub.example"},
      {"wss://hub.example#frag", "hub.example"},
      {"WSS://hub.example/ws", std::nullopt},
      {"https://hub.example/ws", std::nullopt},
      {"wss://:443/ws", std::nullopt},
      {"wss:///ws", std::nullopt},
      {"ws://", std::nullopt},
      {"", std::nullopt},
      // What the dialler would not parse, or would resolve as written, names no host here.
      {"wss://evil.example\\@hub.example/ws", std::nullopt},
      {"wss://hub%2Eexample/ws", std::nullopt},
      {"wss://hub.example:port/ws", std::nullopt},
      {"ws://127.0.0.1.evil.example/ws", std::nullopt},
      {"wss://hub.example:/ws", "hub.example"},
  };
  for (const Case& c : cases) EXPECT_EQ(signal_url_host(c.input), c.want) << c.input;
}

TEST(HubAddress, NormalizeSignalUrl) {
  ScopedEnv listed("QUARN_SIGNAL_TRUSTED_HOSTS", " Hub.Example , ,port.example:8443,https://scheme.example");
  const Case cases[] = {
      {"wss://hub.quarn.app/ws", "https://hub.quarn.app"},
      {"wss://HUB.quarn.app/ws", "https://HUB.quarn.app"},
      {"wss://signal.quarn.app/ws", "https://signal.quarn.app"},
      {"ws://localhost:8080/ws/", "http://localhost:8080"},
      {"ws://127.9.8.7:9000", "http://127.9.8.7:9000"},
      {"wss://[::1]:9443/ws", "https://[::1]:9443"},
      {"wss://hub.example/ws", "https://hub.example"},
      {" wss://hub.example/ws/// \t", "https://hub.example"},
      {"wss://hub.example/other", "https://hub.example/other"},
      {"wss://hub.example/ws/ws", "https://hub.example/ws"},
      {"ws://hub.example/ws", std::nullopt},
      {"ws://hub.quarn.app/ws", std::nullopt},
      {"wss://other.example/ws", std::nullopt},
      {"https://hub.quarn.app", std::nullopt},
      {"WSS://hub.quarn.app/ws", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      // Listed entries are bare host names: one written with a port or a scheme never matches.
      {"wss://port.example:8443/ws", std::nullopt},
      {"wss://scheme.example/ws", std::nullopt},
      // Loopback only when the whole host reads as one.
      {"ws://127.0.0.1.evil.example/ws", std::nullopt},
      {"ws://128.0.0.1/ws", std::nullopt},
      {"wss://evil.example\\@hub.quarn.app/ws", std::nullopt},
      {"wss://hub%2Equarn.app/ws", std::nullopt},
      {"ws://local%68ost/ws", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(normalize_signal_url(c.input), c.want) << c.input;
}

TEST(HubAddress, UnlistedHostIsNotTrusted) {
  ScopedEnv unset("QUARN_SIGNAL_TRUSTED_HOSTS", nullptr);
  EXPECT_EQ(normalize_signal_url("wss://hub.example/ws"), std::nullopt);
  EXPECT_EQ(normalize_signal_url("wss://hub.quarn.app/ws"), "https://hub.quarn.app");
}

}  // namespace
}  // namespace quarn::gui
