// The video player kit under a real X server and real libmpv: a 2 s clip (1 s blue, 1 s yellow)
// made here with ffmpeg, played from a path and from a loopback HTTP server.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <mpv/client.h>

#include "app/ui/video_player.h"
#include "app/ui/video_view.h"

namespace {

// The limit of a single wait, in milliseconds. A wait returns as soon as its condition holds, so
// the full time is spent only when a test fails.
constexpr int kDeadlineMs = 30000;

// Serves files by path with byte ranges; remembers every request's path and header lines.
class ClipServer : public QObject {
 public:
  // The server lives in the test's own thread and answers only while an event loop runs, as it
  // does inside qWaitFor and QSignalSpy::wait. A blocking wait in a test would leave the player
  // without its bytes.
  explicit ClipServer(QHash<QByteArray, QByteArray> files) : files_(std::move(files)) {
    connect(&server_, &QTcpServer::newConnection, this, [this] {
      // One newConnection signal may stand for several waiting connections, so the queue is
      // emptied each time.
      while (QTcpSocket* socket = server_.nextPendingConnection()) {
        connect(socket, &QTcpSocket::readyRead, socket, [this, socket] { serve(socket); });
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
      }
    });
    // No port is given, so the system picks a free one, and url() reads it back.
    server_.listen(QHostAddress::LocalHost);
  }
  QString url(const QString& path) const {
    return QStringLiteral("http://127.0.0.1:%1%2").arg(server_.serverPort()).arg(path);
  }
  // Header lines of all requests in order of arrival, trimmed but with their letter case kept, so
  // a test can look for an exact line.
  QList<QByteArray> headerLines;
  QList<QByteArray> paths;

 private:
  void serve(QTcpSocket* socket) {
    // A request may arrive in pieces. Its bytes gather here per socket until the blank line that
    // ends the headers; before that, serve() returns and the next readyRead continues.
    QByteArray& pending = pending_[socket];
    pending += socket->readAll();
    const qsizetype end = pending.indexOf("\r\n\r\n");
    if (end < 0) return;
    const QList<QByteArray> lines = pending.left(end).split('\n');
    // `pending` refers into the hash and must not be used after this; `lines` holds its own bytes.
    pending_.remove(socket);
    const QList<QByteArray> request = lines.value(0).trimmed().split(' ');
    qint64 from = 0;
    for (qsizetype i = 1; i < lines.size(); ++i) {
      const QByteArray line = lines[i].trimmed();
      headerLines << line;
      // The prefix is 13 characters long, so "Range: bytes=500-" leaves "500-" and gives 500. The
      // end of a range is ignored: the reply runs to the end of the file.
      if (line.toLower().startsWith("range: bytes=")) from = line.mid(13).split('-').value(0).toLongLong();
    }
    // In "GET /clip.mp4 HTTP/1.1" the path is the second word. value() gives an empty path for a
    // malformed line, where an index would be out of range.
    paths << request.value(1);
    QByteArray reply;
    if (!files_.contains(request.value(1))) {
      reply = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    } else {
      const QByteArray& body_ = files_[request.value(1)];
      from = qBound<qint64>(0, from, body_.size());
      const QByteArray part = body_.mid(from);
      // A 100-byte file asked for from byte 40 is answered with 206, Content-Length 60 and
      // Content-Range 40-99/100. With no range, `from` is 0 and the whole file goes out as 200.
      reply = (from > 0 ? QByteArray("HTTP/1.1 206 Partial Content\r\n") : QByteArray("HTTP/1.1 200 OK\r\n")) +
              "Accept-Ranges: bytes\r\nConnection: close\r\n" + "Content-Length: " + QByteArray::number(part.size()) +
              "\r\n" +
              (from > 0 ? "Content-Range: bytes " + QByteArray::number(from) + "-" +
                              QByteArray::number(body_.size() - 1) + "/" + QByteArray::number(body_.size()) + "\r\n"
                        : QByteArray()) +
              "\r\n" + part;
    }
    socket->write(reply);
    // Closes only after the written bytes are sent, which keeps the promise of "Connection:
    // close"; the disconnected signal then deletes the socket.
    socket->disconnectFromHost();
  }

  QTcpServer server_;
  QHash<QByteArray, QByteArray> files_;
  QHash<QTcpSocket*, QByteArray> pending_;
};

// Converting video to YUV and back shifts colours a little, so each channel may be off by up to
// 59. Blue, yellow and black differ by 255 in at least one channel and cannot be confused.
bool near(QRgb c, int r, int g, int b) {
  return qAbs(qRed(c) - r) < 60 && qAbs(qGreen(c) - g) < 60 && qAbs(qBlue(c) - b) < 60;
}

// The clip is made once for the whole suite, while each test gets a new player and view.
class VideoPlayerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new QTemporaryDir;
    clip_ = dir_->filePath(QStringLiteral("clip.mp4"));
    QProcess ffmpeg;
    // Two one-second halves of 25 frames are joined into 2 s. A key frame at least every 5 frames
    // (0.2 s) keeps exact seeks short, and faststart puts the index at the front, so playing over
    // HTTP need not fetch the end first.
    ffmpeg.start(QStringLiteral("ffmpeg"), {"-v",
                                            "error",
                                            "-y",
                                            "-f",
                                            "lavfi",
                                            "-i",
                                            "color=c=blue:s=320x240:r=25:d=1",
                                            "-f",
                                            "lavfi",
                                            "-i",
                                            "color=c=yellow:s=320x240:r=25:d=1",
                                            "-filter_complex",
                                            "[0][1]concat=n=2:v=1:a=0",
                                            "-c:v",
                                            "libx264",
                                            "-pix_fmt",
                                            "yuv420p",
                                            "-g",
                                            "5",
                                            "-movflags",
                                            "+faststart",
                                            clip_});
    ffmpeg.waitForFinished(60000);
    // Runs before any fixture object is built, so the kit is set up before the first VideoPlayer
    // exists.
    ui::initVideoKit();
  }
  static void TearDownTestSuite() { delete dir_; }

  void SetUp() override {
    ASSERT_TRUE(QFile::exists(clip_)) << "ffmpeg made no clip";
    view_ = std::make_unique<ui::VideoView>(&player_);
    view_->resize(480, 200);
    view_->show();
    // A fatal failure in SetUp() makes gtest skip the test body, so no test runs against a view
    // that never came on screen.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view_.get()));
  }

  // The view's picture once `pixel` at the centre matches, within the deadline.
  QImage pictureWhen(int r, int g, int b) {
    QImage image;
    const bool shown = QTest::qWaitFor(
        [&] {
          // Grabs anew at each poll. The last grab is returned even when the colour never came,
          // because the check below is not fatal.
          image = view_->grab().toImage();
          return near(image.pixel(image.width() / 2, image.height() / 2), r, g, b);
        },
        kDeadlineMs);
    EXPECT_TRUE(shown) << "the picture never showed that colour";
    return image;
  }

  static inline QTemporaryDir* dir_ = nullptr;
  static inline QString clip_;
  ui::VideoPlayer player_;
  // Declared after player_ and so destroyed before it: the view holds a pointer to the player.
  std::unique_ptr<ui::VideoView> view_;
};

TEST_F(VideoPlayerTest, PlaysAPathSeeksChangesRateAndCompletes) {
  // The spies are made before open(), so that even the earliest signals are recorded.
  QSignalSpy durations(&player_, &ui::VideoPlayer::durationChanged);
  QSignalSpy positions(&player_, &ui::VideoPlayer::positionChanged);
  QSignalSpy playing(&player_, &ui::VideoPlayer::playingChanged);
  QSignalSpy completed(&player_, &ui::VideoPlayer::completed);
  QSignalSpy errors(&player_, &ui::VideoPlayer::error);

  player_.open(clip_);
  ASSERT_TRUE(QTest::qWaitFor([&] { return player_.playing(); }, kDeadlineMs));
  ASSERT_TRUE(QTest::qWaitFor([&] { return qAbs(player_.duration() - 2.0) < 0.1; }, kDeadlineMs));
  EXPECT_FALSE(durations.isEmpty());
  EXPECT_TRUE(playing.first().first().toBool());

  // Paused, an exact seek shows the frame of that moment.
  player_.playOrPause();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !player_.playing(); }, kDeadlineMs));
  // 0.5 s and 1.5 s are the middles of the blue and yellow halves, so the 0.05 s allowed for the
  // position cannot reach the other colour.
  player_.seek(0.5);
  ASSERT_TRUE(QTest::qWaitFor([&] { return qAbs(player_.position() - 0.5) < 0.05; }, kDeadlineMs));
  const QImage blue = pictureWhen(0, 0, 255);
  ASSERT_TRUE(near(blue.pixel(240, 100), 0, 0, 255));
  player_.seek(1.5);
  ASSERT_TRUE(QTest::qWaitFor([&] { return qAbs(player_.position() - 1.5) < 0.05; }, kDeadlineMs));
  const QImage yellow = pictureWhen(255, 255, 0);
  ASSERT_TRUE(near(yellow.pixel(240, 100), 255, 255, 0));
  // A 4:3 picture in a wide view: full height, black bars left and right.
  EXPECT_TRUE(near(yellow.pixel(240, 3), 255, 255, 0));
  EXPECT_TRUE(near(yellow.pixel(240, 196), 255, 255, 0));
  // At 200 px high a 4:3 picture is about 267 px wide, which leaves (480 - 267) / 2, about 107 px,
  // on each side. The picture spans roughly x = 107 to 373, so 3 and 90 lie in the left bar, 390
  // and 476 in the right.
  for (int x : {3, 90, 390, 476}) EXPECT_TRUE(near(yellow.pixel(x, 100), 0, 0, 0)) << x;
  QDir().mkpath(QStringLiteral(TVV_BUILD_DIR "/artifacts"));
  yellow.save(QStringLiteral(TVV_BUILD_DIR "/artifacts/video-view.png"));

  player_.setRate(2.0);
  ASSERT_TRUE(QTest::qWaitFor([&] { return player_.rate() == 2.0; }, kDeadlineMs));
  player_.playOrPause();
  // wait() sees only signals that come after it is called, so a clip that has already completed
  // must be looked for first.
  ASSERT_TRUE(!completed.isEmpty() || completed.wait(kDeadlineMs));
  EXPECT_FALSE(player_.playing());
  ASSERT_FALSE(positions.isEmpty());
  // Played to its end, the clip is at its end: the last picture's time is a frame (40 ms) short.
  EXPECT_NEAR(positions.last().first().toDouble(), 2.0, 0.01);
  EXPECT_NEAR(player_.position(), 2.0, 0.01);
  EXPECT_TRUE(errors.isEmpty()) << errors.value(0).value(0).toString().toStdString();
}

// Played to its end, a clip stays on its last picture, as players do; Play then starts it over.
TEST_F(VideoPlayerTest, TheEndKeepsTheLastPictureAndPlayStartsOver) {
  QSignalSpy completed(&player_, &ui::VideoPlayer::completed);
  player_.open(clip_);
  ASSERT_TRUE(!completed.isEmpty() || completed.wait(kDeadlineMs));
  // Whatever the player does at the end is done once it is idle or holds the end.
  const auto flag = [&](const char* name) {
    // mpv allocates the string and hands it over, so it must go back through mpv_free(). A
    // property that cannot be read gives null, which counts as no.
    char* value = mpv_get_property_string(player_.handle(), name);
    const bool yes = value && QByteArray(value) == "yes";
    mpv_free(value);
    return yes;
  };
  ASSERT_TRUE(QTest::qWaitFor([&] { return flag("idle-active") || flag("eof-reached"); }, kDeadlineMs));
  // Drawn anew at another size, the view shows what the player holds now: the clip's last (yellow)
  // picture, not black.
  view_->resize(400, 200);
  // A single grab, without the polling of pictureWhen(): the picture must be there on the first
  // drawing after the resize.
  const QImage last = view_->grab().toImage();
  EXPECT_TRUE(near(last.pixel(last.width() / 2, last.height() / 2), 255, 255, 0));
  EXPECT_FALSE(player_.playing());
  EXPECT_NEAR(player_.duration(), 2.0, 0.1);

  player_.playOrPause();
  // At the end the position is about 2.0, so a value below 1.0 while playing shows that the clip
  // began again and is in its blue half.
  ASSERT_TRUE(QTest::qWaitFor([&] { return player_.playing() && player_.position() < 1.0; }, kDeadlineMs));
  pictureWhen(0, 0, 255);
}

TEST_F(VideoPlayerTest, PlaysOverHttpWithItsHeadersAndStops) {
  QFile file(clip_);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  ClipServer server({{"/clip.mp4", file.readAll()}});
  QSignalSpy errors(&player_, &ui::VideoPlayer::error);

  player_.open(server.url(QStringLiteral("/clip.mp4")),
               {{QStringLiteral("X-Station-Token"), QStringLiteral("abc, def")}});
  ASSERT_TRUE(QTest::qWaitFor([&] { return player_.playing() && player_.position() > 0.1; }, kDeadlineMs));
  EXPECT_NEAR(player_.duration(), 2.0, 0.1);
  // The comma is the point of this value: mpv's header option is a comma-separated list, so an
  // unescaped value would be cut in two at "abc".
  EXPECT_TRUE(server.headerLines.contains("X-Station-Token: abc, def"));

  player_.stop();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !player_.playing(); }, kDeadlineMs));
  EXPECT_TRUE(errors.isEmpty()) << errors.value(0).value(0).toString().toStdString();

  // A header that would smuggle another line is refused before anything is fetched.
  server.headerLines.clear();
  player_.open(server.url(QStringLiteral("/clip.mp4")),
               {{QStringLiteral("X-Station-Token"), QStringLiteral("a\r\nX-Other: b")}});
  // There is no wait after open(), so the refusal must be reported within the call itself. The spy
  // was still empty just before, which makes this the one error.
  ASSERT_EQ(errors.size(), 1);
  EXPECT_EQ(errors.first().first().toString(),
            QStringLiteral("The video could not be played: a request header is not valid."));
  EXPECT_TRUE(server.headerLines.isEmpty());
}

TEST_F(VideoPlayerTest, AMissingClipIsReportedAsASentence) {
  QFile file(clip_);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  ClipServer server({{"/clip.mp4", file.readAll()}});
  // The same clip name is missing once on disk and once on a running server that answers 404. Both
  // go through one player, so the second open also follows a failed one.
  for (const QString& address :
       {dir_->filePath(QStringLiteral("missing.mp4")), server.url(QStringLiteral("/missing.mp4"))}) {
    SCOPED_TRACE(address.toStdString());
    QSignalSpy errors(&player_, &ui::VideoPlayer::error);
    QSignalSpy completed(&player_, &ui::VideoPlayer::completed);
    player_.open(address);
    ASSERT_TRUE(!errors.isEmpty() || errors.wait(kDeadlineMs));
    const QString sentence = errors.first().first().toString();
    EXPECT_TRUE(sentence.startsWith(QStringLiteral("The video could not be played: "))) << sentence.toStdString();
    EXPECT_TRUE(sentence.endsWith(QLatin1Char('.')));
    // A failure must not also count as a clip played to its end.
    EXPECT_TRUE(completed.isEmpty());
    EXPECT_FALSE(player_.playing());
  }
}

}  // namespace

namespace {

// A recording still being written: an HLS playlist without its end mark plays from its first
// piece, not from near the newest one.
TEST_F(VideoPlayerTest, AGrowingPlaylistPlaysFromItsFirstPiece) {
  QTemporaryDir hls;
  QProcess ffmpeg;
  // The 8 s clip has a key frame every 25 frames, that is every second, so it can be cut into
  // one-second pieces, seg0 to seg7. A list size of 0 keeps every piece in the playlist instead of
  // only the newest.
  ffmpeg.start(QStringLiteral("ffmpeg"), {"-v",
                                          "error",
                                          "-y",
                                          "-f",
                                          "lavfi",
                                          "-i",
                                          "color=c=blue:s=160x120:r=25:d=8",
                                          "-c:v",
                                          "libx264",
                                          "-pix_fmt",
                                          "yuv420p",
                                          "-g",
                                          "25",
                                          "-f",
                                          "hls",
                                          "-hls_time",
                                          "1",
                                          "-hls_list_size",
                                          "0",
                                          "-hls_segment_filename",
                                          hls.filePath(QStringLiteral("seg%d.ts")),
                                          hls.filePath(QStringLiteral("live.m3u8"))});
  ASSERT_TRUE(ffmpeg.waitForFinished(60000));
  QHash<QByteArray, QByteArray> files;
  for (const QFileInfo& info : QDir(hls.path()).entryInfoList(QDir::Files)) {
    QFile f(info.filePath());
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    QByteArray body = f.readAll();
    // Still growing: no end mark yet.
    if (info.suffix() == QLatin1String("m3u8")) body.replace("#EXT-X-ENDLIST\n", "");
    // The keys are request paths, so the file seg0.ts is served as /seg0.ts, beside /live.m3u8.
    files.insert("/" + info.fileName().toUtf8(), body);
  }
  ASSERT_GE(files.size(), 6);
  ClipServer server(files);

  player_.open(server.url(QStringLiteral("/live.m3u8")));
  ASSERT_TRUE(QTest::qWaitFor([&] { return player_.playing() && player_.position() > 0.1; }, kDeadlineMs));
  // For a playlist without an end mark, ffmpeg's reader starts three pieces from the end by
  // default, which would be seg5 of 0 to 7. A request for seg0 shows that the player began at the
  // start.
  EXPECT_TRUE(server.paths.contains("/seg0.ts"));
  // The server is local to this test and is destroyed before player_, so playback is ended while
  // the server still exists.
  player_.stop();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !player_.playing(); }, kDeadlineMs));
}

}  // namespace
