// Sites, devices and camera credentials.
#include "routes.h"
#include "device_rows.h"

#include "../router.h"
#include "../world.h"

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
        if (value.contains(part))
          row[part] = value[part];
      }
      if (value.contains("name"))
        row["location_name"] = value["name"];
    } else if (key != "password") {
      row[key] = value;
    }
  }
  return row;
}

// Ids may be texts or numbers in the seed; paths carry their text.
std::string _idText(const nlohmann::json &id) {
  return id.is_string() ? id.get<std::string>() : id.dump();
}

const nlohmann::json *_device(World &world, const std::string &id) {
  const auto devices = world.data.find("devices");
  if (devices == world.data.end() || !devices->is_array())
    return nullptr;
  for (const auto &device : *devices) {
    if (device.is_object() && device.contains("id") && _idText(device["id"]) == id)
      return &device;
  }
  return nullptr;
}

Reply _sites(Context &context) {
  nlohmann::json sites = nlohmann::json::array();
  for (const auto &site : context.world.data.value("sites", nlohmann::json::array()))
    sites.push_back(site);
  return Reply::ok({{"sites", sites}, {"limited", context.world.data.value("sitesLimited", false)}});
}

Reply _devices(Context &context) {
  nlohmann::json rows = nlohmann::json::array();
  for (const auto &device : context.world.data.value("devices", nlohmann::json::array()))
    rows.push_back(_row(device));
  return Reply::ok({{"devices", rows}});
}

Reply _credentials(Context &context) {
  const nlohmann::json *device = _device(context.world, context.request.params.at("id"));
  if (!device)
    return Reply::error(404, "Device not found.");
  return Reply::ok({{"username", "admin"}, {"password", device->value("password", nlohmann::json())}});
}

}  // namespace

nlohmann::json deviceRow(const nlohmann::json &device) { return _row(device); }

const nlohmann::json *findDevice(World &world, const std::string &id) { return _device(world, id); }

std::string idText(const nlohmann::json &id) { return _idText(id); }

void addDeviceRoutes(Router &router) {
  router.add("GET", "/v2/sites", Access::account, _sites);
  router.add("GET", "/v2/devices", Access::account, _devices);
  router.add("GET", "/v2/devices/{id}/credentials", Access::account, _credentials);
}

}  // namespace fake_cloud
