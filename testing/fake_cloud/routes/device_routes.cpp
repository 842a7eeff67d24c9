// Sites, devices and camera credentials; what the rendezvous servers report of the cameras.
#include "routes.h"
#include "device_rows.h"

#include "../router.h"
#include "../world.h"

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace fake_cloud {

namespace {

// A seed device in the API's shape. Seed keys of their own are renamed; any other key passes
// through as it is, so a seed can carry odd rows.
nlohmann::json _row(const nlohmann::json &device) {
  nlohmann::json row = nlohmann::json::object();
  for (const auto &[key, value] : device.items()) {
    if (key == "serial") {
      row["serial_number"] = value;
    } else if (key == "site") {
      row["site_id"] = value;
    } else if (key == "online") {
      row["is_online"] = value;
      row["connection_status"] = value == true ? "online" : "offline";
    } else if (key == "connectionType") {
      row["connection_type"] = value;
    } else if (key == "lastSeen") {
      row["last_seen_at"] = value;
    } else if (key == "location" && value.is_object()) {
      for (const char *part : {"latitude", "longitude", "address"}) {
        if (value.contains(part)) row[part] = value[part];
      }
      if (value.contains("name")) row["location_name"] = value["name"];
    } else if (key != "password") {
      row[key] = value;
    }
  }
  return row;
}

// Ids may be texts or numbers in the seed; paths carry their text.
std::string _idText(const nlohmann::json &id) { return id.is_string() ? id.get<std::string>() : id.dump(); }

const nlohmann::json *_device(World &world, const std::string &id) {
  const auto devices = world.data.find("devices");
  if (devices == world.data.end() || !devices->is_array()) return nullptr;
  for (const auto &device : *devices) {
    if (device.is_object() && device.contains("id") && _idText(device["id"]) == id) return &device;
  }
  return nullptr;
}

Reply _sites(Context &context) {
  nlohmann::json sites = nlohmann::json::array();
  for (const auto &site : context.world.data.value("sites", nlohmann::json::array())) sites.push_back(site);
  return Reply::ok({{"sites", sites}, {"limited", context.world.data.value("sitesLimited", false)}});
}

Reply _devices(Context &context) {
  nlohmann::json rows = nlohmann::json::array();
  for (const auto &device : context.world.data.value("devices", nlohmann::json::array()))
    rows.push_back(deviceRow(context.world, device));
  return Reply::ok({{"devices", rows}});
}

Reply _credentials(Context &context) {
  const nlohmann::json *device = _device(context.world, context.request.params.at("id"));
  if (!device) return Reply::error(404, "Device not found.");
  return Reply::ok({{"username", "admin"}, {"password", device->value("password", nlohmann::json())}});
}

// A moment as the API writes it, to the millisecond: a camera back within the second the station
// gave up on it is still later.
std::string _isoMs(std::chrono::system_clock::time_point time) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count() % 1000;
  std::string text = isoTime(time);
  text.insert(text.size() - 1, "." + std::string(ms < 100 ? (ms < 10 ? "00" : "0") : "") + std::to_string(ms));
  return text;
}

// Whether a rendezvous server holds the device with that serial now.
bool _held(const World &world, const nlohmann::json &device) {
  const auto all = world.data.find("__presence");
  if (all == world.data.end() || !device.is_object()) return false;
  const auto servers = all->find(device.value("serial", std::string()));
  if (servers == all->end()) return false;
  for (const auto &[server, report] : servers->items())
    if (report.value("online", false)) return true;
  return false;
}

// {"serial", "online", "server", "seen"}: a rendezvous server saw the camera register (or stop),
// "seen" being its latest registration there in Unix milliseconds (now when left out). The
// device is online while any server holds it; once none does, it was last seen at the latest
// registration any server reported. Devices no server has spoken of keep the seed's flags.
Reply _presence(Context &context) {
  const nlohmann::json body = context.request.object();
  const std::string serial = textField(body, "serial");
  const auto online = body.find("online");
  if (serial.empty() || online == body.end() || !online->is_boolean())
    return Reply::error(400, "A presence report needs a serial and an online flag.");
  const auto seen = body.find("seen");
  const int64_t seenMs =
      seen != body.end() && seen->is_number_integer()
          ? seen->get<int64_t>()
          : std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
  nlohmann::json &devices = context.world.data["devices"];
  if (!devices.is_array()) return Reply::error(404, "Device not found.");
  for (auto &device : devices) {
    if (!device.is_object() || device.value("serial", std::string()) != serial) continue;
    nlohmann::json &presence = context.world.data["__presence"][serial];
    presence[textField(body, "server")] = {{"online", online->get<bool>()}, {"seen", seenMs}};
    bool anywhere = false;
    int64_t latest = seenMs;
    for (const auto &[server, report] : presence.items()) {
      anywhere = anywhere || report.value("online", false);
      latest = std::max(latest, report.value("seen", int64_t(0)));
    }
    device["online"] = anywhere;
    device["lastSeen"] = _isoMs(std::chrono::system_clock::time_point(std::chrono::milliseconds(latest)));
    return Reply::ok({{"online", anywhere}});
  }
  return Reply::error(404, "Device not found.");
}

}  // namespace

// A camera a server holds keeps registering (a server lets go of one that stops within seconds):
// it was seen the moment it is asked about.
nlohmann::json deviceRow(const World &world, const nlohmann::json &device) {
  nlohmann::json row = _row(device);
  if (_held(world, device)) row["last_seen_at"] = _isoMs(std::chrono::system_clock::now());
  return row;
}

const nlohmann::json *findDevice(World &world, const std::string &id) { return _device(world, id); }

std::string idText(const nlohmann::json &id) { return _idText(id); }

void addDeviceRoutes(Router &router) {
  router.add("GET", "/v2/sites", Access::account, _sites);
  router.add("GET", "/v2/devices", Access::account, _devices);
  router.add("GET", "/v2/devices/{id}/credentials", Access::account, _credentials);
  router.add("POST", "/__control/presence", Access::control, _presence);
}

}  // namespace fake_cloud
