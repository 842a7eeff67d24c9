// The server-address cache file: written whole through a temporary file and a rename, one line
// per device, sorted, read back leniently; fed by the API layer's info callback.
#include "ips_cache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "client/peer_client.h"
#include "p2p/p2p_api.h"
#include "peer_link_plugin.h"

namespace peer_link {
namespace {

namespace fs = std::filesystem;

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

struct IpsCache : ::testing::Test {
  fs::path folder = [] {
    char name[] = "/tmp/ips_cache_test.XXXXXX";
    return fs::path(mkdtemp(name));
  }();
  ScopedEnv localAppData{"LOCALAPPDATA", folder.c_str()};
  fs::path file = folder / "peer_link" / "ips.map";

  ~IpsCache() override { fs::remove_all(folder); }

  std::string contents() const {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  void writeByHand(const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
  }
  ino_t inode() const {
    struct stat info {};
    return stat(file.c_str(), &info) == 0 ? info.st_ino : 0;
  }
};

TEST_F(IpsCache, ReportsWriteOneSortedLinePerDeviceAndALaterTextReplaces) {
  EXPECT_EQ(ipsCachePath(), file);
  saveCachedIps("b", "B1");
  saveCachedIps("ab", "AB1");
  saveCachedIps("a", "A1");
  saveCachedIps("\xC3x", "high");
  saveCachedIps("b", "B2");
  EXPECT_EQ(contents(), "a\tA1\nab\tAB1\nb\tB2\n\xC3x\thigh\n");
  EXPECT_EQ(loadCachedIps().at("b"), "B2");
}

TEST_F(IpsCache, RewriteGoesThroughATemporaryFileAndARename) {
  saveCachedIps("dev", "first");
  const ino_t before = inode();
  std::ifstream earlier(file, std::ios::binary);  // opened on the old file
  saveCachedIps("dev", "second");
  EXPECT_NE(inode(), before) << "the file was rewritten in place";
  std::string old((std::istreambuf_iterator<char>(earlier)), std::istreambuf_iterator<char>());
  EXPECT_EQ(old, "dev\tfirst\n") << "a reader of the old file sees it whole";
  EXPECT_EQ(contents(), "dev\tsecond\n");
  size_t entries = 0;
  for (const auto& entry : fs::directory_iterator(file.parent_path())) entries += entry.exists();
  EXPECT_EQ(entries, 1u) << "no temporary file stays behind";
}

TEST_F(IpsCache, EmptyOrLineBreakingReportsChangeNothing) {
  saveCachedIps("dev", "kept");
  const ino_t before = inode();
  saveCachedIps("", "x");
  saveCachedIps("dev", "");
  saveCachedIps(nullptr, "x");
  saveCachedIps("dev", nullptr);
  saveCachedIps("dev", "x\nother\tstolen");
  saveCachedIps("de\tv", "x");
  saveCachedIps("de\nv", "x");
  EXPECT_EQ(contents(), "dev\tkept\n");
  EXPECT_EQ(inode(), before);
}

TEST_F(IpsCache, MalformedLinesAreIgnoredAndGoneAfterTheNextReport) {
  writeByHand("\tstarts with a tab\nno tab here\nA\tx\tmore\r\nB\t\n\nA2\ty");
  auto map = loadCachedIps();
  EXPECT_EQ(map.size(), 3u);
  EXPECT_EQ(map["A"], "x\tmore\r") << "carriage return line ends stay in the text";
  EXPECT_EQ(map["B"], "");
  EXPECT_EQ(map["A2"], "y") << "the last line needs no line feed";
  saveCachedIps("C", "c");
  EXPECT_EQ(contents(), "A\tx\tmore\r\nA2\ty\nB\t\nC\tc\n");
}

TEST_F(IpsCache, MissingFileReadsAsEmpty) {
  EXPECT_TRUE(loadCachedIps().empty());
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(IpsCache, WithoutLocalAppDataTheUserDataFolderHoldsIt) {
  for (const char* unset : {static_cast<const char*>(nullptr), ""}) {
    ScopedEnv local("LOCALAPPDATA", unset);
    {
      ScopedEnv xdg("XDG_DATA_HOME", folder.c_str());
      EXPECT_EQ(ipsCachePath(), folder / "peer_link" / "ips.map");
    }
    ScopedEnv xdg("XDG_DATA_HOME", "relative/ignored");
    ScopedEnv home("HOME", "/home/someone");
    EXPECT_EQ(ipsCachePath(), fs::path("/home/someone/.local/share/peer_link/ips.map"));
  }
}

TEST_F(IpsCache, StoppingWritesEveryQueuedReport) {
  IpsCacheWorker worker;
  worker.enqueue("one", "1");
  worker.enqueue("two", "2");
  worker.enqueue("three", "3");
  worker.stop();
  worker.enqueue("four", "4");  // after stop: dropped
  EXPECT_EQ(contents(), "one\t1\nthree\t3\ntwo\t2\n");
}

TEST_F(IpsCache, EngineReportsReachTheFileWhileThePluginLives) {
  {
    PeerLinkPlugin plugin;
    qv_p2p_ips_func("TEST-000001-ABCDE", "127.0.0.9:65200,127.0.0.10:65200");
    qv_p2p_ips_func("TEST-000002-ABCDE", "");
  }  // the worker writes what is queued before the plugin is gone
  EXPECT_EQ(contents(), "TEST-000001-ABCDE\t127.0.0.9:65200,127.0.0.10:65200\n");
  qv_p2p_ips_func("TEST-000003-ABCDE", "127.0.0.11");  // nobody listens any more
  EXPECT_EQ(contents(), "TEST-000001-ABCDE\t127.0.0.9:65200,127.0.0.10:65200\n");
}

TEST_F(IpsCache, ConnectsLookUpTheClientsDeviceId) {
  writeByHand("DSKT-00000001-SIMUL\t127.0.0.9:65200\nDSKT-00000002-SIMUL\tother\n");
  PeerClient* client = client_create("DSKT-00000001-SIMUL", nullptr);
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(cachedIpsFor(client), "127.0.0.9:65200");
  ASSERT_TRUE(client_change_id(client, "DSKT-00000003-SIMUL"));
  EXPECT_EQ(cachedIpsFor(client), "");
  EXPECT_EQ(cachedIpsFor(nullptr), "");
  client_release_for_traffic(client);
}

// A rewrite that is stuck on its disk (here: reading a FIFO nobody writes to yet) holds back the
// other rewrites only; a connect still reads the servers of its device.
TEST_F(IpsCache, ConnectsDoNotWaitForARewriteStuckOnItsDisk) {
  const fs::path stuckFolder = folder / "stuck";
  fs::create_directories(stuckFolder / "peer_link");
  const fs::path fifo = stuckFolder / "peer_link" / "ips.map";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  writeByHand("DSKT-00000001-SIMUL\t127.0.0.9:65200\n");
  PeerClient* client = client_create("DSKT-00000001-SIMUL", nullptr);
  ASSERT_NE(client, nullptr);

  std::thread rewrite;
  int writeEnd = -1;
  {
    ScopedEnv stuck("LOCALAPPDATA", stuckFolder.c_str());
    rewrite = std::thread([] { saveCachedIps("other", "1"); });
    // The FIFO opens for writing once the rewrite has it open for reading; from then on the
    // rewrite waits in its read for as long as this end stays open.
    for (int tries = 0; writeEnd < 0 && tries < 1000; ++tries) {
      writeEnd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (writeEnd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  EXPECT_GE(writeEnd, 0) << "the rewrite never opened the file";

  auto lookup = std::async(std::launch::async, [client] { return cachedIpsFor(client); });
  const bool answered = lookup.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  if (writeEnd >= 0) close(writeEnd);  // the rewrite reads an empty file and goes on
  rewrite.join();
  EXPECT_TRUE(answered) << "the connect waited for the stuck rewrite";
  EXPECT_EQ(lookup.get(), "127.0.0.9:65200");
  EXPECT_EQ(contents(), "DSKT-00000001-SIMUL\t127.0.0.9:65200\n");
  std::ifstream rewritten(stuckFolder / "peer_link" / "ips.map", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(rewritten), std::istreambuf_iterator<char>()), "other\t1\n");
  client_release_for_traffic(client);
}

}  // namespace
}  // namespace peer_link
