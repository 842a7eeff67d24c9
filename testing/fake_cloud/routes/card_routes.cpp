// Memory cards relayed from the cameras: the days and segments a card holds, a stretch sent as an
// HLS playlist whose ".ts" pieces appear at the camera's pace.
#include "routes.h"

#include "../router.h"
#include "../world.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace fake_cloud {

namespace {

const nlohmann::json kNone;

long long _nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

const nlohmann::json &_card(World &world, const std::string &deviceId) {
  const nlohmann::json &cards = world.data.contains("cards") ? world.data["cards"] : kNone;
  if (!cards.is_object() || !cards.contains(deviceId) || !cards[deviceId].is_object()) return kNone;
  return cards[deviceId];
}

// Streams live beside the seed, so a reset forgets them.
nlohmann::json &_state(World &world, const char *key) {
  nlohmann::json &state = world.data[key];
  if (!state.is_object()) state = nlohmann::json::object();
  return state;
}

Reply _days(Context &context) {
  const nlohmann::json &card = _card(context.world, context.request.params.at("id"));
  if (card.is_null()) return Reply::error(404, "This camera has no memory card.");
  return Reply::ok({{"days", card.value("days", nlohmann::json::array())}});
}

Reply _day(Context &context) {
  const nlohmann::json &card = _card(context.world, context.request.params.at("id"));
  if (card.is_null()) return Reply::error(404, "This camera has no memory card.");
  const std::string date = context.request.queryValue("date").value_or(std::string());
  const nlohmann::json segments = card.value("segments", nlohmann::json::object());
  return Reply::ok(
      {{"segments", segments.is_object() && segments.contains(date) ? segments[date] : nlohmann::json::array()}});
}

long long _elapsedMs(const nlohmann::json &stream) { return _nowMs() - stream["startedMs"].get<long long>(); }

// Piece k is complete after k + 1 paces.
size_t _sent(const nlohmann::json &stream) {
  const long long pace = stream["paceMs"].get<long long>();
  const size_t count = stream["count"].get<size_t>();
  if (pace <= 0) return count;
  return std::min(count, static_cast<size_t>(_elapsedMs(stream) / pace));
}

// Listing begins half a pace after the start; from then on the piece being sent and the next one
// are listed ahead of the sent ones, as a relay announces what the camera is sending.
size_t _listed(const nlohmann::json &stream) {
  const long long pace = stream["paceMs"].get<long long>();
  const size_t count = stream["count"].get<size_t>();
  if (pace <= 0) return count;
  const long long elapsed = _elapsedMs(stream);
  if (elapsed < pace / 2) return 0;
  return std::min(count, static_cast<size_t>(elapsed / pace) + 2);
}

// Starts a stretch: from the piece that holds the offset, for `seconds` (0: to the file's end).
Reply _play(Context &context) {
  const std::string deviceId = context.request.params.at("id");
  const nlohmann::json &card = _card(context.world, deviceId);
  const nlohmann::json body = context.request.object();
  const std::string file = textField(body, "file");
  const nlohmann::json files =
      card.is_object() ? card.value("files", nlohmann::json::object()) : nlohmann::json::object();
  if (!files.is_object() || !files.contains(file)) return Reply::error(404, "That recording is not on the card.");
  const nlohmann::json &entry = files[file];
  const nlohmann::json pieces = entry.value("pieces", nlohmann::json::array());
  const double pieceSeconds = entry.value("pieceSeconds", 2.0);
  const double offset = body.value("offset", 0.0);
  const double seconds = body.value("seconds", 0.0);
  // A file with "seconds" is that long: its few pieces come round again and again to fill it (the
  // demo's card holds hours of footage made of a few seconds of picture).
  const double fileSeconds = entry.value("seconds", 0.0);
  const size_t total =
      fileSeconds > 0 && !pieces.empty() ? static_cast<size_t>(std::ceil(fileSeconds / pieceSeconds)) : pieces.size();
  const size_t first = std::min(total, static_cast<size_t>(std::max(0.0, offset) / pieceSeconds));
  size_t count = total - first;
  if (seconds > 0) count = std::min(count, static_cast<size_t>(std::ceil(seconds / pieceSeconds)));
  const std::string id = context.world.newId("st");
  nlohmann::json stream = {{"pieces", nlohmann::json::array()},
                           {"pieceSeconds", pieceSeconds},
                           {"count", count},
                           {"paceMs", entry.value("paceMs", static_cast<long long>(pieceSeconds * 1000))},
                           {"startedMs", _nowMs()},
                           {"breaks", nlohmann::json::array()}};
  for (size_t i = 0; i < count; ++i) {
    const size_t k = (first + i) % pieces.size();
    stream["pieces"].push_back(pieces[k]);
    // Coming round again, the picture's times start over.
    if (k == 0 && i > 0) stream["breaks"].push_back(i);
  }
  _state(context.world, "__cardStreams")[id] = stream;
  return Reply::ok({{"playlist", "/v2/sd-relay/" + id + "/index.m3u8"}, {"ready", _listed(stream) > 0}});
}

std::string _playlist(World &world, const nlohmann::json &stream) {
  const nlohmann::json control = _state(world, "__cardControl");
  const nlohmann::json elsewhere = control.value("elsewhere", nlohmann::json::object());
  const double pieceSeconds = stream["pieceSeconds"].get<double>();
  const size_t listed = _listed(stream);
  std::string text =
      "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:" + std::to_string(static_cast<long>(std::ceil(pieceSeconds))) +
      "\n#EXT-X-MEDIA-SEQUENCE:0\n";
  const nlohmann::json breaks = stream.value("breaks", nlohmann::json::array());
  for (size_t i = 0; i < listed; ++i) {
    const std::string key = std::to_string(i);
    if (std::find(breaks.begin(), breaks.end(), nlohmann::json(i)) != breaks.end()) text += "#EXT-X-DISCONTINUITY\n";
    text += "#EXTINF:" + std::to_string(pieceSeconds) + ",\n";
    text += elsewhere.contains(key) && elsewhere[key].is_string() ? elsewhere[key].get<std::string>() : key + ".ts";
    text += "\n";
  }
  if (_sent(stream) == stream["count"].get<size_t>()) text += "#EXT-X-ENDLIST\n";
  return text;
}

// The playlist, or one piece: 409 while the camera has not sent it (or a test holds it), 404 past
// the stretch.
Reply _relay(Context &context) {
  nlohmann::json &streams = _state(context.world, "__cardStreams");
  const std::string id = context.request.params.at("stream");
  const std::string name = context.request.params.at("piece");
  if (!streams.contains(id)) return Reply::error(404, "That stretch has ended.");
  const nlohmann::json &stream = streams[id];
  Reply reply;
  reply.envelopeAllowed = false;
  if (name == "index.m3u8") {
    reply.contentType = "application/vnd.apple.mpegurl";
    reply.raw = _playlist(context.world, stream);
    return reply;
  }
  size_t index = 0;
  size_t used = 0;
  try {
    index = std::stoul(name, &used);
  } catch (...) {
    used = 0;
  }
  if (used == 0 || name.substr(used) != ".ts" || index >= stream["count"].get<size_t>())
    return Reply::error(404, "No such piece.");
  bool isHeld = false;
  nlohmann::json &control = _state(context.world, "__cardControl");
  if (control.contains("held") && control["held"].is_array()) {
    for (auto &piece : control["held"]) {
      if (piece.is_number_integer() && piece.get<size_t>() == index) {
        isHeld = true;
      } else if (piece.is_object() && piece.value("piece", -1L) == static_cast<long>(index) &&
                 piece.value("times", 0L) > 0) {
        piece["times"] = piece["times"].get<long>() - 1;
        isHeld = true;
      }
    }
  }
  if (isHeld || index >= _sent(stream)) return Reply::error(409, "The camera has not sent that piece yet.");
  reply.contentType = "video/mp2t";
  reply.file = FileBody{stream["pieces"][index].get<std::string>()};
  return reply;
}

// {"held": [piece indexes answered 409], "elsewhere": {"index": address listed instead}}
Reply _control(Context &context) {
  const nlohmann::json body = context.request.object();
  nlohmann::json &control = _state(context.world, "__cardControl");
  for (const char *key : {"held", "elsewhere"})
    if (body.contains(key)) control[key] = body[key];
  return Reply::ok({{"ok", true}});
}

// {"serial"}: the camera erased its card. The card stays in place, empty: no days, segments or
// files, and the assistant's searches find none of its moments.
Reply _erase(Context &context) {
  const std::string serial = textField(context.request.object(), "serial");
  std::string deviceId;
  const nlohmann::json &devices = context.world.data.contains("devices") ? context.world.data["devices"] : kNone;
  if (devices.is_array())
    for (const auto &device : devices)
      if (device.is_object() && textField(device, "serial") == serial && device.contains("id"))
        // Ids may be texts or numbers in the seed; the cards are keyed by their text.
        deviceId = device["id"].is_string() ? device["id"].get<std::string>() : device["id"].dump();
  if (serial.empty() || deviceId.empty()) return Reply::error(404, "Device not found.");
  if (_card(context.world, deviceId).is_null()) return Reply::error(404, "This camera has no memory card.");
  context.world.data["cards"][deviceId] = {
      {"days", nlohmann::json::array()}, {"segments", nlohmann::json::object()}, {"files", nlohmann::json::object()}};
  nlohmann::json &search = context.world.data["cardSearch"];
  if (search.is_object() && search.contains("moments") && search["moments"].is_array()) {
    nlohmann::json kept = nlohmann::json::array();
    for (const auto &moment : search["moments"])
      if (!moment.is_object() || textField(moment, "camera") != serial) kept.push_back(moment);
    search["moments"] = kept;
  }
  return Reply::ok({{"ok", true}});
}

}  // namespace

void addCardRoutes(Router &router) {
  router.add("GET", "/v2/streams/{id}/sd/days", Access::account, _days);
  router.add("GET", "/v2/streams/{id}/sd/day", Access::account, _day);
  router.add("POST", "/v2/streams/{id}/sd/play", Access::account, _play);
  router.add("GET", "/v2/sd-relay/{stream}/{piece}", Access::account, _relay);
  router.add("POST", "/__control/cards", Access::control, _control);
  router.add("POST", "/__control/cards/erase", Access::control, _erase);
}

}  // namespace fake_cloud
