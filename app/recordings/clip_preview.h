#pragma once
// A still and the length of a video file on this PC. The files the recorder lists carry no picture
// address, so the recordings views take the picture from the file itself.
#include <QCoro/QCoroTask>
#include <QImage>
#include <QSize>
#include <QString>
#include <optional>

struct ClipPreview {
  QImage picture;                  // the first key picture, fitted into the box asked for; null when none decodes
  std::optional<qint64> lengthMs;  // the file's own duration; none when it states none
};

// Reads the file on the calling thread: a demuxer, a decoder and disk reads, so never on the UI
// thread. Only the file itself is opened, nothing it refers to. Never throws; what cannot be read
// stays empty.
ClipPreview readClipPreview(const QString& path, QSize box);

// The box every view's preview is fitted into (twice the grid tile's picture, for dense screens).
QSize clipPreviewBox();

// The preview of `path` (fitted into clipPreviewBox), read on a preview worker. A file is read once
// per run; asking again while it is read waits for that same reading. UI thread only.
QCoro::Task<ClipPreview> clipPreview(QString path);

// What an earlier clipPreview found for `path`, at once; none while it was not read yet.
std::optional<ClipPreview> knownClipPreview(const QString& path);
