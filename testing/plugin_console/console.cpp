/*
 * Carries out one JSON request at a time and prints the outcome as JSON through the print function
 * given at construction. handle picks the branch by the key it finds; native calls and texture
 * reads print their answer before returning, while method calls and subscriptions print from
 * callbacks handed to the toolkit. Malformed input is reported by throwing InputError instead of
 * printing. Replies echo the request's id, null if it had none, and events carry their channel
 * name instead.
 */
#include "console.h"

#include <QImage>

#include "json_values.h"
#include "native_calls.h"
#include "toolkit/app_host.h"
#include "toolkit/event_channel.h"
#include "toolkit/method_channel.h"

namespace plugin_console {

using nlohmann::json;

Console::Console(toolkit::BinaryMessenger* messenger, std::function<void(const json&)> print,
                 toolkit::TextureSource* textures, bool typed)
    : messenger_(messenger), print_(std::move(print)), textures_(textures), typed_(typed) {}

// Defined here because the header only forward-declares EventSubscription, and destroying the
// map's unique_ptrs needs the complete type.
Console::~Console() = default;

void Console::handle(const json& input) {
  if (!input.is_object()) throw InputError("each line must be a JSON object");
  // The first matching key wins, so an object with both "listen" and "method" only subscribes. The
  // branches index their key without checking, relying on these tests.
  if (input.contains("listen")) return listen(input);
  if (input.contains("method")) return call(input);
  if (input.contains("native")) return native(input);
  if (input.contains("texture")) return texture(input);
  throw InputError("a line needs \"method\" (a call), \"native\", \"listen\", \"texture\" or \"sleep_ms\"");
}

void Console::call(const json& input) {
  // value() returns a temporary; binding it to a const reference keeps it alive to the end of the
  // function.
  const json& channel = input.value("channel", json());
  const json& method = input["method"];
  if (!channel.is_string() || channel.get<std::string>().empty())
    throw InputError("a call needs a non-empty \"channel\" string");
  if (!method.is_string()) throw InputError("\"method\" must be a string");
  toolkit::EncodableValue arguments = fromJson(input.value("args", json()));
  json id = input.value("id", json());

  auto print = print_;
  const bool typed = typed_;
  // The callback holds copies of the print function, id and flag and no pointer to the Console, so
  // a reply does not depend on this object or on input still existing.
  auto result = std::make_unique<toolkit::MethodResultFunctions>([print, id, typed](const toolkit::MethodReply& reply) {
    switch (reply.kind) {
      case toolkit::MethodReply::Kind::success:
        print({{"id", id}, {"result", toJson(reply.value, typed)}});
        break;
      case toolkit::MethodReply::Kind::error:
        print({{"id", id},
               {"error",
                {{"code", reply.errorCode},
                 {"message", reply.errorMessage},
                 {"details", toJson(reply.errorDetails, typed)}}}});
        break;
      case toolkit::MethodReply::Kind::notImplemented:
        print({{"id", id}, {"notImplemented", true}});
        break;
    }
  });
  toolkit::MethodChannel(messenger_, channel.get<std::string>())
      .invokeMethod(method.get<std::string>(), arguments, std::move(result));
}

void Console::native(const json& input) {
  const json& name = input["native"];
  if (!name.is_string()) throw InputError("\"native\" must name a client function");
  // Missing arguments become an empty list here, whereas a method call or a listen passes null.
  json result = callNative(name.get<std::string>(), input.value("args", json::array()));
  print_({{"id", input.value("id", json())}, {"result", result}});
}

void Console::listen(const json& input) {
  const json& channel = input["listen"];
  if (!channel.is_string() || channel.get<std::string>().empty())
    throw InputError("\"listen\" must name an event channel");
  const std::string name = channel.get<std::string>();
  toolkit::EncodableValue arguments = fromJson(input.value("args", json()));

  auto print = print_;
  const bool typed = typed_;
  toolkit::EventSubscription::Callbacks callbacks;
  callbacks.onEvent = [print, name, typed](const toolkit::EncodableValue& data) {
    print({{"event", name}, {"data", toJson(data, typed)}});
  };
  callbacks.onError = [print, name, typed](const std::string& code, const std::string& message,
                                           const toolkit::EncodableValue& details) {
    print({{"event", name}, {"error", {{"code", code}, {"message", message}, {"details", toJson(details, typed)}}}});
  };
  callbacks.onDone = [print, name] { print({{"event", name}, {"done", true}}); };
  // One subscription per channel: a new listen takes the channel over.
  subscriptions_.erase(name);
  // The old subscription is erased beforehand because assignment alone would construct the new one
  // while the old was still alive on the same channel. An entry stays in the map after onDone,
  // until the next listen on that channel or the Console's end.
  subscriptions_[name] =
      std::make_unique<toolkit::EventSubscription>(messenger_, name, std::move(callbacks), arguments);
}

void Console::texture(const json& input) {
  const json& id = input["texture"];
  if (!id.is_number_integer()) throw InputError("\"texture\" must be a texture id");
  if (!textures_) throw InputError("this console reads no textures");
  const json at = input.value("at", json::array());
  if (!at.is_array()) throw InputError("\"at\" must be a list of [x, y] points");
  std::vector<std::pair<int, int>> points;
  for (const json& point : at) {
    if (!point.is_array() || point.size() != 2 || !point[0].is_number_integer() || !point[1].is_number_integer())
      throw InputError("\"at\" must be a list of [x, y] points");
    points.emplace_back(point[0].get<int>(), point[1].get<int>());
  }
  std::string png;
  // Leaving "png" out means no file is written, but an empty name is an error. This is checked
  // before the frame is fetched, so bad input costs no read.
  if (input.contains("png")) {
    if (!input["png"].is_string() || input["png"].get<std::string>().empty())
      throw InputError("\"png\" must name a file");
    png = input["png"].get<std::string>();
  }

  // What a view copies: the latest frame, at the texture's own size.
  const QImage frame = textures_->frame(id.get<int64_t>(), 0, 0);
  // Stays null when the texture has no frame: the reply is then "result": null, and no PNG is
  // written even if one was asked for.
  json answer;
  if (!frame.isNull()) {
    // This format fixes the byte order in memory as R, G, B, A on every platform, which the pixel
    // reads below rely on.
    const QImage rgba = frame.convertToFormat(QImage::Format_RGBA8888);
    json pixels = json::array();
    for (const auto& [x, y] : points) {
      // A point outside the frame gives null instead of being dropped, so pixels[i] still belongs
      // to the i-th point. In a 640 x 480 frame, [639, 0] is read and [640, 0] gives null.
      if (x < 0 || y < 0 || x >= rgba.width() || y >= rgba.height()) {
        pixels.push_back(nullptr);
        continue;
      }
      // Four bytes per pixel: x = 10 starts at byte 40 of its row.
      const uchar* p = rgba.constScanLine(y) + size_t(x) * 4;
      pixels.push_back(json::array({p[0], p[1], p[2], p[3]}));
    }
    answer = {{"width", rgba.width()}, {"height", rgba.height()}, {"pixels", pixels}};
    // A failed save throws before the print below, so the request gets no result line.
    if (!png.empty() && !rgba.save(QString::fromStdString(png), "PNG")) throw InputError("cannot write " + png);
  }
  print_({{"id", input.value("id", json())}, {"result", answer}});
}

}  // namespace plugin_console
