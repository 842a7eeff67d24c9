// The small HTTP/HTTPS client and the network source against fake_cloud on loopback: plain HTTP
// and HTTPS with certificates made at run time (trusted through SSL_CERT_FILE).
#include "app_source.h"
#include "cloud_fixture.h"
#include "http_client.h"
#include "source_fixture.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

namespace {

using fixture::Rec;

// Calls `f` on the calling thread, sleeps 10 ms after each miss and answers true at the first hit.
// The limit counts sleeps, not clock time: the default of 20000 gives up after 2001 calls, and the
// time spent inside `f` comes on top.
template <typename F>
bool waitFor(F f, int timeoutMs = 20000) {
  for (int waited = 0; waited <= timeoutMs; waited += 10) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The stream closes on return, so the bytes have left its buffer before a server is asked for the
// file.
void writeFile(const std::string &path, const std::string &bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

// Channel-0 video records `from`..`to` (key frames every 15), with A-law audio after each.
std::string records(uint32_t from, uint32_t to) {
  std::string out;
  for (uint32_t i = from; i <= to; ++i) {
    // The key frame goes by the frame number, not by the place in the clip: records(27, 44) opens
    // with the inter frames 27 to 29 and has its first key frame at 30.
    Rec v;
    v.type = i % 15 == 0 ? 0 : 1;
    v.frameNo = i;
    v.len = 100 + i;
    v.fill = uint8_t(i);
    out += fixture::bytes(v);
    Rec a;
    a.type = 7;
    a.frameNo = i;
    a.len = 320;
    out += fixture::bytes(a);
  }
  return out;
}

struct Served {
  bool video;
  uint32_t frameNo;
  uint32_t len;
};

// Reads video until the source is over and has nothing left. Running out of time is not reported:
// the caller gets the frames read so far and has to check their count or the load state. Audio is
// left unread.
std::vector<Served> drainAll(app_source *source, int timeoutMs = 20000) {
  std::vector<Served> out;
  // One frame serves every read and is freed once after the loop. `out` takes just numbers from
  // its header, so nothing there points into the payload.
  app_source_frame f = {};
  auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(timeoutMs)) {
    app_source_status s = {};
    app_source_info(source, &s);
    // The state is taken before the read. Taken after it, a last frame could arrive between an
    // empty read and the change to ended, and the loop would stop without it.
    bool ended = s.load_state == APP_SOURCE_INPUT_ENDED || s.load_state == APP_SOURCE_FAILED;
    int64_t r = app_source_video_read(source, &f);
    if (r > 0) {
      out.push_back({true, f.head.frame_no, f.head.len});
      continue;
    }
    // Both conditions are needed: an ended source may still hold frames to read, and a read that
    // finds nothing while loading goes on is tried again after 5 ms.
    if (ended && r < 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  app_source_frame_free(&f);
  return out;
}

uint32_t loadState(app_source *source) {
  app_source_status s = {};
  app_source_info(source, &s);
  return s.load_state;
}

// `args` points into the strings of `urls`. Callers pass temporary lists, so these pointers are
// good for the length of the create call and no longer.
app_source *networkSource(const std::vector<std::string> &urls, const char *cache = nullptr) {
  std::vector<void *> args;
  for (auto &u : urls) args.push_back(const_cast<char *>(u.c_str()));
  return app_source_create(APP_SOURCE_KIND_NETWORK, args.data(), int(args.size()), cache);
}

// Members are destroyed in reverse order, so the server goes before the folder it serves from.
// GoogleTest builds a new fixture for each test, which gives each its own log, folder and request
// list.
struct Network : ::testing::Test {
  fixture::LogCapture log;
  cloud::Folder folder;
  test_certs::Files certs;
  cloud::Cloud server;

  // The order matters: the certificate files must exist before the variable can name the CA and
  // before the server can load its pair. The variable has to be set before a test makes its first
  // HTTPS client.
  void SetUp() override {
    ASSERT_TRUE(test_certs::make(folder.path, certs));
    setenv("SSL_CERT_FILE", certs.caCert.c_str(), 1);
    ASSERT_TRUE(server.start(folder.path, certs.serverCert, certs.serverKey));
  }
  void TearDown() override { unsetenv("SSL_CERT_FILE"); }
};

TEST(HttpClientUrl, PortsPathsAndUnusableUrls) {
  struct Case {
    const char *url;
    bool opens, requests;
    const char *host, *port, *path;
  };
  const Case cases[] = {
      {"http://cam.example/clips/a.zr?sig=1&t=2", true, true, "cam.example", "80", "/clips/a.zr?sig=1&t=2"},
      {"https://cam.example", true, false, "cam.example", "443", "/"},
      {"https://cam.example:8443/a#part", true, true, "cam.example", "8443", "/a#part"},
      {"cam.example/a", false, false, nullptr, nullptr, nullptr},
      {"", false, false, nullptr, nullptr, nullptr},
  };
  // This test runs without the Network fixture, so it names a trust file itself and clears the
  // variable at the end.
  setenv("SSL_CERT_FILE", "/etc/ssl/certs/ca-certificates.crt", 1);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.url);
    http_client *open = http_client_open(c.url);
    ASSERT_EQ(open != nullptr, c.opens);
    if (open) {
      EXPECT_STREQ(http_client_host(open), c.host);
      EXPECT_STREQ(http_client_port(open), c.port);
      EXPECT_STREQ(http_client_path(open), c.path);
      http_client_close(open);
    }
    http_client *request = http_client_request(HTTP_METHOD_GET, c.url);
    EXPECT_EQ(request != nullptr, c.requests);
    // For the rows that make no request this passes null, so the close has to accept it.
    http_client_close(request);
  }
  EXPECT_EQ(http_client_open(nullptr), nullptr);
  unsetenv("SSL_CERT_FILE");
}

TEST_F(Network, TheRequestHeadAndABodyThatCameWithIt) {
  std::string body = records(0, 40);
  writeFile(folder.at("a.zr"), body);
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https" : "http");
    std::string url = tls ? server.https("a.zr") : server.http("a.zr");
    http_client *c = http_client_request(HTTP_METHOD_GET, url.c_str());
    ASSERT_NE(c, nullptr);
    int status = 0;
    EXPECT_EQ(http_client_status(c, &status), -1) << "no head yet";
    ASSERT_EQ(http_client_send_request(c), 0);
    // Smaller than the body on purpose: the payloads of the 41 video and 41 audio records alone
    // are 4920 + 13120 = 18040 bytes, so the loop below has to put the body together from many
    // reads.
    std::vector<char> buffer(2048);
    // The body bytes that came with the head (none when the head came alone).
    int first = http_client_read_body(c, buffer.data(), buffer.size());
    ASSERT_GE(first, 0);
    ASSERT_EQ(http_client_status(c, &status), 0);
    EXPECT_EQ(status, 200);
    uint64_t length = 0;
    ASSERT_EQ(http_client_content_length(c, &length), 0);
    EXPECT_EQ(length, body.size());
    std::string got(buffer.data(), size_t(first));
    while (got.size() < length) {
      int r = http_client_read(c, buffer.data(), buffer.size());
      // An early end (0) or an error (negative) stops the test here; without this check the loop
      // would spin, as `got` would no longer grow.
      ASSERT_GT(r, 0);
      got.append(buffer.data(), size_t(r));
    }
    EXPECT_TRUE(got == body);
    http_client_close(c);
  }
  // What reached the server: the request line's path, "Host" with the port (not the scheme's
  // own), "Connection: close", and nothing else.
  auto log = server.requests();
  // The loop above ran plain HTTP first, so entry 0 is the http request and entry 1 the https one.
  ASSERT_EQ(log.size(), 2u);
  for (auto &entry : log) {
    EXPECT_EQ(entry["method"], "GET");
    EXPECT_EQ(entry["path"], "/files/a.zr");
    ASSERT_EQ(entry["headers"].size(), 2u) << entry.dump();
    EXPECT_EQ(entry["headers"]["connection"], "close");
  }
  EXPECT_EQ(log[0]["headers"]["host"], "127.0.0.1:" + std::to_string(server.port()));
  // rfind with position 0 is a starts-with test. The host differs from the plain case because the
  // https URL uses the name that the certificate is checked against.
  EXPECT_EQ(log[1]["headers"]["host"].get<std::string>().rfind("localhost:", 0), 0u);
}

TEST_F(Network, CertificatesOfAnotherCaOrAnotherNameFailTheSend) {
  writeFile(folder.at("a.zr"), records(0, 2));
  struct Case {
    const char *name;
    std::string cert, key;
  };
  const Case cases[] = {
      {"another CA", certs.otherCaCert, certs.otherCaKey},
      {"another name", certs.wrongNameCert, certs.wrongNameKey},
  };
  // The trust file stays that of the fixture while each row starts a server with a pair that must
  // not pass. Making the request still succeeds, since it just takes the URL apart; the refusal
  // comes from the send, where the TLS handshake takes place.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    cloud::Cloud other;
    ASSERT_TRUE(other.start(folder.path, c.cert, c.key));
    http_client *client = http_client_request(HTTP_METHOD_GET, other.https("a.zr").c_str());
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(http_client_send_request(client), -1);
    http_client_close(client);
  }
  // The same server name through the trusted certificate passes.
  http_client *client = http_client_request(HTTP_METHOD_GET, server.https("a.zr").c_str());
  EXPECT_EQ(http_client_send_request(client), 0);
  http_client_close(client);
}

TEST_F(Network, HeadsOverSeveralReadsAndUnreachableServers) {
  writeFile(folder.at("a.zr"), records(0, 5));
  ASSERT_TRUE(server.script("/files/a.zr", {{{"file", folder.at("a.zr")}, {"splitHead", true}}}));
  http_client *c = http_client_request(HTTP_METHOD_GET, server.http("a.zr").c_str());
  ASSERT_EQ(http_client_send_request(c), 0);
  char buffer[2048];
  EXPECT_GE(http_client_read_body(c, buffer, sizeof buffer), 0) << "a head in two pieces is still a head";
  int status = 0;
  http_client_status(c, &status);
  EXPECT_EQ(status, 200);
  http_client_close(c);

  // Nobody listens on the port: refused at once.
  int port = server.port();
  // The port is noted before the stop, so the URL below names a port that was in use a moment ago.
  server.stop();
  http_client *none = http_client_request(HTTP_METHOD_GET, ("http://127.0.0.1:" + std::to_string(port) + "/a").c_str());
  EXPECT_EQ(http_client_send_request(none), -1);
  http_client_close(none);
}

// The source plays the two bodies as one stream. The result is 30 frames from the first and 16
// from the second, 46 in all, with 29 in it twice.
TEST_F(Network, OverlappingBodiesDropRepeatsButTakeTheLastAcceptedAgain) {
  writeFile(folder.at("a.zr"), records(0, 29));
  writeFile(folder.at("b.zr"), records(27, 44));
  app_source *source = networkSource({server.https("a.zr"), server.https("b.zr")});
  ASSERT_NE(source, nullptr);
  app_source_start(source);
  auto got = drainAll(source);
  EXPECT_EQ(loadState(source), uint32_t(APP_SOURCE_INPUT_ENDED));
  std::vector<uint32_t> numbers;
  for (auto &s : got) numbers.push_back(s.frameNo);
  std::vector<uint32_t> want;
  for (uint32_t i = 0; i <= 29; ++i) want.push_back(i);
  for (uint32_t i = 29; i <= 44; ++i)  // 27 and 28 are below 29; 29 equals it and is taken again
    want.push_back(i);
  EXPECT_EQ(numbers, want);
  app_source_status s = {};
  app_source_info(source, &s);
  EXPECT_EQ(s.progress, 100u);
  app_source_destroy(source);
}

TEST_F(Network, RefusedAndCutBodiesFailWhileAnUnreachableServerIsTriedAgain) {
  std::string whole = records(0, 10);
  writeFile(folder.at("short.zr"), whole.substr(0, 100));  // ends inside the first record's payload
  writeFile(folder.at("whole.zr"), whole);
  // There is no file cut.zr: the script answers that path with whole.zr and drops the connection
  // after 700 bytes. The payloads alone come to 4675 bytes, so the cut falls well inside the body.
  ASSERT_TRUE(server.script("/files/cut.zr", {{{"file", folder.at("whole.zr")}, {"cutAfter", 700}}}));
  struct Case {
    const char *name;
    std::string url;
    const char *logged;
  };
  const Case cases[] = {
      {"404", server.http("missing.zr"), "with status 404"},
      {"body ends inside a record", server.http("short.zr"), nullptr},
      {"connection ends inside the body", server.http("cut.zr"), nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    app_source *source = networkSource({c.url});
    app_source_start(source);
    // The frames do not matter here; the call waits until the source is over, so that the state
    // below is final. The log count of 1 also shows that a 404 is not asked for again in that
    // time.
    drainAll(source);
    EXPECT_EQ(loadState(source), uint32_t(APP_SOURCE_FAILED));
    if (c.logged) {
      EXPECT_EQ(log.count(c.logged), 1);
    }
    app_source_destroy(source);
  }

  // Nobody answers: the same URL again, 1 s after the first try, 2 s after the second and so
  // on, the source failed meanwhile; once the server is back the body plays.
  int port = server.port();
  server.stop();
  app_source *source = networkSource({"http://127.0.0.1:" + std::to_string(port) + "/files/whole.zr"});
  app_source_start(source);
  // This message follows the second failed try, so by now the delay has been seen to grow from 1 s
  // to 2 s.
  ASSERT_TRUE(waitFor([&] { return log.count("trying again in 2 s") == 1; }));
  EXPECT_EQ(log.count("trying again in 1 s"), 1);
  EXPECT_LE(log.count("sending the request for"), 3) << "not one try after another";
  EXPECT_EQ(loadState(source), uint32_t(APP_SOURCE_FAILED)) << "a failed try is reported";
  // The same port again, as the source keeps asking for the URL it was made with.
  ASSERT_TRUE(server.start(folder.path, "", "", port));
  // Waits for the end before draining: between tries the state is FAILED, which drainAll could
  // take for the end. Nothing was read until then, so the 11 frames 0 to 10 are still there. The
  // longer limit leaves room for the growing delays.
  ASSERT_TRUE(waitFor([&] { return loadState(source) == APP_SOURCE_INPUT_ENDED; }, 40000));
  EXPECT_EQ(drainAll(source).size(), 11u);
  app_source_destroy(source);
}

// Bodies told by chunks or by the end of the connection are read whole; one that the connection
// cuts short fails, even where whole records came before the cut.
TEST_F(Network, ChunkedAndCloseDelimitedBodiesAndCutOnes) {
  const std::string whole = records(0, 40);
  writeFile(folder.at("whole.zr"), whole);
  writeFile(folder.at("short.zr"), whole.substr(0, 100));  // ends inside the first record
  struct Case {
    const char *name;
    const char *file;
    nlohmann::json script;
    uint32_t state;
    // Compared just for the rows that end well; in the failed ones the state is what counts.
    size_t videos;
  };
  // A chunk of 700 bytes starts with "2bc" and CRLF (5 bytes) and ends with CRLF (2), so two take
  // 1414 bytes, and a cut at 1500 lands 81 bytes into the data of the third. A cut after 1414
  // still shows, because the closing zero-size chunk is absent. A body that runs until the
  // connection closes has no such mark, so there the failure has to come from the incomplete
  // record.
  const Case cases[] = {
      {"chunked", "whole.zr", {{"framing", "chunked"}}, APP_SOURCE_INPUT_ENDED, 41},
      {"until the connection closes", "whole.zr", {{"framing", "close"}}, APP_SOURCE_INPUT_ENDED, 41},
      {"chunked, cut inside a chunk", "whole.zr", {{"framing", "chunked"}, {"cutAfter", 1500}}, APP_SOURCE_FAILED, 0},
      // Cut between two chunks: 2 of 700 bytes and their framing.
      {"chunked, cut after a chunk",
       "whole.zr",
       {{"framing", "chunked"}, {"cutAfter", 2 * (5 + 700 + 2)}},
       APP_SOURCE_FAILED,
       0},
      {"until the connection closes, inside a record", "short.zr", {{"framing", "close"}}, APP_SOURCE_FAILED, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    nlohmann::json script = c.script;
    script["file"] = folder.at(c.file);
    // array() is spelled out because braces round a single json value may copy it instead of
    // wrapping it in a list.
    ASSERT_TRUE(server.script("/files/served.zr", nlohmann::json::array({script})));
    app_source *source = networkSource({server.http("served.zr")});
    app_source_start(source);
    auto got = drainAll(source);
    EXPECT_EQ(loadState(source), c.state);
    if (c.state == APP_SOURCE_INPUT_ENDED) {
      EXPECT_EQ(got.size(), c.videos);
      app_source_status s = {};
      app_source_info(source, &s);
      EXPECT_EQ(s.progress, 100u);
    }
    app_source_destroy(source);
  }

  // The client alone: the decoded body, then its end.
  ASSERT_TRUE(server.script("/files/served.zr", {{{"file", folder.at("whole.zr")}, {"framing", "chunked"}}}));
  http_client *c = http_client_request(HTTP_METHOD_GET, server.http("served.zr").c_str());
  ASSERT_EQ(http_client_send_request(c), 0);
  std::vector<char> buffer(2048);
  int first = http_client_read_body(c, buffer.data(), buffer.size());
  ASSERT_GE(first, 0);
  // Asked after the head has been read: a chunked answer carries no length, so the loop below runs
  // until a read gives 0 instead of counting bytes.
  EXPECT_EQ(http_client_length_known(c), 0);
  std::string got(buffer.data(), size_t(first));
  for (int r; (r = http_client_read(c, buffer.data(), buffer.size())) != 0;) {
    ASSERT_GT(r, 0);
    got.append(buffer.data(), size_t(r));
  }
  EXPECT_TRUE(got == whole) << got.size();
  EXPECT_EQ(http_client_read(c, buffer.data(), buffer.size()), 0);
  http_client_close(c);
}

TEST_F(Network, TheCacheFileIsMadeButNeverWrittenAndASplitHeadPlays) {
  writeFile(folder.at("a.zr"), records(0, 20));
  ASSERT_TRUE(server.script("/files/a.zr", {{{"file", folder.at("a.zr")}, {"splitHead", true}}}));
  std::string cache = folder.at("cache.zr.part");
  app_source *source = networkSource({server.http("a.zr")}, cache.c_str());
  ASSERT_NE(source, nullptr);
  // Checked before the start, so the file must come from the create call and not from the loader.
  ASSERT_TRUE(std::filesystem::exists(cache));
  app_source_start(source);
  EXPECT_EQ(drainAll(source).size(), 21u);
  EXPECT_EQ(app_source_close_cache(source), 0);
  app_source_destroy(source);
  EXPECT_EQ(std::filesystem::file_size(cache), 0u);
  // A cache path that cannot be created makes the whole create fail, and no source is left to
  // destroy.
  EXPECT_EQ(networkSource({server.http("a.zr")}, folder.at("no/such/dir/cache").c_str()), nullptr);
}

TEST_F(Network, InterruptReturnsALoaderStuckInASlowBody) {
  writeFile(folder.at("a.zr"), records(0, 20));
  ASSERT_TRUE(server.script("/files/a.zr", {{{"file", folder.at("a.zr")}, {"stallAfterBytes", 3000}}}));
  app_source *source = networkSource({server.https("a.zr")});
  app_source_start(source);
  // A readable frame proves that the loader is already inside the body. The payloads alone are
  // 9030 bytes, so the stall at 3000 leaves it waiting for the rest.
  ASSERT_TRUE(waitFor([&] {
    app_source_frame f = {};
    bool some = app_source_video_read(source, &f) > 0;
    app_source_frame_free(&f);
    return some;
  }));
  // The stop joins the loader. Its state says little: an interrupt that lands between two loads
  // ends the loader at the top of its loop, still "loading".
  auto start = std::chrono::steady_clock::now();
  // The interrupt has to come first: the stop waits for the loader, which would otherwise sit in
  // its receive until that times out.
  app_source_interrupt(source);
  app_source_stop(source);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << "not the 10 s receive time-out";
  app_source_destroy(source);
}

}  // namespace
