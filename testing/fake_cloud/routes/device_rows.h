#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace fake_cloud {

class World;

// A seed device in the API's row shape, as "/v2/devices" lists it: one that a rendezvous server
// holds now was last seen now.
nlohmann::json deviceRow(const World &world, const nlohmann::json &device);
// The seed device with that id (text or number in the seed), or null.
const nlohmann::json *findDevice(World &world, const std::string &id);
// The seed device with that serial, or null.
const nlohmann::json *findDeviceBySerial(World &world, const std::string &serial);
// An id of the seed as paths carry it: a text as it is, a number in JSON.
std::string idText(const nlohmann::json &id);

}  // namespace fake_cloud
