#pragma once

// Reads the native recording files (".zr": camera frame records back to back, each with the
// 40-byte head that carries the 8-byte time stamp) into what the MP4 builder needs. Every answer
// holds views into the caller's buffer, which must outlive them. Nothing here ever fails: bad
// bytes are skipped and a broken tail ends the reading.

#include <QByteArrayView>
#include <QList>

// One H.264 access unit: its NAL units without start codes, in payload order (never empty).
struct ZrFrame {
  bool key = false;
  qint64 timeMs = 0;
  QList<QByteArrayView> nals;
};

// One chunk of G.711 A-law sound at 8000 Hz (one byte a sample).
struct ZrSound {
  qint64 timeMs = 0;
  QByteArrayView bytes;
};

QList<ZrFrame> readZr(QByteArrayView file);
QList<ZrSound> readZrSound(QByteArrayView file);

// The NAL units of an Annex B byte stream; bytes before the first start code are dropped.
QList<QByteArrayView> splitNals(QByteArrayView payload);
