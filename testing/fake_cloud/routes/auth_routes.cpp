// Sign-in: password, authenticator code, token refresh and the station's QR session.
#include "routes.h"

#include "../router.h"
#include "../world.h"

namespace fake_cloud {

namespace {

// Answers the calls a client makes before it holds a usable token; accounts, tickets, token
// records and QR sessions all live in the shared world, so one request can pick up what an earlier
// one left. A login returns tokens at once, or a ticket that the second step trades for them. The
// QR path creates a session, then reports on it at each poll until an approved one yields its
// tokens.
constexpr int kQrSeconds = 300;

Reply _login(Context &context) {
  const nlohmann::json body = context.request.object();
  const std::string email = textField(body, "email");
  const std::string password = textField(body, "password");
  if (email.empty() || password.empty()) return Reply::error(400, "Email and password are required.");
  Account *account = context.world.account(email);
  // An unknown email and a wrong password get the same answer.
  if (!account || account->password != password) return Reply::error(401, "Invalid email or password.");
  if (!account->mfaCode.empty()) {
    const std::string ticket = context.world.newId("mfa-");
    // The ticket keeps the email because the second request carries only the ticket and the code.
    context.world.mfaTickets[ticket] = account->email;
    return Reply::ok({{"mfa_required", true}, {"mfa_token", ticket}});
  }
  return Reply::ok(context.world.issueTokens(*account));
}

Reply _verifyLogin(Context &context) {
  const nlohmann::json body = context.request.object();
  const auto ticket = context.world.mfaTickets.find(textField(body, "mfa_token"));
  if (ticket == context.world.mfaTickets.end()) return Reply::error(401, "The sign-in has expired. Start again.");
  Account *account = context.world.account(ticket->second);
  if (!account || textField(body, "code") != account->mfaCode) return Reply::error(401, "Invalid code.");
  // Erased only after a correct code: a mistyped one leaves the ticket usable for another try,
  // while a successful one cannot be replayed.
  context.world.mfaTickets.erase(ticket);
  return Reply::ok(context.world.issueTokens(*account));
}

Reply _refresh(Context &context) {
  const std::string token = textField(context.request.object(), "refresh_token");
  const auto record = context.world.tokens.find(token);
  // An access token sent here is refused too, as its kind is not refresh.
  if (record == context.world.tokens.end() || record->second.kind != TokenRecord::Kind::refresh ||
      record->second.revoked)
    return Reply::error(401, "The refresh token is not valid.");
  Account *account = context.world.account(record->second.email);
  if (!account) return Reply::error(401, "The refresh token is not valid.");
  Reply reply;
  // The account's mode picks the outcome, so a test can choose how the refresh succeeds or fails.
  switch (account->refreshMode) {
    case RefreshMode::rotate:
      // The record stays in the map but is marked, so a second refresh with the same token gets
      // 401.
      record->second.revoked = true;
      return Reply::ok(context.world.issueTokens(*account));
    case RefreshMode::keep:
      return Reply::ok(context.world.issueTokens(*account, false));
    case RefreshMode::empty:
      // The body is a bare object without tokens, and it must go out unwrapped.
      reply.raw = "{}";
      reply.envelopeAllowed = false;
      return reply;
    case RefreshMode::error:
      return Reply::error(500, "The token service failed.");
    case RefreshMode::delay:
      // Answers late, like keep, so a client that gave up still holds a good refresh token.
      reply = Reply::ok(context.world.issueTokens(*account, false));
      reply.delayMs = account->refreshDelayMs;
      return reply;
    case RefreshMode::drop:
      reply.drop = true;
      return reply;
  }
  // Reached only if the mode holds none of the values above, since each case returns.
  return reply;
}

Reply _newQrSession(Context &context) {
  QrSession session;
  session.id = context.world.newId("qr-");
  // A seed's "qrSeconds" shortens the code's life, so a test can meet an expired one.
  const nlohmann::json seconds = context.world.data.value("qrSeconds", nlohmann::json(kQrSeconds));
  // A seeded 2 gives two seconds; a text such as "2" is not an integer and falls back to 300.
  session.expires = std::chrono::system_clock::now() +
                    std::chrono::seconds(seconds.is_number_integer() ? seconds.get<int>() : kQrSeconds);
  context.world.qrSessions.push_back(session);
  return Reply::ok({{"sessionId", session.id},
                    {"expiresAt", isoTime(session.expires)},
                    {"qrPayload", {{"type", "tarnwick_vaviviz_login"}, {"sessionId", session.id}}}});
}

// Never 401: the station polls it before anyone is signed in.
Reply _qrStatus(Context &context) {
  const std::string &id = context.request.params.at("id");
  // Taken by reference, so that the state change below lands in the stored session and not in a
  // copy.
  for (QrSession &session : context.world.qrSessions) {
    if (session.id != id) continue;
    // Tested before expiry, so a spent code still reads "used" after its time has run out.
    if (session.state == QrSession::State::consumed) return Reply::ok({{"authenticated", false}, {"status", "used"}});
    // Expiry outranks approval: a session approved in time but polled too late yields no tokens.
    if (std::chrono::system_clock::now() > session.expires)
      return Reply::ok({{"authenticated", false}, {"status", "expired"}});
    Account *account = context.world.account(session.email);
    // An approved session whose email matches no account also reads as pending.
    if (session.state == QrSession::State::pending || !account)
      return Reply::ok({{"authenticated", false}, {"status", "pending"}});
    // The tokens are handed out once.
    session.state = QrSession::State::consumed;
    // Both token keys must be present in this result, because indexing a const json object does
    // not create a missing key.
    const nlohmann::json tokens = context.world.issueTokens(*account);
    return Reply::ok({{"authenticated", true},
                      {"status", "approved"},
                      {"token", tokens["access_token"]},
                      {"refreshToken", tokens["refresh_token"]}});
  }
  return Reply::error(404, "Unknown sign-in session.");
}

}  // namespace

void addAuthRoutes(Router &router) {
  router.add("POST", "/v2/auth/login", Access::open, _login);
  router.add("POST", "/v2/auth/mfa/verify-login", Access::open, _verifyLogin);
  router.add("POST", "/v2/auth/refresh", Access::open, _refresh);
  router.add("GET", "/v2/auth/vaviviz/session", Access::open, _newQrSession);
  // The name in braces must stay "id", the key the handler looks up.
  router.add("GET", "/v2/auth/vaviviz/status/{id}", Access::open, _qrStatus);
}

}  // namespace fake_cloud
