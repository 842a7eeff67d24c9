// Support tickets: the list, one ticket with its messages, opening one and replying. With the
// seed's "supportTeam", the team answers a ticket some time after the user last wrote to it.
#include "routes.h"
#include "device_rows.h"

#include "../router.h"
#include "../world.h"

#include <algorithm>
#include <chrono>
#include <iterator>

namespace fake_cloud {

namespace {

// Seeds may lack "tickets" or hold something else there; both end as an empty array, so callers
// can loop and insert unchecked. The reference points into world.data itself, so changes through
// it are kept.
nlohmann::json &_tickets(World &world) {
  nlohmann::json &tickets = world.data["tickets"];
  if (!tickets.is_array()) tickets = nlohmann::json::array();
  return tickets;
}

// Ids are compared as text through idText, since the id from the path is text. Rows that are not
// objects or have no id are passed over and the first match wins. The pointer goes into the array,
// so inserting or removing a ticket makes it invalid.
nlohmann::json *_ticket(World &world, const std::string &id) {
  for (auto &ticket : _tickets(world)) {
    if (ticket.is_object() && ticket.contains("id") && idText(ticket["id"]) == id) return &ticket;
  }
  return nullptr;
}

// Empty text counts as blank too: the search finds no other character and gives npos.
bool _blank(const std::string &text) { return text.find_first_not_of(" \t\r\n") == std::string::npos; }

using Clock = std::chrono::system_clock;

std::string _now() { return isoTime(Clock::now()); }

long long _ms(Clock::time_point time) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

const char *const kFirstAnswer =
    "Thanks for writing in. We have looked at your account from our side and see nothing wrong there. "
    "Could you unplug the camera for ten seconds, plug it back in and tell us here whether it comes back?";
const char *const kLaterAnswer =
    "Thanks, that helps. We have passed it to our engineers and will write here again as soon as we know more.";

// When each ticket the user wrote to last is answered (ms since the epoch); kept beside the
// tickets so a reset drops it with them.
nlohmann::json &_due(World &world) {
  nlohmann::json &due = world.data["__supportDue"];
  if (!due.is_object()) due = nlohmann::json::object();
  return due;
}

// Without a "supportTeam" object nothing is scheduled and the ticket keeps its state. A second
// message replaces the time of the first, so the two get one answer: with 300 ms, messages at 1000
// and 1200 are answered at 1500.
void _awaitTeam(World &world, const std::string &id) {
  const nlohmann::json team = world.data.value("supportTeam", nlohmann::json());
  if (!team.is_object()) return;
  const nlohmann::json after = team.value("answerAfterMs", nlohmann::json(0));
  // A negative or non-number delay becomes 0, which makes the answer due at the next read.
  const long long afterMs = after.is_number() ? std::max(0LL, after.get<long long>()) : 0;
  _due(world)[id] = _ms(Clock::now() + std::chrono::milliseconds(afterMs));
}

// The team's answers that are due by now: each adds the agent's message, stamped when it was due,
// and leaves the ticket waiting for the user.
void _answerDue(World &world) {
  // No timer runs: _list, _one and _reply call this before they look at tickets, so an answer
  // comes into being with the first request after its time.
  nlohmann::json &due = _due(world);
  const nlohmann::json team = world.data.value("supportTeam", nlohmann::json());
  if (due.empty() || !team.is_object()) return;
  const long long now = _ms(Clock::now());
  // The loop has no step of its own, because erasing an entry invalidates its iterator; each path
  // sets it to the next entry.
  for (auto it = due.begin(); it != due.end();) {
    nlohmann::json *ticket = _ticket(world, it.key());
    // A time still ahead stays scheduled, but an entry whose ticket no longer exists is dropped
    // whether it is due or not.
    if (it->get<long long>() > now || !ticket) {
      it = ticket ? std::next(it) : due.erase(it);
      continue;
    }
    const std::string status = ticket->value("status", std::string("open"));
    // In another status, such as "closed", the team adds nothing, yet the entry is still erased
    // below. A ticket without a status counts as open.
    if (status == "open" || status == "agent") {
      nlohmann::json &messages = (*ticket)["messages"];
      if (!messages.is_array()) messages = nlohmann::json::array();
      // An agent's message already in the seed counts as the first answer, so the team then goes
      // on with "laterAnswer". Either text falls back to the built-in one when the seed leaves it
      // out.
      const bool first = std::none_of(messages.begin(), messages.end(), [](const nlohmann::json &m) {
        return m.is_object() && m.value("author_role", std::string()) == "agent";
      });
      const std::string at = isoTime(Clock::time_point(std::chrono::milliseconds(it->get<long long>())));
      messages.push_back(
          {{"id", world.newId("m")},
           {"author_role", "agent"},
           {"author_name", team.value("name", std::string("Support"))},
           {"body", team.value(first ? "answer" : "laterAnswer", std::string(first ? kFirstAnswer : kLaterAnswer))},
           {"created_at", at}});
      (*ticket)["message_count"] = messages.size();
      (*ticket)["updated_at"] = at;
      (*ticket)["status"] = "waiting_customer";
    }
    it = due.erase(it);
  }
}

// The list leaves messages out and counts them; seed rows of other kinds go out as they are.
Reply _list(Context &context) {
  _answerDue(context.world);
  nlohmann::json rows = nlohmann::json::array();
  for (const auto &ticket : _tickets(context.world)) {
    // Works on a copy, so erasing the messages below leaves the stored ticket whole.
    nlohmann::json row = ticket;
    if (row.is_object() && row.contains("messages")) {
      // A count given by the seed wins over the real number of messages.
      if (!row.contains("message_count") && row["messages"].is_array()) row["message_count"] = row["messages"].size();
      row.erase("messages");
    }
    rows.push_back(row);
  }
  return Reply::ok(rows);
}

Reply _one(Context &context) {
  _answerDue(context.world);
  const nlohmann::json *ticket = _ticket(context.world, context.request.params.at("id"));
  if (!ticket) return Reply::error(404, "Ticket not found.");
  return Reply::ok(*ticket);
}

// The checks, the device lookup included, come before the insert, so a refused request stores no
// ticket and schedules no answer.
Reply _open(Context &context) {
  const nlohmann::json body = context.request.object();
  const std::string subject = body.value("subject", std::string());
  const std::string text = body.value("body", std::string());
  if (_blank(subject) || _blank(text)) return Reply::error(400, "A ticket needs a subject and a message.");
  // Taken once, so the ticket's updated_at and its first message's created_at are equal.
  const std::string now = _now();
  nlohmann::json ticket = {{"id", context.world.newId("tk")},
                           {"subject", subject},
                           {"status", "open"},
                           {"message_count", 1},
                           {"updated_at", now}};
  if (body.contains("device_id")) {
    const std::string deviceId = idText(body["device_id"]);
    const nlohmann::json *device = findDevice(context.world, deviceId);
    if (!device) return Reply::error(400, "Unknown device.");
    ticket["device_id"] = deviceId;
    // Name and serial are copied now; a later change to the device does not reach the ticket.
    ticket["device_name"] = device->value("name", std::string());
    ticket["device_serial"] = device->value("serial", std::string());
  }
  if (body.contains("reason")) ticket["reason"] = body["reason"];
  ticket["messages"] = nlohmann::json::array(
      {{{"id", context.world.newId("m")}, {"author_role", "customer"}, {"body", text}, {"created_at", now}}});
  auto &tickets = _tickets(context.world);
  // Inserted at the front, so the list shows the newest ticket first.
  tickets.insert(tickets.begin(), ticket);
  _awaitTeam(context.world, ticket["id"].get<std::string>());
  return Reply::ok(ticket);
}

Reply _reply(Context &context) {
  // Must come before the new message is added: an answer already due then stands ahead of it, and
  // the status read below is current.
  _answerDue(context.world);
  nlohmann::json *ticket = _ticket(context.world, context.request.params.at("id"));
  if (!ticket) return Reply::error(404, "Ticket not found.");
  const std::string text = context.request.object().value("body", std::string());
  if (_blank(text)) return Reply::error(400, "Write a message first.");
  if (ticket->value("status", std::string()) == "closed") return Reply::error(409, "This ticket is closed.");
  const nlohmann::json message = {
      {"id", context.world.newId("m")}, {"author_role", "customer"}, {"body", text}, {"created_at", _now()}};
  nlohmann::json &messages = (*ticket)["messages"];
  if (!messages.is_array()) messages = nlohmann::json::array();
  messages.push_back(message);
  (*ticket)["message_count"] = messages.size();
  (*ticket)["updated_at"] = message["created_at"];
  // The user answered: the ball is with the support team again.
  if (ticket->value("status", std::string()) == "waiting_customer") (*ticket)["status"] = "agent";
  _awaitTeam(context.world, context.request.params.at("id"));
  return Reply::ok({{"message", message}, {"status", (*ticket)["status"]}});
}

}  // namespace

// Access::account makes the server refuse a request without a valid access token with 401 before
// these handlers run.
void addSupportRoutes(Router &router) {
  router.add("GET", "/v2/support/tickets", Access::account, _list);
  router.add("GET", "/v2/support/tickets/{id}", Access::account, _one);
  router.add("POST", "/v2/support/tickets", Access::account, _open);
  router.add("POST", "/v2/support/tickets/{id}/messages", Access::account, _reply);
}

}  // namespace fake_cloud
