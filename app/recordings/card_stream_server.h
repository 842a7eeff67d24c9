#pragma once
// A memory-card stretch handed to the video player through loopback. The cloud's relay lists a
// piece while the camera is still sending it and answers it 409 until it is whole; libmpv's HLS
// reader takes a failed piece as lost and skips it, so a stretch stalled after its first pieces.
// Here such a piece is asked for again each second, as the card saver does, while the player
// waits for it; the player needs no headers, the server adds them.
#include <QObject>
#include <QString>

#include <memory>

#include "app/api/recordings.h"

class WaitClock;

class CardStreamServer : public QObject {
  Q_OBJECT
 public:
  // `clock` (not owned; real time when none) paces the retries and the wait for a stalled camera.
  explicit CardStreamServer(QObject* parent = nullptr, WaitClock* clock = nullptr);
  ~CardStreamServer() override;

  // The loopback address under which `playlist` and its pieces are served from now on, in place
  // of what was served before (its open requests are closed). Empty when no port could be opened.
  QString serve(const CardPlaylist& playlist);
  // Serves nothing any more and closes the open requests.
  void stop();

  // Requests being answered now.
  int openRequests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> d_;
};
