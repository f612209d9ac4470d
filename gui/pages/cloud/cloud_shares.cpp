/*
 * Turns the share dialogs' form state into hub requests and builds the texts that the shares table
 * and the mail link show. User actions enter through apply_cloud_share_action, which opens or
 * closes a dialog on the CloudTab, or checks the form and starts a task. A start function raises
 * its busy flag and spawns a coroutine that owns copies of what it needs. The coroutine never
 * touches the tab: its outcome goes back as one message through the sender, followed by a repaint
 * request. Form checks run before anything is sent, so a refused form only sets the dialog's error
 * text.
 */
#include "gui/pages/cloud/cloud_shares.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include <fmt/core.h>

#include "core/env.hpp"
#include "core/text.hpp"
#include "gui/i18n/i18n.hpp"
#include "gui/pages/cloud/cloud_client.hpp"
#include "gui/pages/cloud/cloud_entries.hpp"
#include "gui/pages/cloud/cloud_paths.hpp"
#include "gui/widgets/icons.hpp"

namespace quarn::gui {

namespace asio = boost::asio;

namespace {

// Joins several lambdas into one visitor: the using line puts their call operators in one overload
// set, so std::visit picks by the alternative's type. An exact lambda wins over a generic one
// taking const auto&.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// A trimmed, non-empty text of an optional "+" and digits, as a 64-bit count; none otherwise.
std::optional<std::uint64_t> whole_number(std::string_view text) {
  // One sign at most is dropped: "+5" gives 5, while "++5" and "+ 5" fail in the digit loop.
  if (text.starts_with('+')) text.remove_prefix(1);
  // Reached by a lone "+", which would otherwise skip the loop and count as 0.
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, because unsigned overflow would wrap silently. The largest count
    // is 18446744073709551615: at 1844674407370955161 a next digit of 5 still passes, and 6 is
    // refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::string share_limit_message() {
  return translate_or("cloud.share_limit_error", "Enter a whole number greater than zero, or leave this blank.");
}

std::string edit_limit_message() {
  return translate_or("cloud.edit_limit_help", "Blank keeps the current limit; 0 means unlimited.");
}

// The trimmed text, none when that is empty.
std::optional<std::string> trimmed_or_none(std::string_view text) {
  const std::string_view t = trim_white_space(text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// A password as typed; one of white space only is no password.
std::optional<std::string> typed_password(const std::string& text) {
  // Trimming only decides whether there is a password. The text goes back untouched, so " a "
  // keeps its spaces.
  if (trim_white_space(text).empty()) return std::nullopt;
  return text;
}

// The trimmed text when it differs from the trimmed current value (absent counts as empty).
std::optional<std::string> changed_text(std::string_view text, const std::optional<std::string>& current) {
  // Both sides are trimmed, so added outer spaces are no change. Clearing the name "Docs" returns
  // an empty string, which is a change, and not none, which means leave it alone.
  const std::string_view now = trim_white_space(text);
  const std::string_view before = current ? trim_white_space(*current) : std::string_view();
  if (now == before) return std::nullopt;
  return std::string(now);
}

// Spelled out as ASCII ranges, so the answer doesn't depend on the locale and bytes from 128 up
// are never unreserved.
bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

}  // namespace

// --- Checks ---

TextResult<std::optional<std::uint64_t>> share_limit_error(std::string_view text) {
  const std::string_view t = trim_white_space(text);
  // A success holding no number: the outer result says the text is fine, the inner optional that
  // there is no limit.
  if (t.empty()) return std::optional<std::uint64_t>();
  const std::optional<std::uint64_t> n = whole_number(t);
  // Refuses "0", "+0" and "000" alike, since the parsed value is compared and not the text.
  if (!n || *n == 0) return std::unexpected(share_limit_message());
  return n;
}

TextResult<std::optional<std::uint64_t>> share_limit_help(std::string_view text) {
  const std::string_view t = trim_white_space(text);
  if (t.empty()) return std::optional<std::uint64_t>();
  const std::optional<std::uint64_t> n = whole_number(t);
  // Zero passes here as a present value, which keeps "unlimited" apart from the blank text's "no
  // change".
  if (!n) return std::unexpected(edit_limit_message());
  return n;
}

std::optional<std::string> check_share_texts(std::string_view name, std::string_view message) {
  // The name goes first, so when both texts are too long only its message is shown. A trimmed name
  // of exactly 100 characters passes; 101 are refused.
  if (char_count(trim_white_space(name)) > SHARE_NAME_MAX)
    return translate_args("cloud.name_too_long", "Package name is too long (max {max} characters).",
                          {{"max", std::to_string(SHARE_NAME_MAX)}});
  if (char_count(trim_white_space(message)) > SHARE_MESSAGE_MAX)
    return translate_args("cloud.message_too_long", "Message is too long (max {max} characters).",
                          {{"max", std::to_string(SHARE_MESSAGE_MAX)}});
  return std::nullopt;
}

// --- Requests ---

TextResult<quarn::cloud::ShareCreate> share_create_request(const CloudTab& tab) {
  // The target exists only while the dialog is open, and the path below is read from it, so this
  // must come first.
  if (!tab.share_target) return std::unexpected(std::string("no item to share"));
  const ShareForm& form = tab.share_form;
  auto limit = share_limit_error(form.limit);
  if (!limit) return std::unexpected(std::move(limit.error()));
  if (std::optional<std::string> refused = check_share_texts(form.name, form.message))
    return std::unexpected(std::move(*refused));
  quarn::cloud::ShareCreate create;
  create.path = tab.share_target->path;
  create.dir = tab.share_target->is_dir;
  create.password = typed_password(form.password);
  // The bounds test guards the array lookup; an index past the end leaves expires_secs as
  // ShareCreate sets it. Index 0 copies none for "never", and the default index 3 gives 604800
  // seconds.
  if (tab.share_expiry < SHARE_CREATE_PRESETS.size()) create.expires_secs = SHARE_CREATE_PRESETS[tab.share_expiry].secs;
  create.max_downloads = *limit;
  create.name = trimmed_or_none(form.name);
  create.message = trimmed_or_none(form.message);
  return create;
}

// In this request an absent field means "leave as it is", so each field has to tell absent from
// empty or zero. The checks run in the create form's order: limit, name, message.
TextResult<quarn::cloud::ShareUpdate> share_update_request(const CloudTab& tab) {
  if (!tab.edit_share) return std::unexpected(std::string("no link to edit"));
  const EditForm& form = tab.edit_form;
  auto limit = share_limit_help(form.limit);
  if (!limit) return std::unexpected(std::move(limit.error()));
  if (std::optional<std::string> refused = check_share_texts(form.name, form.message))
    return std::unexpected(std::move(*refused));
  quarn::cloud::ShareUpdate update;
  // Index 0 copies none and keeps the current expiry, while index 1 sends 0 and removes it.
  if (tab.edit_expiry < SHARE_EDIT_PRESETS.size()) update.expires_secs = SHARE_EDIT_PRESETS[tab.edit_expiry].secs;
  update.max_downloads = *limit;
  // The remove choice wins over a typed password. It sends a present but empty string, whereas a
  // blank password field gives none and keeps the old password.
  if (tab.edit_remove_password)
    update.password = std::string();
  else
    update.password = typed_password(form.password);
  // Compared with the copy of the link taken when the dialog opened, not with the list as it
  // stands now.
  update.name = changed_text(form.name, tab.edit_share->name);
  update.message = changed_text(form.message, tab.edit_share->message);
  return update;
}

// --- Texts ---

std::string share_expiry_text(std::optional<std::int64_t> expires_at, std::int64_t now) {
  if (!expires_at) return translate_or("cloud.expiry_never", "never");
  // The exact second of expiry counts as expired, so the duration formatted below is at least 1.
  if (*expires_at <= now) return translate_or("cloud.share_expired", "expired");
  return translate_args("cloud.share_expires_in", "expires in {d}", {{"d", compact_duration(*expires_at - now)}});
}

std::string share_downloads_text(const records::ShareInfo& share) {
  const std::string n = std::to_string(share.downloads);
  if (share.max_downloads)
    return translate_args("cloud.share_downloads_max", "{n} / {max} downloads",
                          {{"n", n}, {"max", std::to_string(*share.max_downloads)}});
  return translate_args("cloud.share_downloads", "{n} download(s)", {{"n", n}});
}

std::string share_access_text(bool has_password) {
  if (has_password) return std::string(icon_glyph(Icon::Lock)) + " " + translate_or("cloud.access_password", "Password");
  return translate_or("cloud.access_anyone", "Anyone with link");
}

std::string share_headline(const records::ShareInfo& share) {
  if (share.name) {
    // A name of white space only falls through to the path, so the row doesn't get a blank
    // headline.
    const std::string_view name = trim_white_space(*share.name);
    if (!name.empty()) return std::string(name);
  }
  // Trailing slashes go first, or the last component of "/docs/photos/" would be empty instead of
  // "photos". A path of slashes only gives an empty text.
  std::string_view path = share.path;
  while (path.ends_with('/')) path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

float shares_first_column(float available) {
  // The other columns take 499 points; the rows' margins and scroll bar fit in 20 more. It keeps
  // 180 where the panel has room for that; a narrower panel (the smallest window beside the open
  // sidebar has 658) gives it only what the others leave, so Actions stays inside the panel.
  const float rest = available - 519;
  // With 700 points the column gets 181. With 658 the rest is 139 and is used as it is; with 600
  // the rest is 81 and the minimum of 120 takes over.
  if (rest >= 180) return rest;
  return std::max(rest, SHARES_FIRST_COLUMN_NARROWEST);
}

// Gives positions in `shares` and not copies, so the result holds only until that list changes.
std::vector<std::size_t> shown_shares(std::span<const records::ShareInfo> shares, bool show_revoked) {
  std::vector<std::size_t> out;
  out.reserve(shares.size());
  for (std::size_t i = 0; i < shares.size(); ++i)
    if (show_revoked || !shares[i].revoked) out.push_back(i);
  return out;
}

// Works on bytes, not characters: a UTF-8 "é" becomes "%C3%A9", and a space becomes "%20", never
// "+".
std::string mail_encode(std::string_view text) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    // Where char is signed, a byte such as 0xC3 is negative and the shift below would index before
    // HEX.
    const auto c = static_cast<unsigned char>(ch);
    if (is_unreserved(c)) {
      out += ch;
    } else {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 15];
    }
  }
  return out;
}

std::string share_mail_link(std::string_view url, std::string_view form_name, std::string_view form_message,
                            std::string_view item_name) {
  std::string name(trim_white_space(form_name));
  if (name.empty()) name = std::string(item_name);
  const std::string subject =
      translate_args("cloud.mail_subject", "Files shared with you via quarn: {name}", {{"name", name}});
  // Blank lines part the body's pieces: the name, the message if there is one, then the download
  // line.
  std::string body = name;
  const std::string_view message = trim_white_space(form_message);
  if (!message.empty()) body += "\n\n" + std::string(message);
  body += "\n\n" + translate_args("cloud.mail_body", "Download here: {url}", {{"url", std::string(url)}});
  // Each value is encoded by itself, leaving the link's own "&" and "=" plain. An "&" inside a
  // name becomes "%26" and can't end the subject early; a line break becomes "%0A".
  return "mailto:?subject=" + mail_encode(subject) + "&body=" + mail_encode(body);
}

bool gui_advanced() {
  // A function-local static is initialised once, even with several threads calling, so later
  // changes to the environment have no effect.
  static const bool present = env_is_set("QUARN_GUI_ADVANCED");
  return present;
}

// --- Tasks ---

namespace {

// Parameters are taken by value because the coroutine runs on after its caller has returned;
// references to the tab or to a temporary could dangle.
asio::awaitable<void> revoke_task(CloudSender tx, RepaintHandle repaint, quarn::cloud::CloudClient client,
                                  std::string token) {
  auto sending = quarn::cloud::revoke_share(client, std::move(token));
  auto done = co_await std::move(sending);
  msg::ShareRevoked m;
  // Only a failure writes the result; on success the message keeps its default one.
  if (!done) m.result = std::unexpected(done.error().display());
  // The message is queued before the repaint is requested, so the frame that follows can find it.
  tx.push(std::move(m));
  repaint.request();
}

asio::awaitable<void> create_task(CloudSender tx, RepaintHandle repaint, quarn::cloud::CloudClient client,
                                  quarn::cloud::ShareCreate create) {
  auto sending = quarn::cloud::create_share(client, std::move(create));
  auto created = co_await std::move(sending);
  msg::LinkCreated m;
  // Unlike the revoke and the update, success carries data: the created link moves into the
  // message.
  if (created)
    m.result = std::move(*created);
  else
    m.result = std::unexpected(created.error().display());
  tx.push(std::move(m));
  repaint.request();
}

asio::awaitable<void> update_share_task(CloudSender tx, RepaintHandle repaint, quarn::cloud::CloudClient client,
                                        std::string token, quarn::cloud::ShareUpdate update) {
  auto sending = quarn::cloud::update_share(client, std::move(token), std::move(update));
  auto done = co_await std::move(sending);
  msg::ShareUpdated m;
  if (!done) m.result = std::unexpected(done.error().display());
  tx.push(std::move(m));
  repaint.request();
}

}  // namespace

void start_revoke_share(CloudTab& tab, GuiApp& app, std::string token) {
  // The client is built here, from the tab and the app, and moved into the task, which then needs
  // neither.
  quarn::cloud::CloudClient client = cloud_client_for(tab, app.signal_url, window_cipher_policy(app));
  tab.op_busy = true;
  spawn_cloud_task(app, revoke_task(tab.tx, app.repaint, std::move(client), std::move(token)));
}

void start_create_share(CloudTab& tab, GuiApp& app, quarn::cloud::ShareCreate create) {
  quarn::cloud::CloudClient client = cloud_client_for(tab, app.signal_url, window_cipher_policy(app));
  tab.share_busy = true;
  // The previous attempt's error and link are cleared so that the dialog can't show them beside
  // the new request.
  tab.share_error.reset();
  tab.share_created.reset();
  spawn_cloud_task(app, create_task(tab.tx, app.repaint, std::move(client), std::move(create)));
}

void start_update_share(CloudTab& tab, GuiApp& app, std::string token, quarn::cloud::ShareUpdate update) {
  quarn::cloud::CloudClient client = cloud_client_for(tab, app.signal_url, window_cipher_policy(app));
  tab.edit_busy = true;
  tab.edit_error.reset();
  spawn_cloud_task(app, update_share_task(tab.tx, app.repaint, std::move(client), std::move(token), std::move(update)));
}

// --- Opening the dialogs ---

void open_share_dialog(CloudTab& tab, std::size_t row) {
  if (row >= tab.entries.size()) return;
  const records::Entry& e = tab.entries[row];
  // Holds copies of the row's values, so a new listing can replace `entries` while the dialog
  // stays open.
  tab.share_target = ShareTarget{join_path(tab.cwd, e.name), e.name, e.is_dir};
  tab.share_form = ShareForm{};
  tab.share_expiry = SHARE_CREATE_DEFAULT_EXPIRY;
  tab.share_error.reset();
  tab.share_created.reset();
  tab.focus_request = CLOUD_FOCUS_CREATE_SHARE;
}

void open_edit_share(CloudTab& tab, const std::string& token) {
  const auto found = std::find_if(tab.shares.begin(), tab.shares.end(),
                                  [&](const records::ShareInfo& s) { return s.token == token; });
  if (found == tab.shares.end()) return;
  tab.edit_form = EditForm{};
  tab.edit_form.name = found->name.value_or(std::string());
  tab.edit_form.message = found->message.value_or(std::string());
  // A copy, because a refreshed list would invalidate `found`. It is also the base that
  // share_update_request compares with.
  tab.edit_share = *found;
  // Index 0 is "(keep current)". Together with the blank limit and password, saving an untouched
  // form sends no changed field.
  tab.edit_expiry = 0;
  tab.edit_remove_password = false;
  tab.edit_error.reset();
  tab.focus_request = CLOUD_FOCUS_EDIT_SHARE;
}

// --- Actions ---

void apply_cloud_share_action(CloudTab& tab, GuiApp& app, const CloudAction& action) {
  // Runs the one lambda that fits the action; the generic last one ignores actions that don't
  // belong to shares.
  std::visit(
      Overloaded{
          [&](const act::ShareOpen& a) { open_share_dialog(tab, a.row); },
          [&](const act::ShareCreate&) {
            // A repeated press during a running request, or one after the dialog has closed, does
            // nothing.
            if (!tab.share_target || tab.share_busy) return;
            auto create = share_create_request(tab);
            if (!create) {
              tab.share_error = std::move(create.error());
              return;
            }
            start_create_share(tab, app, std::move(*create));
          },
          [&](const act::ShareClose&) {
            tab.share_target.reset();
            tab.share_created.reset();
            tab.share_error.reset();
            // The password is wiped at closing; the other fields stay until open_share_dialog
            // replaces the form.
            tab.share_form.password.clear();
          },
          [&](const act::RevokeAsk& a) {
            // Only records which link the question is about; nothing is sent to the hub here.
            tab.revoke_confirm = a.token;
            tab.focus_request = CLOUD_FOCUS_REVOKE;
          },
          [&](const act::EditShareOpen& a) { open_edit_share(tab, a.token); },
          [&](const act::EditShareSave&) {
            if (!tab.edit_share || tab.edit_busy) return;
            auto update = share_update_request(tab);
            if (!update) {
              tab.edit_error = std::move(update.error());
              return;
            }
            // The token is copied, since `edit_share` must stay whole while the dialog is open.
            start_update_share(tab, app, tab.edit_share->token, std::move(*update));
          },
          [&](const act::EditShareClose&) {
            tab.edit_share.reset();
            tab.edit_form.password.clear();
            tab.edit_error.reset();
          },
          [](const auto&) {},
      },
      action);
}

}  // namespace quarn::gui
