/*
 * Answers a pick request by opening a file or folder chooser and replying with the chosen items as
 * JSON. Body, CSRF token and dialog claim are checked in that order, and each failure sends its
 * own reply and stops. The chooser then blocks a pool thread while the coroutine waits, and its
 * items are recorded before they are sent.
 */
#include "webd/picker/pick_route.hpp"

#include <memory>
#include <optional>

#include "core/json_writer.hpp"
#include "core/runtime.hpp"
#include "webd/http/json_body.hpp"
#include "webd/http/security_headers.hpp"
#include "webd/picker/native_picker.hpp"
#include "webd/records/requests.hpp"

namespace quarn::webd {

boost::asio::awaitable<void> answer_pick(WebRequest& req, Chooser chooser) {
  auto body = co_await read_json_body<records::PickReq>(req);
  if (!body) {
    co_await req.respond(std::move(body.error()));
    co_return;
  }
  if (auto refused = check_csrf(req, req.route.csrf)) {
    co_await req.respond(std::move(*refused));
    co_return;
  }
  // Any other kind that the body reader lets through opens the file chooser.
  const bool folder = body->kind == "folders";
  auto claim = DialogClaim::take(req.state.dialog_open);
  if (!claim) {
    co_await req.respond(text_reply(409, DIALOG_BUSY));
    co_return;
  }
  // The claim travels with the dialog's work and ends when the dialog does, so a page that went
  // away meanwhile cannot open a second dialog over the first.
  auto held = std::make_shared<std::optional<DialogClaim>>(std::move(claim));
  auto picked = std::make_shared<std::optional<Result<std::vector<PickedItem>>>>();
  std::function<void()> work = [held, picked, chooser = std::move(chooser), folder] {
    // The destructor gives up the claim even when the chooser throws.
    struct Release {
      std::optional<DialogClaim>& claim;
      ~Release() { claim.reset(); }
    } release{*held};
    picked->emplace(chooser(folder));
  };
  // Leaves the work as sole owner, so work dropped before it runs still frees the claim.
  held.reset();
  auto ran = co_await run_blocking(std::move(work));
  // Covers work that failed or left no result; the chooser's own error is tested below.
  if (!ran || !picked->has_value()) {
    co_await req.respond(text_reply(500, "file picker: " + missing_result_text(ran)));
    co_return;
  }
  auto& items = **picked;
  if (!items) {
    co_await req.respond(text_reply(500, "file picker: " + items.error().message));
    co_return;
  }
  co_await record_picked_items(req.state, *items);

  std::string out;
  json::Writer w(out);
  // A cancelled dialog is a success: 200 with {"items":[]}.
  w.begin_object().key("items").begin_array();
  for (const PickedItem& item : *items) {
    w.begin_object()
        .key("path").string(item.path)
        .key("name").string(item.name)
        .key("size").integer(item.size)
        .key("isDir").boolean(item.is_dir)
        .end_object();
  }
  w.end_array().end_object();
  co_await req.respond(httpd::json_reply(200, std::move(out)));
}

boost::asio::awaitable<void> post_pick(WebRequest& req) {
  return answer_pick(req, [](bool folder) { return run_native_picker(folder); });
}

}  // namespace quarn::webd
