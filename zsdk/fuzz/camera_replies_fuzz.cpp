// A camera's CGI reply is whatever bytes came over the P2P command channel: any of them must give a
// map (or nothing) without reading past the reply, and the status form must agree with the map.
#include <cstdint>
#include <cstdlib>

#include <QByteArray>
#include <QSet>

#include "zsdk/camera_device/commands/command_result.h"
#include "zsdk/camera_device/commands/status_result.h"
#include "zsdk/peer_link/peer_link_api.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  // The reply number the command event names: the one in a well-formed header when there is one.
  const int number = size >= 2 ? data[0] | data[1] << 8 : 0;
  const QByteArray text = PeerLinkApi::replyText(number, bytes);
  if (text.size() > bytes.size()) std::abort();

  const CommandResult reply{true, number, text, std::nullopt};
  const OrderedTextMap map = reply.getMap();
  QSet<QString> keys;
  for (const auto& [key, value] : map.pairs()) {
    if (keys.contains(key) || map.value(key) != value) std::abort();  // the first occurrence wins
    keys.insert(key);
  }
  const StatusResult status = StatusResult::form(reply);
  if (!status.ok || status.map.size() != map.size() || status.binocularZoom.size() > qsizetype(map.size()))
    std::abort();
  if (status.result != map.value(QStringLiteral("result"))) std::abort();
  (void)parseInteger(status.binocular_num);
  (void)CommandResult::getString2(bytes);
  (void)decodeGbk(bytes);
  (void)map.toText();
  return 0;
}
