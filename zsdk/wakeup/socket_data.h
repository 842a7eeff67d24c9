#pragma once
// The receive buffer of a wake-up server connection: bytes in, the texts of complete frames (a
// 4-byte big-endian length, then UTF-8 JSON) out.
#include <QByteArray>
#include <QStringList>

#include <optional>

class SocketData {
 public:
  // Longer frames are not from a wake-up server: the connection is closed.
  static constexpr quint32 kMaxFrame = 1u << 20;

  // Appends the bytes and takes out every frame now complete, in order. An empty frame gives no
  // text and is skipped. `tooLong` is set (and nothing more is taken) at a length over kMaxFrame.
  QStringList push(const QByteArray &bytes, bool *tooLong = nullptr);
  void clear();
  qsizetype buffered() const { return buffer_.size(); }

 private:
  QByteArray buffer_;
  std::optional<quint32> length_;
};
