// Support tickets: the list, one ticket with its messages, opening one and replying.
#include "routes.h"
#include "device_rows.h"

#include "../router.h"
#include "../world.h"

#include <chrono>

namespace fake_cloud {

namespace {

nlohmann::json &_tickets(World &world) {
  nlohmann::json &tickets = world.data["tickets"];
  if (!tickets.is_array()) tickets = nlohmann::json::array();
  return tickets;
}

nlohmann::json *_ticket(World &world, const std::string &id) {
  for (auto &ticket : _tickets(world)) {
    if (ticket.is_object() && ticket.contains("id") && idText(ticket["id"]) == id) return &ticket;
  }
  return nullptr;
}

bool _blank(const std::string &text) { return text.find_first_not_of(" \t\r\n") == std::string::npos; }

std::string _now() { return isoTime(std::chrono::system_clock::now()); }

// The list leaves messages out and counts them; seed rows of other kinds go out as they are.
Reply _list(Context &context) {
  nlohmann::json rows = nlohmann::json::array();
  for (const auto &ticket : _tickets(context.world)) {
    nlohmann::json row = ticket;
    if (row.is_object() && row.contains("messages")) {
      if (!row.contains("message_count") && row["messages"].is_array()) row["message_count"] = row["messages"].size();
      row.erase("messages");
    }
    rows.push_back(row);
  }
  return Reply::ok(rows);
}

Reply _one(Context &context) {
  const nlohmann::json *ticket = _ticket(context.world, context.request.params.at("id"));
  if (!ticket) return Reply::error(404, "Ticket not found.");
  return Reply::ok(*ticket);
}

Reply _open(Context &context) {
  const nlohmann::json body = context.request.object();
  const std::string subject = body.value("subject", std::string());
  const std::string text = body.value("body", std::string());
  if (_blank(subject) || _blank(text)) return Reply::error(400, "A ticket needs a subject and a message.");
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
    ticket["device_name"] = device->value("name", std::string());
    ticket["device_serial"] = device->value("serial", std::string());
  }
  if (body.contains("reason")) ticket["reason"] = body["reason"];
  ticket["messages"] = nlohmann::json::array(
      {{{"id", context.world.newId("m")}, {"author_role", "customer"}, {"body", text}, {"created_at", now}}});
  auto &tickets = _tickets(context.world);
  tickets.insert(tickets.begin(), ticket);
  return Reply::ok(ticket);
}

Reply _reply(Context &context) {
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
  return Reply::ok({{"message", message}, {"status", (*ticket)["status"]}});
}

}  // namespace

void addSupportRoutes(Router &router) {
  router.add("GET", "/v2/support/tickets", Access::account, _list);
  router.add("GET", "/v2/support/tickets/{id}", Access::account, _one);
  router.add("POST", "/v2/support/tickets", Access::account, _open);
  router.add("POST", "/v2/support/tickets/{id}/messages", Access::account, _reply);
}

}  // namespace fake_cloud
