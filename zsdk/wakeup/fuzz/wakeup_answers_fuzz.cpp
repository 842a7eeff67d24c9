// A wake-up master's answers mixed with this client's own questions, as the client of one master
// meets them: only a device it asked about and still waits for may get a node or a no-node mark,
// no device has more than one node connection, and once every device is gone no node connection
// is left. Node addresses are kept on loopback (the harness rewrites any other), so the client's
// connection attempts stay on this machine.
//
// Input: a list of steps, each a byte: its low 2 bits pick a device, the rest the step: ask for
// its status, wake it, remove it, a master answer built from the next 3 bytes (ret, host, port),
// or a raw answer text (the next byte its length, then the text).
#include <cstdint>
#include <cstdlib>
#include <set>

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>

#include "zsdk/wakeup/wakeup_server.h"
#include "zsdk/zr_log/zr_log.h"

namespace {

const QString kDids[] = {QStringLiteral("VSTA-000001-AAAAA"), QStringLiteral("VSTA-000002-BBBBB"),
                         QStringLiteral(" VSTA-000003-CCCCC "), QStringLiteral("x")};
const QString kHosts[] = {QStringLiteral("127.0.0.1"), QStringLiteral(" 127.0.0.2 "), QStringLiteral(""),
                          QStringLiteral("localhost")};

// Any node address that is not loopback becomes 127.0.0.3: nothing may leave the machine.
QString Confined(const QString& text) {
  QJsonParseError error{};
  QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &error);
  if (error.error != QJsonParseError::NoError || !document.isObject()) return text;
  QJsonObject object = document.object();
  const QJsonValue host = object.value(QStringLiteral("node_ip"));
  if (!host.isString()) return text;
  const QString trimmed = host.toString().trimmed();
  if (trimmed.isEmpty() || trimmed == QStringLiteral("localhost") || trimmed.startsWith(QStringLiteral("127.")))
    return text;
  object.insert(QStringLiteral("node_ip"), QStringLiteral("127.0.0.3"));
  return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  if (!QCoreApplication::instance()) {
    static int argc = 1;
    static char name[] = "fuzz_wakeup_answers";
    static char* argv[] = {name, nullptr};
    new QCoreApplication(argc, argv);
    ZRLog::setSink([](const std::string&) {});  // a dropped answer is logged: not here
  }
  std::set<QString> awaiting;  // asked about and not answered, by this harness's count
  std::set<QString> notNode;
  WakeupServer::Owner owner;
  owner.listener = [](const QString&, const QString&, DeviceWakeupState) {};
  owner.addNotNode = [&](quint16, const QString& did) {
    if (!awaiting.count(did)) std::abort();  // a mark nobody asked for
    notNode.insert(did);
  };
  owner.hasNotNode = [&](quint16, const QString& did) { return notNode.count(did) > 0; };
  {
    WakeupServer server(QStringLiteral("127.0.0.1"), 9, QStringLiteral("WIFI_WAKE_KEY"), {"access", "sign"}, owner);
    std::set<QString> present;
    size_t at = 0;
    while (at < size) {
      const uint8_t step = data[at++];
      const QString& did = kDids[step & 3];
      switch ((step >> 2) % 5) {
        case 0:
          if (!notNode.count(did)) awaiting.insert(did);
          present.insert(did);
          server.getStatus(did);
          break;
        case 1:
          awaiting.insert(did);
          present.insert(did);
          server.wakeup(did);
          break;
        case 2:
          awaiting.erase(did);
          present.erase(did);
          server.removeDevice(did);
          break;
        case 3: {
          if (size - at < 3) return 0;
          const int ret = int(data[at]) % 4 - 1;
          const QString& host = kHosts[data[at + 1] & 3];
          const int port = (data[at + 1] >> 2) * 1024 + data[at + 2];
          at += 3;
          QJsonObject answer{{QStringLiteral("event"), QStringLiteral("getDeviceInfo")},
                             {QStringLiteral("ret"), ret},
                             {QStringLiteral("did"), did},
                             {QStringLiteral("node_ip"), host},
                             {QStringLiteral("node_port"), port}};
          server._dataListen(QString::fromUtf8(QJsonDocument(answer).toJson(QJsonDocument::Compact)));
          awaiting.erase(did);
          break;
        }
        default: {
          if (at >= size) return 0;
          const size_t wanted = data[at];
          ++at;
          const size_t length = std::min<size_t>(wanted, size - at);
          const QString text = Confined(QString::fromUtf8(reinterpret_cast<const char*>(data + at), qsizetype(length)));
          at += length;
          server._dataListen(text);
          // Which device it answered (if any) is the parser's to say: the harness forgets none.
          break;
        }
      }
      if (server.nodeConnections() > present.size()) std::abort();  // one node at most per device
    }
    for (const QString& did : kDids) server.removeDevice(did);
    if (server.nodeConnections() != 0) std::abort();
  }
  QCoreApplication::processEvents();
  return 0;
}
