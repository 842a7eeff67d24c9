// The test control interface: request log, reset, QR approval, scripted replies, token states.
#include "routes.h"

#include "../router.h"
#include "../world.h"

#include <algorithm>
#include <cctype>

namespace fake_cloud {

namespace {

Reply _requests(Context &context) { return Reply::ok(context.world.requestLog); }

Reply _reset(Context &context) {
  context.world.reset();
  return Reply::ok({{"ok", true}});
}

// The phone approves the code it scanned: the one named, else the newest the cloud issued (what
// the station shows). Like the service, only a live code that no phone approved yet is taken.
Reply _approveQr(Context &context) {
  const nlohmann::json body = context.request.object();
  Account *account = context.world.account(body.value("email", std::string()));
  if (!account) return Reply::error(404, "Unknown account.");
  const std::string id = body.value("sessionId", std::string());
  auto &sessions = context.world.qrSessions;
  const auto named = id.empty() ? sessions.end()
                                : std::find_if(sessions.begin(), sessions.end(),
                                               [&id](const QrSession &session) { return session.id == id; });
  // Points into the world's own list, so the writes below change the stored session and not a
  // copy. An unknown id and an empty list both end as null, which the next line answers with 404.
  QrSession *session =
      id.empty() ? (sessions.empty() ? nullptr : &sessions.back()) : (named == sessions.end() ? nullptr : &*named);
  if (!session) return Reply::error(404, "No such sign-in code.");
  // State is checked before time: a code that is both approved and past its expiry answers 409,
  // not 410.
  if (session->state == QrSession::State::consumed) return Reply::error(409, "This sign-in code was already used.");
  if (session->state == QrSession::State::approved) return Reply::error(409, "This sign-in code is already approved.");
  if (std::chrono::system_clock::now() > session->expires) return Reply::error(410, "This sign-in code has expired.");
  session->email = account->email;
  session->state = QrSession::State::approved;
  return Reply::ok({{"ok", true}, {"sessionId", session->id}});
}

// Queues replies under a method and path pair. A second call for the same pair adds behind what is
// still waiting: with two waiting, a list of three answers "queued": 5.
Reply _script(Context &context) {
  const nlohmann::json body = context.request.object();
  std::string method = body.value("method", std::string("GET"));
  // The method is part of the queue's key, so "get" has to become "GET" to share a queue with it.
  // The cast to unsigned char is needed because toupper is undefined for negative values.
  for (char &c : method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string path = body.value("path", std::string());
  // Left-out replies count as an empty list, which passes the check below and queues nothing.
  const nlohmann::json replies = body.value("replies", nlohmann::json::array());
  if (path.empty() || !replies.is_array()) return Reply::error(400, "A script needs a path and a list of replies.");
  auto &queue = context.world.scripts[{method, path}];
  for (const auto &reply : replies) queue.push_back(reply);
  return Reply::ok({{"ok", true}, {"queued", queue.size()}});
}

Reply _tokens(Context &context) {
  const nlohmann::json body = context.request.object();
  Account *account = context.world.account(body.value("email", std::string()));
  if (!account) return Reply::error(404, "Unknown account.");
  // A left-out mode keeps the account's present one. An unknown one ends the call here, before the
  // delay or a token is changed.
  if (body.contains("refreshMode") && !parseRefreshMode(body.value("refreshMode", std::string()), account->refreshMode))
    return Reply::error(400, "Unknown refresh mode.");
  account->refreshDelayMs = body.value("delayMs", account->refreshDelayMs);
  for (auto &[token, record] : context.world.tokens) {
    if (record.email != account->email) continue;
    // The flags only switch on: false or left out changes nothing, and a record already expired or
    // revoked stays so. Each kind has its own flag, so access tokens can expire while refresh
    // tokens are left alone.
    if (record.kind == TokenRecord::Kind::access && body.value("expireAccess", false)) record.expired = true;
    if (record.kind == TokenRecord::Kind::refresh && body.value("revokeRefresh", false)) record.revoked = true;
  }
  return Reply::ok({{"ok", true}});
}

}  // namespace

void addControlRoutes(Router &router) {
  router.add("GET", "/__control/requests", Access::control, _requests);
  router.add("POST", "/__control/reset", Access::control, _reset);
  router.add("POST", "/__control/qr/approve", Access::control, _approveQr);
  router.add("POST", "/__control/script", Access::control, _script);
  router.add("POST", "/__control/tokens", Access::control, _tokens);
}

}  // namespace fake_cloud
