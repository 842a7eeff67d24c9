// The clip and card-stretch savers, and the card stream that the clip player plays, against
// fake_cloud.
#include "app/api/api_client.h"
#include "app/api/sd_card.h"
#include "app/platform/file_map.h"
#include "app/platform/folders.h"
#include "app/recordings/card_stream_server.h"
#include "app/recordings/cloud_copier.h"
#include "app/recordings/savers.h"

#include "fake_cloud_process.h"
#include "media_files.h"
#include "run_task.h"
#include "station_folders.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include <gtest/gtest.h>

namespace {

// Media and pieces made once for the whole run.
struct Media {
  QTemporaryDir dir;
  QString clip;
  QStringList pieces;

  // The static is built on the first call, so the ffmpeg-like cost of making media is paid once
  // and later tests share the same files. The directory lives as long as the static does, which
  // keeps the stored paths valid for each test.
  static const Media &get() {
    static const Media media;
    return media;
  }

 private:
  Media() {
    clip = makeClip(dir.filePath("clip.mp4"));
    // The count of three is relied on elsewhere: joined() indexes this list, and a 6-second
    // stretch of 2-second pieces covers exactly these three.
    pieces = makePieces(dir.path(), 3);
  }
};

// The starting state of a fake cloud. Both card files are made of the same three pieces and differ
// only in pace, so a test picks ready or growing by path, and joined(3) is the right answer for
// both. The stall entry serves the ordinary clip but stops after 2000 bytes.
QJsonObject seed() {
  const Media &media = Media::get();
  auto file = [&](int paceMs) {
    return QJsonObject{{"pieces", QJsonArray::fromStringList(media.pieces)}, {"pieceSeconds", 2}, {"paceMs", paceMs}};
  };
  return QJsonObject{
      {"accounts", QJsonArray{QJsonObject{{"email", "op@example.test"}, {"password", "pw"}}}},
      {"devices", QJsonArray{QJsonObject{{"id", "d1"}, {"serial", "TWK0001"}, {"name", "Gate"}}}},
      {"media",
       QJsonObject{
           {"clip", QJsonObject{{"contentType", "video/mp4"}, {"file", media.clip}}},
           {"stall", QJsonObject{{"contentType", "video/mp4"}, {"file", media.clip}, {"stallAfterBytes", 2000}}},
           {"piece1", QJsonObject{{"contentType", "video/mp2t"}, {"file", media.pieces[1]}}}}},
      {"cards", QJsonObject{{"d1", QJsonObject{{"files", QJsonObject{{"/sd/now.ts", file(0)},
                                                                     {"/sd/growing.ts", file(300)}}}}}}}};
}

// Runs a save to its end and turns its outcome into a number: 0 for success, 1 for SaveError, 2
// for SaveTimeout. On success the message is left as it was, so a text from an earlier call can
// remain in it; check the number first. SaveTimeout has to be caught before SaveError, or a
// timeout that is also a SaveError would be reported as 1.
qint64 errorOf(QCoro::Task<QString> task, QString *message) {
  try {
    runTask(std::move(task), 60000);
  } catch (const SaveTimeout &e) {
    *message = e.what();
    return 2;
  } catch (const SaveError &e) {
    *message = e.what();
    return 1;
  }
  return 0;
}

class SaversTest : public ::testing::Test {
 protected:
  // Members are built in the order they are declared below, not in the order written here: the
  // cloud must be running before the client asks for its origin, and the clock must exist before
  // the repository takes its address.
  SaversTest() : cloud(seed()), api(secureStore(), cloud.origin()), cards(&api, &quick) {
    // The login is a real request to the fake cloud, so the tokens set below are ones it issued
    // itself.
    const QJsonObject tokens =
        runTask(api.post("/v2/auth/login", QJsonObject{{"email", "op@example.test"}, {"password", "pw"}}, false))
            .toObject();
    api.setTokens(tokens["access_token"].toString(), tokens["refresh_token"].toString());
  }

  QString media(const QString &key) const { return cloud.origin() + "/v2/media?key=" + key; }
  QString target(const QString &name) const { return out.filePath("Gate/Saved/" + name); }
  // Looks for unfinished .part files in both folders the savers write to. A folder that was never
  // created lists as empty, so a save that failed before making one counts as leaving nothing.
  bool leftovers() const {
    return !QDir(out.filePath("Gate/Saved")).entryList({"*.part"}, QDir::Files).isEmpty() ||
           !QDir(out.filePath("Gate/From the card")).entryList({"*.part"}, QDir::Files).isEmpty();
  }
  // A stretch of the card file, its playlist's path and the path of piece `n`.
  CardPlaylist stretch(const QString &file, int seconds = 6) {
    // Starts at the beginning of the file; the default 6 seconds take in all three pieces of 2
    // seconds.
    return runTask(cards.play("d1", file, std::chrono::milliseconds(0), seconds));
  }
  // Gives only the path, without host or query, since that is what the fake cloud's scripts and
  // request log are matched by. For n = 1, a path ending in index.m3u8 becomes the same path
  // ending in 1.ts.
  static QString piecePath(const CardPlaylist &playlist, int n) {
    return QUrl(playlist.url).path().replace("index.m3u8", QString("%1.ts").arg(n));
  }
  // The expected content of a saved stretch: the first `count` pieces end to end, with nothing
  // between them. `count` must not exceed the three pieces made.
  QByteArray joined(int count) const {
    QByteArray bytes;
    for (int i = 0; i < count; ++i) bytes += bytesOf(Media::get().pieces[i]);
    return bytes;
  }

  // Declared first, so the station folders are in place before secureStore() is called for the
  // client, and they are removed last.
  ScopedStationFolders folders;
  QTemporaryDir out;
  FakeCloudProcess cloud;
  ApiClient api;
  QuickClock quick{0.05};
  SdCardRepository cards;
};

TEST_F(SaversTest, ClipIsStreamedIntoItsFile) {
  const QString file = target("Gate 2026-03-05 09.58.00.mp4");
  // Nothing has made Gate/Saved in the fresh output directory, so the saver has to create the
  // folders of its target as well.
  EXPECT_EQ(runTask(saveClip(media("clip"), file)), file);
  EXPECT_EQ(bytesOf(file), bytesOf(Media::get().clip));
  EXPECT_FALSE(leftovers());

  // A target with bytes is answered without a request; a 0-byte one is fetched again.
  const qsizetype asked = cloud.requests("GET", "/v2/media").size();
  EXPECT_EQ(runTask(saveClip(media("clip"), file)), file);
  EXPECT_EQ(cloud.requests("GET", "/v2/media").size(), asked);
  // This open works only because the first save already created the folder; QFile does not make
  // missing directories.
  QFile empty(target("empty.mp4"));
  ASSERT_TRUE(empty.open(QIODevice::WriteOnly));
  empty.close();
  runTask(saveClip(media("clip"), empty.fileName()));
  EXPECT_EQ(bytesOf(empty.fileName()), bytesOf(Media::get().clip));
  EXPECT_EQ(cloud.requests("GET", "/v2/media").size(), asked + 1);
}

TEST_F(SaversTest, FailedClipsLeaveNothingBehind) {
  // The replies are used up in order, one per request: the first save gets the 403, the second a
  // 200 with no body. After that the path answers normally again, which the stalled clip below
  // depends on.
  cloud.script("GET", "/v2/media",
               {QJsonObject{{"status", 403}, {"body", QJsonObject{{"error", "No."}}}},
                QJsonObject{{"status", 200}, {"raw", ""}, {"contentType", "video/mp4"}}});
  QString message;
  EXPECT_EQ(errorOf(saveClip(media("clip"), target("a.mp4")), &message), 1);
  EXPECT_EQ(message, "status 403");
  // A 200 without a single byte is a failure too. Otherwise a 0-byte clip would pass for a saved
  // one.
  EXPECT_EQ(errorOf(saveClip(media("clip"), target("a.mp4")), &message), 1);
  EXPECT_EQ(message, "empty");
  EXPECT_FALSE(QFileInfo::exists(target("a.mp4")));

  // The body stops after 2000 bytes: 30 s (of a shortened clock) later the transfer gives up.
  WaitClock shortened(0.05);
  // The 2 tells a timeout from the plain errors above. By then 2000 bytes have arrived, so this
  // also covers removing a partly written file.
  EXPECT_EQ(errorOf(saveClip(media("stall"), target("b.mp4"), {}, nullptr, &shortened), &message), 2);
  EXPECT_FALSE(QFileInfo::exists(target("b.mp4")));
  EXPECT_FALSE(leftovers());

  // Nobody listening.
  EXPECT_EQ(errorOf(saveClip("http://127.0.0.1:1/x", target("c.mp4")), &message), 1);
  EXPECT_FALSE(leftovers());
}

TEST_F(SaversTest, PlaylistPieces) {
  // Tags and blank lines are dropped, including the line of spaces, and carriage returns and outer
  // spaces are trimmed. Order is kept, and addresses come back as written: 0.ts is not resolved
  // against the playlist here.
  EXPECT_EQ(playlistPieces("#EXTM3U\n#EXTINF:2.0,\n0.ts\r\n\n  \r\n#EXT-X-ENDLIST\r\n  http://h/1.ts \r\n"),
            (QStringList{"0.ts", "http://h/1.ts"}));
  EXPECT_EQ(playlistPieces(""), QStringList());
  EXPECT_EQ(playlistPieces("#EXTM3U\n#EXT-X-ENDLIST"), QStringList());
}

TEST_F(SaversTest, StretchIsJoinedIntoOneTransportStream) {
  const Camera gate = *Camera::fromJson(QJsonObject{{"id", "d1"}, {"serial_number", "TWK0001"}, {"name", "Gate"}});
  // The time 09:58 appears as 09.58.00 in the name because Windows does not allow colons in file
  // names.
  const QString file = cardCopyFile(out.filePath("Gate"), gate, QDateTime(QDate(2026, 3, 5), QTime(9, 58)));
  EXPECT_TRUE(file.endsWith("/Gate/From the card/Gate 2026-03-05 09.58.00.ts"));
  const CardPlaylist playlist = stretch("/sd/now.ts");
  EXPECT_EQ(runTask(saveCardStretch(playlist.url, file, playlist.headers)), file);
  // The pieces must be joined byte for byte; MPEG transport streams can be put end to end without
  // being rewritten.
  EXPECT_EQ(bytesOf(file), joined(3));
  EXPECT_EQ(probe(file), std::make_pair(QString("mpegts"), QString("h264")));
  EXPECT_FALSE(leftovers());
  // Every fetch carried the headers.
  for (const QJsonValue &request : cloud.requests()) {
    // The log also holds other requests, such as the login, which are not held to this. The loop
    // would pass with no relay requests at all; the joined bytes checked above are what show that
    // the pieces were fetched.
    if (request["path"].toString().startsWith("/v2/sd-relay/")) {
      EXPECT_EQ(request["headers"]["authorization"].toString(), playlist.headers.value("Authorization"));
    }
  }
}

TEST_F(SaversTest, MissingPiecesEndOrFailTheStretch) {
  QString message;
  // A third piece that is not there: the first two make the stretch.
  CardPlaylist playlist = stretch("/sd/now.ts");
  // Pieces are numbered from 0, so this is the third. A 404 is read as the end of the recording,
  // and what came before it is kept as a success.
  cloud.script("GET", piecePath(playlist, 2), {QJsonObject{{"status", 404}}});
  runTask(saveCardStretch(playlist.url, target("two.ts"), playlist.headers));
  EXPECT_EQ(bytesOf(target("two.ts")), joined(2));

  playlist = stretch("/sd/now.ts");
  // The same 404 on the very first piece leaves nothing to keep, so it becomes an error instead of
  // an empty file.
  cloud.script("GET", piecePath(playlist, 0), {QJsonObject{{"status", 404}}});
  EXPECT_EQ(errorOf(saveCardStretch(playlist.url, target("none.ts"), playlist.headers), &message), 1);
  EXPECT_EQ(message, "the stretch is not there");

  playlist = stretch("/sd/now.ts");
  // Unlike a 404, a 500 says nothing about where the recording ends. The whole save fails and
  // piece 0, already fetched, is thrown away, so that a gap is not passed off as a complete
  // stretch.
  cloud.script("GET", piecePath(playlist, 1), {QJsonObject{{"status", 500}}});
  EXPECT_EQ(errorOf(saveCardStretch(playlist.url, target("broken.ts"), playlist.headers), &message), 1);
  EXPECT_EQ(message, "piece 500");

  playlist = stretch("/sd/now.ts");
  // Here the playlist itself fails. The single scripted reply is spent by this save, so the same
  // address can be given a different answer for the next one.
  cloud.script("GET", QUrl(playlist.url).path(), {QJsonObject{{"status", 503}}});
  EXPECT_EQ(errorOf(saveCardStretch(playlist.url, target("list.ts"), playlist.headers), &message), 1);
  EXPECT_EQ(message, "playlist 503");
  cloud.script("GET", QUrl(playlist.url).path(),
               {QJsonObject{{"raw", "#EXTM3U\n#EXT-X-ENDLIST\n"}, {"contentType", "application/vnd.apple.mpegurl"}}});
  EXPECT_EQ(errorOf(saveCardStretch(playlist.url, target("list.ts"), playlist.headers), &message), 1);
  EXPECT_EQ(message, "nothing to fetch");

  // two.ts is not in this list because that save succeeded.
  for (const char *name : {"none.ts", "broken.ts", "list.ts"}) EXPECT_FALSE(QFileInfo::exists(target(name))) << name;
  EXPECT_FALSE(leftovers());
}

TEST_F(SaversTest, APieceNotSentYetIsAskedForAgain) {
  SteppingClock stepping;
  QString message;
  // 409 for 60 s, then the piece: the stretch is whole.
  cloud.control("POST", "/__control/cards", {{"held", QJsonArray{QJsonObject{{"piece", 1}, {"times", 60}}}}});
  // The hold refuses piece 1 sixty times and lets the 61st request through. With a new reading of
  // the playlist before each retry, that makes the first reading plus 60, the 61 counted below.
  CardPlaylist playlist = stretch("/sd/now.ts");
  runTask(saveCardStretch(playlist.url, target("late.ts"), playlist.headers, &stepping));
  EXPECT_EQ(bytesOf(target("late.ts")), joined(3));
  // Each retry read the playlist again.
  EXPECT_EQ(cloud.requests("GET", QUrl(playlist.url).path()).size(), 61);

  // 409 for more than 90 s after the last piece came.
  cloud.control("POST", "/__control/cards", {{"held", QJsonArray{1}}});
  // A new stretch has its own path, so the count below starts from zero and leaves out the
  // requests of the previous save.
  playlist = stretch("/sd/now.ts");
  EXPECT_EQ(errorOf(saveCardStretch(playlist.url, target("stuck.ts"), playlist.headers, &stepping), &message), 2);
  EXPECT_EQ(message, "the camera stopped sending");
  // The count fits one request a second at 0, 1, 2 and so on up to 91 seconds: the limit of 90 has
  // to be passed, not just reached, which gives 92 requests.
  EXPECT_EQ(cloud.requests("GET", piecePath(playlist, 1)).size(), 92);
  EXPECT_FALSE(QFileInfo::exists(target("stuck.ts")));
  EXPECT_FALSE(leftovers());
}

TEST_F(SaversTest, APlaylistThatGrowsIsFollowedAndAShorterReadingIgnored) {
  // The camera sends a piece every 300 ms; the saver starts with the first one listed.
  CardPlaylist playlist = stretch("/sd/growing.ts");
  // One reading of the playlist would not be enough here; the saver has to come back for the
  // pieces that are listed later.
  runTask(saveCardStretch(playlist.url, target("growing.ts"), playlist.headers, &quick));
  EXPECT_EQ(bytesOf(target("growing.ts")), joined(3));

  // A re-read that lists fewer pieces than are written is passed over.
  SteppingClock stepping;
  playlist = stretch("/sd/now.ts");
  // Neither list has an end tag, so the saver cannot take either of them for the finished stretch.
  const QString full = "#EXTM3U\n0.ts\n1.ts\n2.ts\n";
  const QString shorter = "#EXTM3U\n0.ts\n";
  QJsonArray replies{QJsonObject{{"raw", full}, {"contentType", "application/vnd.apple.mpegurl"}}};
  // Three short replies match the three refusals of piece 2 set below. The full list is read first
  // and pieces 0 and 1 are written; then each 409 leads to a reading that lists only 0.ts. Taking
  // that list over would lose the place of piece 2.
  for (int i = 0; i < 3; ++i)
    replies.append(QJsonObject{{"raw", shorter}, {"contentType", "application/vnd.apple.mpegurl"}});
  cloud.script("GET", QUrl(playlist.url).path(), replies);
  cloud.control("POST", "/__control/cards", {{"held", QJsonArray{QJsonObject{{"piece", 2}, {"times", 3}}}}});
  runTask(saveCardStretch(playlist.url, target("kept.ts"), playlist.headers, &stepping));
  EXPECT_EQ(bytesOf(target("kept.ts")), joined(3));
}

TEST_F(SaversTest, APieceElsewhereGetsNoAuthorization) {
  // A second server with the same seed, so its piece1 media has the same bytes as the card's piece
  // 1 and the joined result does not depend on where the piece came from.
  FakeCloudProcess other(seed());
  cloud.control("POST", "/__control/cards",
                {{"elsewhere", QJsonObject{{"1", other.origin() + "/v2/media?key=piece1"}}}});
  const CardPlaylist playlist = stretch("/sd/now.ts");
  runTask(saveCardStretch(playlist.url, target("mixed.ts"), playlist.headers));
  EXPECT_EQ(bytesOf(target("mixed.ts")), joined(3));
  const QJsonArray asked = other.requests("GET", "/v2/media");
  // Stops the test here when the count is wrong, because the next line indexes the first entry.
  ASSERT_EQ(asked.size(), 1);
  // The token belongs to the cloud's own origin and must not be sent to another host, even when
  // the playlist points there.
  EXPECT_FALSE(asked[0]["headers"].toObject().contains("authorization"));
  EXPECT_EQ(
      cloud.requests("GET", piecePath(playlist, 0))[0].toObject()["headers"].toObject()["authorization"].toString(),
      playlist.headers.value("Authorization"));
}

// The clip player's side of a card stretch: the player asks the station, which asks the relay.
class CardStreamTest : public SaversTest {
 protected:
  // A status of 0 means that no HTTP answer came at all, as when the connection fails.
  struct Got {
    int status = 0;
    QByteArray body;
  };
  // A request as the player makes it: no headers of its own.
  std::unique_ptr<QNetworkReply> ask(const QString &url, const QByteArray &range = {}) {
    QNetworkRequest request{QUrl(url)};
    if (!range.isEmpty()) request.setRawHeader("Range", range);
    // The caller owns the reply. Letting the pointer go while the request is still running ends
    // the request, so it must be kept for as long as the answer is awaited.
    return std::unique_ptr<QNetworkReply>(player.get(request));
  }
  // Waits by running the event loop, because the server answers on this same thread; a blocking
  // wait would keep it from ever replying.
  Got get(const QString &url, const QByteArray &range = {}) {
    auto reply = ask(url, range);
    EXPECT_TRUE(QTest::qWaitFor([&] { return reply->isFinished(); }, 60000)) << url.toStdString();
    return Got{reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), reply->readAll()};
  }
  // Requests of the relay's pieces and playlists so far.
  qsizetype relayAsked() const {
    qsizetype n = 0;
    // Each comparison adds 0 or 1, so this counts the matching requests.
    for (const QJsonValue &request : cloud.requests()) n += request["path"].toString().startsWith("/v2/sd-relay/");
    return n;
  }
  // The answer to bytes sent as they are; the server lives on this thread, so the waits spin.
  QByteArray raw(const QByteArray &request) {
    QTcpSocket socket;
    QByteArray answer;
    QObject::connect(&socket, &QTcpSocket::readyRead, [&] { answer += socket.readAll(); });
    // Takes the port from `local`, so serve() must have been called and its result stored there
    // first.
    socket.connectToHost("127.0.0.1", QUrl(local).port());
    EXPECT_TRUE(QTest::qWaitFor([&] { return socket.state() == QAbstractSocket::ConnectedState; }, 10000));
    socket.write(request);
    // The answer is complete when the server closes the connection, so this suits only requests
    // after which it does so.
    EXPECT_TRUE(QTest::qWaitFor([&] { return socket.state() == QAbstractSocket::UnconnectedState; }, 10000));
    return answer + socket.readAll();
  }

  // Declared before the server, which holds a pointer to it, so it is destroyed after the server.
  SteppingClock stepping;
  CardStreamServer server{nullptr, &stepping};
  QNetworkAccessManager player;
  QString local;
};

TEST_F(CardStreamTest, APieceNotSentYetIsWaitedForAndServedWhole) {
  // Three refusals and then the piece make the four requests counted below.
  cloud.control("POST", "/__control/cards", {{"held", QJsonArray{QJsonObject{{"piece", 1}, {"times", 3}}}}});
  const CardPlaylist playlist = stretch("/sd/now.ts");
  local = server.serve(playlist);
  ASSERT_TRUE(local.startsWith("http://127.0.0.1:")) << local.toStdString();

  const Got list = get(local);
  ASSERT_EQ(list.status, 200);
  const QStringList pieces = playlistPieces(QString::fromUtf8(list.body));
  ASSERT_EQ(pieces, (QStringList{"0.ts", "1.ts", "2.ts"}));
  EXPECT_TRUE(list.body.contains("#EXT-X-ENDLIST"));
  for (int i = 0; i < 3; ++i) {
    // The listed names are relative, so resolving 1.ts replaces index.m3u8 and keeps the stretch's
    // token in the path.
    const Got piece = get(QUrl(local).resolved(QUrl(pieces[i])).toString());
    EXPECT_EQ(piece.status, 200) << i;
    EXPECT_EQ(piece.body, bytesOf(Media::get().pieces[i])) << i;
  }
  // The held piece was asked for until it came; the player saw none of its 409s.
  EXPECT_EQ(cloud.requests("GET", piecePath(playlist, 1)).size(), 4);
  // Every request of the relay carried the session's token, which the player never held.
  for (const QJsonValue &request : cloud.requests()) {
    if (request["path"].toString().startsWith("/v2/sd-relay/")) {
      EXPECT_EQ(request["headers"]["authorization"].toString(), playlist.headers.value("Authorization"));
    }
  }

  // A read that resumes within a piece.
  const QString first = QUrl(local).resolved(QUrl("0.ts")).toString();
  // The range is open-ended: everything from byte 100, counted from 0, to the end of the piece.
  EXPECT_EQ(get(first, "bytes=100-").body, bytesOf(Media::get().pieces[0]).mid(100));
  // The start lies beyond the end of the piece, so there is nothing to send and the answer is 416.
  EXPECT_EQ(get(first, "bytes=100000000-").status, 416);

  // Held for good: after 90 s without a piece the player gets an error, not a wait without end.
  cloud.control("POST", "/__control/cards", {{"held", QJsonArray{1}}});
  const qsizetype before = cloud.requests("GET", piecePath(playlist, 1)).size();
  // Piece 1 was served earlier in this test, yet it is asked of the relay again, so the new hold
  // applies to it. The player gets 504 after the same 90 seconds, and the same 92 requests, at
  // which the saver gives up.
  EXPECT_EQ(get(QUrl(local).resolved(QUrl("1.ts")).toString()).status, 504);
  EXPECT_EQ(cloud.requests("GET", piecePath(playlist, 1)).size() - before, 92);
}

TEST_F(CardStreamTest, WhatIsNotTheStretchIsRefusedWithoutAskingTheRelay) {
  FakeCloudProcess other(seed());
  cloud.control("POST", "/__control/cards",
                {{"elsewhere", QJsonObject{{"1", other.origin() + "/v2/media?key=piece1"}}}});
  local = server.serve(stretch("/sd/now.ts"));
  // The playlist has to be read before the counting starts, since this reading itself goes to the
  // relay.
  ASSERT_EQ(get(local).status, 200);
  const qsizetype asked = relayAsked();
  // Each row is sent as raw bytes, because a normal client would not produce the malformed ones.
  // The last row never sends the blank line that ends a head, so the server has to give up on size
  // alone, within its 9005 bytes; waiting for the end would leave raw() waiting too.
  const struct {
    const char *what;
    QByteArray request;
    QByteArray status;
  } refused[] = {
      {"another stretch's token", "GET /00112233445566778899aabbccddeeff/index.m3u8 HTTP/1.1\r\n\r\n", "404"},
      {"no token", "GET /index.m3u8 HTTP/1.1\r\n\r\n", "404"},
      {"a piece never listed", "GET " + QUrl(local).path().replace("index.m3u8", "7.ts").toUtf8() + " HTTP/1.1\r\n\r\n",
       "404"},
      {"not a piece", "GET " + QUrl(local).path().replace("index.m3u8", "x.ts").toUtf8() + " HTTP/1.1\r\n\r\n", "404"},
      {"another method", "POST " + QUrl(local).path().toUtf8() + " HTTP/1.1\r\n\r\n", "405"},
      {"not a request", "hello\r\n\r\n", "400"},
      {"a head without end", "GET /" + QByteArray(9000, 'a'), "400"},
  };
  for (const auto &c : refused) EXPECT_TRUE(raw(c.request).startsWith("HTTP/1.1 " + c.status)) << c.what;
  EXPECT_EQ(relayAsked(), asked);

  // A piece on another server is fetched without the token.
  EXPECT_EQ(get(QUrl(local).resolved(QUrl("1.ts")).toString()).body, bytesOf(Media::get().pieces[1]));
  const QJsonArray elsewhere = other.requests("GET", "/v2/media");
  ASSERT_EQ(elsewhere.size(), 1);
  EXPECT_FALSE(elsewhere[0]["headers"].toObject().contains("authorization"));

  // Once stopped, the stretch's addresses are gone.
  server.stop();
  // A 404, not a failed connection: the server still listens after stop() but no longer knows the
  // address.
  EXPECT_EQ(get(local).status, 404);
  // The count is still the one from before the refusals, because piece 1 came from the other
  // server and the stopped address was refused locally.
  EXPECT_EQ(relayAsked(), asked);
}

TEST_F(CardStreamTest, AWaitEndsWithThePlayerOrTheStretch) {
  QuickClock quickly(0.2);
  // Held by pointer so that the test can destroy the server in the middle of a wait. The clock is
  // declared before it and outlives it.
  auto own = std::make_unique<CardStreamServer>(nullptr, &quickly);
  cloud.control("POST", "/__control/cards", {{"held", QJsonArray{1}}});
  const CardPlaylist playlist = stretch("/sd/now.ts");
  // Brings a server to the point where a player is waiting for a held piece, and returns that
  // player's reply. Seeing two more requests for piece 1 shows that the server is retrying, not
  // just handling its first refusal.
  const auto held = [&](CardStreamServer &s) {
    const QString url = s.serve(playlist);
    get(url);
    auto reply = ask(QUrl(url).resolved(QUrl("1.ts")).toString());
    const qsizetype before = cloud.requests("GET", piecePath(playlist, 1)).size();
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return cloud.requests("GET", piecePath(playlist, 1)).size() >= before + 2; }, 60000));
    return reply;
  };
  // The player hangs up.
  auto reply = held(*own);
  reply->abort();
  // The count must fall to zero although the piece never comes; otherwise the server would go on
  // asking the relay for a player that has left.
  EXPECT_TRUE(QTest::qWaitFor([&] { return own->openRequests() == 0; }, 60000));
  // Another stretch is served.
  reply = held(*own);
  // Serving a new stretch replaces the old one, so the wait for the old one's piece has to end and
  // its player has to get an answer.
  own->serve(stretch("/sd/now.ts"));
  EXPECT_TRUE(QTest::qWaitFor([&] { return reply->isFinished(); }, 60000));
  EXPECT_TRUE(QTest::qWaitFor([&] { return own->openRequests() == 0; }, 60000));
  // The server goes while the player waits.
  reply = held(*own);
  own.reset();
  EXPECT_TRUE(QTest::qWaitFor([&] { return reply->isFinished(); }, 60000));
  // Finishing is not enough: the player must see an error, or it would take the cut-off piece for
  // a complete one.
  EXPECT_NE(reply->error(), QNetworkReply::NoError);
}

}  // namespace
