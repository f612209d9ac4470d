/*
 * Runs a node OpenID provider as a child process and plays the user's browser against it with
 * curl. The constructor leaves either a listening provider or a text in error_, and the other
 * methods build their URLs on the port it found. Sign-in state lives in one cookie file in dir_
 * that all curl calls share, so a sign-in as somebody else has to drop that file first. A sign-in
 * is a chain of requests in which the redirect target printed by one step is the URL of the next.
 */
#include "tests/support/oidc_provider.hpp"

#include <chrono>
#include <csignal>
#include <filesystem>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "tests/support/build_paths.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/ports.hpp"

namespace quarn::testing {

OidcProvider::OidcProvider(std::string client_id, std::chrono::seconds access_lifetime,
                           std::optional<std::chrono::seconds> sign_in_lifetime)
    : client_id_(std::move(client_id)) {
  const auto folder = quarn::testing::source_path() / "tools" / "npm" / "oidc-provider";
  const auto script = folder / "provider.mjs";
  if (!std::filesystem::exists(folder / "node_modules" / "oidc-provider" / "package.json")) {
    error_ = "npm test server oidc-provider is not installed (" + folder.string() + "): run scripts/setup";
    return;
  }
  for (const char* program : {"node", "curl"}) {
    if (!have_program(program)) {
      error_ = std::string(program) + " is not installed: run scripts/setup";
      return;
    }
  }
  // Node takes a few seconds to load the provider on a busy machine: wait for the port as long as
  // the process lives, up to three minutes (a machine busy with builds and browsers has taken over
  // one).
  const auto start = [&](std::uint16_t port) {
    // The script takes its arguments by position: port, client id, then the two lifetimes in
    // seconds. Without a sign-in lifetime the access lifetime is passed twice.
    return ChildProcess({"node", script.string(), std::to_string(port), client_id_,
                         std::to_string(access_lifetime.count()),
                         std::to_string(sign_in_lifetime.value_or(access_lifetime).count())},
                        dir_.path() + "/provider.log");
  };
  // The three minutes hold for each attempt, as a provider that loses its port to another process
  // is started again on a new one.
  if (!start_on_free_port(node_, port_, start, std::chrono::seconds(180)))
    error_ = "oidc-provider did not start: " + read_file_text(dir_.path() + "/provider.log");
}

std::string OidcProvider::issuer() const { return fmt::format("http://127.0.0.1:{}", port_); }

// Without `body` the page is thrown away and the output is the URL a redirect points to, which is
// empty when the answer was no redirect. Callers take that empty output as a refused step.
// Redirects are not followed here, so each hop stays visible to the caller.
CommandResult OidcProvider::curl(std::vector<std::string> args, bool body, std::chrono::seconds bound) {
  const std::string jar = dir_.path() + "/cookies";
  std::vector<std::string> argv{"curl", "-s", "-c", jar, "-b", jar};
  if (!body) argv.insert(argv.end(), {"-o", "/dev/null", "-w", "%{redirect_url}"});
  argv.insert(argv.end(), args.begin(), args.end());
  return run_command(argv, {}, bound);
}

std::map<std::string, std::string> OidcProvider::person_env(const std::string& root, const std::string& bus_address,
                                                          std::uint16_t hub_port) const {
  const std::string home = root + "/home";
  // The XDG folders are set beside HOME because they take precedence over it where a program
  // honours them.
  return {{"QUARN_CONFIG_ROOT", root + "/config"},
          {"HOME", home},
          {"XDG_CONFIG_HOME", home + "/.config"},
          {"XDG_DATA_HOME", home + "/.local/share"},
          {"DBUS_SESSION_BUS_ADDRESS", bus_address},
          {"QUARN_OIDC_ISSUER", issuer()},
          {"QUARN_OIDC_CLIENT_ID", client_id_},
          {"QUARN_TAG_URL", fmt::format("http://127.0.0.1:{}/tag", hub_port)},
          {"QUARN_STUN_URL", "stun:127.0.0.1:9"}};
}

std::string OidcProvider::sign_in_device(const std::vector<std::string>& argv,
                                         const std::map<std::string, std::string>& env, const std::string& login,
                                         const std::string& log_path, std::chrono::seconds bound) {
  ChildProcess program(argv, log_path, env);
  std::string code;
  // The wait also ends when the program exits, so a sign-in that fails early is reported at once
  // instead of after `bound`. An empty `code` then tells that case from a code found.
  const bool shown = eventually([&] {
    auto found = device_code_in(read_file_text(log_path));
    if (found) code = std::move(*found);
    return found.has_value() || !program.running();
  }, bound, std::chrono::milliseconds(20));
  if (!shown || code.empty()) return "no device code shown: " + read_file_text(log_path);
  // Cookies of an earlier sign-in would carry that person's session into this approval.
  forget_browser_session();
  if (auto why = approve_device(code, login); !why.empty()) return why;
  if (!eventually([&] { return !program.running(); }, bound, std::chrono::milliseconds(20)))
    return "the sign-in did not end: " + read_file_text(log_path);
  return {};
}

void OidcProvider::forget_browser_session() {
  // The error code overload keeps a jar that does not exist yet from throwing.
  std::error_code ec;
  std::filesystem::remove(dir_.path() + "/cookies", ec);
}

// Fetches the device form, posts the code with the form's xsrf value, then goes through login and
// consent. The xsrf value belongs to the session in the cookie jar, so the form has to be fetched
// before the post.
std::string OidcProvider::approve_device(const std::string& user_code, const std::string& login) {
  const auto page = curl({issuer() + "/device"}, true);
  constexpr std::string_view FIELD = "name=\"xsrf\" value=\"";
  const auto at = page.output.find(FIELD);
  if (at == std::string::npos) return "no xsrf field on the device page: " + page.output;
  const auto start = at + FIELD.size();
  // With `value="ab12"` in the page, `start` is at the a and the closing quote is four further on,
  // which gives ab12.
  const std::string xsrf = page.output.substr(start, page.output.find('"', start) - start);
  auto step = curl({"-d", "xsrf=" + xsrf, "-d", "user_code=" + user_code, "-d", "confirm=yes", issuer() + "/device"});
  if (step.output.empty()) return "device code not accepted";
  // The login name is URL-encoded because it may hold characters such as & or +, which plain -d
  // would send as they are. The GET that follows resumes the flow and yields the consent page's
  // URL.
  step = curl({"-d", "prompt=login", "--data-urlencode", "login=" + login, step.output});
  step = curl({step.output});
  step = curl({"-d", "prompt=consent", step.output});
  // The last request asks for the body, since success shows only in the page's text. A login or
  // consent step that went wrong is noticed here too, by that text missing.
  const auto done = curl({step.output}, true);
  if (done.output.find("Sign-in Success") == std::string::npos) return "device approval did not finish: " + done.output;
  return {};
}

// The same login and consent steps as in approve_device, but entered by the authorization URL's
// own redirect. When the first or the last redirect is missing, the result of that step is
// returned with its empty output.
CommandResult OidcProvider::browse(const std::string& authorization_url, const std::string& login) {
  auto step = curl({authorization_url});
  if (step.output.empty()) return step;
  step = curl({"-d", "prompt=login", "--data-urlencode", "login=" + login, step.output});
  step = curl({step.output});
  step = curl({"-d", "prompt=consent", step.output});
  const auto callback = curl({step.output});
  if (callback.output.empty()) return callback;
  return curl({callback.output}, true);
}

std::string OidcProvider::revoke(const std::string& refresh_token) {
  // `body` is true so that curl() adds no output options of its own; those given here make the
  // status code the whole output.
  const auto r = curl({"-o", "/dev/null", "-w", "%{http_code}", "-d", "token=" + refresh_token, "-d",
                       "client_id=" + client_id_, issuer() + "/token/revocation"},
                      true);
  return r.output.ends_with("200") ? std::string() : "revocation failed: " + r.output;
}

std::string OidcProvider::set_outage(Outage outage) {
  // curl's exit status for a refused connection.
  constexpr int CONNECT_REFUSED = 7;
  // Reads `down_` as the state wished for, so it has to be flipped before the wait begins. While
  // down, only a refused connection counts; another curl failure, such as a timeout, does not.
  const auto in_force = [this] {
    const int exit_code = curl({issuer() + "/test/counts"}, true).exit_code;
    return down_ ? exit_code == CONNECT_REFUSED : exit_code == 0;
  };
  // SIGUSR2 toggles between listening and not, so it is sent only when the wanted state differs
  // from `down_`. Asking for Down twice sends one signal; going from Down to TokenEndpoint503
  // first brings the listener back and then posts the mode.
  if (down_ != (outage == Outage::Down)) {
    if (!node_.running() || ::kill(node_.pid(), SIGUSR2) != 0) return "the provider is not running";
    down_ = !down_;
    if (!eventually(in_force, std::chrono::seconds(180), std::chrono::milliseconds(50)))
      return down_ ? "the provider still answers" : "the provider did not listen again";
  }
  // A provider that is down can't take the mode request below.
  if (down_) return {};
  const char* mode = outage == Outage::TokenEndpoint503 ? "503" : "off";
  const auto r = curl({"-X", "POST", fmt::format("{}/test/outage?mode={}", issuer(), mode)}, true, std::chrono::seconds(180));
  const auto doc = nlohmann::json::parse(r.output, nullptr, false);
  // The provider repeats the mode it has set; an answer naming another one is reported as a
  // failure.
  if (r.exit_code == 0 && doc.is_object() && doc.value("outage", "") == mode) return {};
  return fmt::format("outage {}: curl exit {}: {}", mode, r.exit_code, r.output);
}

RefreshCounts OidcProvider::refresh_counts() {
  // A provider starved by the programs under test answers late, not wrongly.
  const auto r = curl({issuer() + "/test/counts"}, true, std::chrono::seconds(180));
  // With exceptions off, text that is no JSON gives a discarded value, which is not an object, so
  // the counts go back with `read` false.
  const auto doc = nlohmann::json::parse(r.output, nullptr, false);
  RefreshCounts out;
  if (!doc.is_object()) return out;
  // All three counts are checked before the first is copied, so the result is either complete or
  // all zeros. A negative or fractional number fails the check.
  for (const char* key : {"refreshes", "refused", "revoked"})
    if (!doc.contains(key) || !doc[key].is_number_unsigned()) return out;
  out.refreshes = doc["refreshes"].get<int>();
  out.refused = doc["refused"].get<int>();
  out.revoked = doc["revoked"].get<int>();
  out.read = true;
  return out;
}

}  // namespace quarn::testing
