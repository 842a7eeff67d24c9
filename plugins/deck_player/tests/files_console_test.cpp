// File attributes, the recording length and the two queries, over the console as the application
// calls them. Files live in the build tree (a real disk with user attributes), not in /tmp.
#include <gtest/gtest.h>
#include <sys/utsname.h>
#include <sys/xattr.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "plugin_console_process.h"

namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

// One record of a recording file: the 32-byte header, 8 more bytes when `extended`, the payload.
struct Record {
  uint8_t type;
  uint32_t timeMs;
  uint32_t payloadBytes = 40;
  bool extended = false;
};

void Put32(std::string& out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = char((v >> (8 * i)) & 0xFF);
}

std::string RecordBytes(const Record& r) {
  std::string header(32, '\0');
  Put32(header, 0, 0xA815AA55);
  header[4] = char(r.type);
  Put32(header, 8, r.timeMs);
  Put32(header, 16, r.payloadBytes);
  if (r.extended) header[22] = char(0xFD);
  std::string out = header;
  if (r.extended) out += std::string(8, '\x11');
  // A payload that holds the magic's first bytes, so a scan that does not skip it would misread.
  std::string payload(r.payloadBytes, '\x55');
  out += payload;
  return out;
}

class FilesConsole : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::path(TVV_BUILD_DIR) / "test_files" /
              (std::string("files_console_") + ::testing::UnitTest::GetInstance()->current_test_info()->name() + "_" +
               std::to_string(::getpid()));
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    ASSERT_TRUE(console_.start(TVV_BUILD_DIR "/plugin_console", {"--typed", "--linger-ms", "100"},
                               {"XDG_CONFIG_HOME=" + (folder_ / "config").string()}));
  }
  void TearDown() override { fs::remove_all(folder_); }

  Json Result(const std::string& method, const Json& args) {
    Json reply = console_.reply(console_.call("deck_player", method, args), 20000);
    return reply.contains("result") ? reply["result"] : Json("no result");
  }

  fs::path Write(const std::string& name, const std::string& bytes) {
    const fs::path path = folder_ / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  fs::path folder_;
  PluginConsoleProcess console_;
};

TEST_F(FilesConsole, AttributesSetReadListAndRemoveWithoutTouchingTheFile) {
  const std::string content = "recording bytes";
  const std::string file = Write("clip.zr", content).string();
  const std::string missing = (folder_ / "missing.zr").string();

  EXPECT_EQ(Result("setFileAttribute", {file, "cloud_cache_format", "2"}), true);
  EXPECT_EQ(Result("setFileAttribute", {file, "empty", ""}), true);
  EXPECT_EQ(Result("getFileAttribute", {file, "cloud_cache_format"}), "2");
  EXPECT_EQ(Result("getFileAttribute", {file, "empty"}), "");
  // The attribute is a real user attribute of the file, which keeps its bytes.
  char value[8] = {};
  EXPECT_EQ(getxattr(file.c_str(), "user.cloud_cache_format", value, sizeof value), 1);
  EXPECT_EQ(std::string(value), "2");
  std::ifstream in(file, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), content);

  Json names = Result("listFileAttributes", {file});
  ASSERT_TRUE(names.is_array());
  std::vector<std::string> listed = names.get<std::vector<std::string>>();
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{"cloud_cache_format", "empty"}));

  EXPECT_EQ(Result("removeFileAttribute", {file, "empty"}), true);
  EXPECT_EQ(Result("listFileAttributes", {file}), Json::array({"cloud_cache_format"}));
  EXPECT_TRUE(fs::exists(file));

  // Failures and bad shapes: each method's own failure value.
  const struct {
    const char* method;
    Json args;
    Json reply;
  } cases[] = {
      {"setFileAttribute", {file, "", "v"}, false},
      {"setFileAttribute", {missing, "a", "v"}, false},
      {"setFileAttribute", {file, "a"}, false},
      {"setFileAttribute", {file, "a", 3}, false},
      {"setFileAttribute", "text", false},
      {"getFileAttribute", {file, "never"}, nullptr},
      {"getFileAttribute", {missing, "a"}, nullptr},
      {"getFileAttribute", {file}, nullptr},
      {"getFileAttribute", {file, 1}, nullptr},
      {"removeFileAttribute", {file, "never"}, false},
      {"removeFileAttribute", {file}, false},
      {"listFileAttributes", {missing}, Json::array()},
      {"listFileAttributes", Json::array(), Json::array()},
      {"listFileAttributes", {5}, Json::array()},
      {"listFileAttributes", file, Json::array()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.args.dump());
    EXPECT_EQ(Result(c.method, c.args), c.reply);
  }
  EXPECT_EQ(console_.finish(), 0);
}

TEST_F(FilesConsole, RecordingLengthFromItsVideoFrameTimes) {
  std::string frames;
  for (uint32_t t : {1000u, 2000u, 3000u, 4500u}) frames += RecordBytes({uint8_t(t == 1000 ? 0 : 1), t});
  std::string withAudioAndExtended =
      RecordBytes({16, 1000, 40, true}) + RecordBytes({6, 900}) + RecordBytes({17, 2100}) + RecordBytes({6, 9000});
  std::string garbage = RecordBytes({0, 500}) + "\x55\xAA\x15junk" + RecordBytes({1, 3100});

  const struct {
    const char* name;
    std::string bytes;
    Json seconds;
  } cases[] = {
      {"upper.ZR", frames, 4},                   // 3500 ms rounds up
      {"single.zr", RecordBytes({0, 7000}), 1},  // at least one second
      {"h265.zr", withAudioAndExtended, 2},      // audio times do not count
      {"audio.zr", RecordBytes({6, 1000}) + RecordBytes({6, 5000}), nullptr},
      {"other.mp4", frames, nullptr},
      {"garbage.zr", garbage, 3},  // resynchronised on the next record
      {"empty.zr", "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Write(c.name, c.bytes).string();
    EXPECT_EQ(Result("updateRecordFileDuration", path), c.seconds);
    EXPECT_EQ(Result("getFileAttribute", {path, "duration"}),
              c.seconds.is_null() ? Json() : Json(std::to_string(c.seconds.get<int>())));
  }
  EXPECT_EQ(Result("updateRecordFileDuration", (folder_ / "missing.zr").string()), nullptr);
  EXPECT_EQ(Result("updateRecordFileDuration", {"list"}), nullptr);
  EXPECT_EQ(console_.finish(), 0);
}

// A gigabyte of garbage between two records: the scan runs on the pool, so a call made after it is
// answered first, and its own answer still finds the last record.
TEST_F(FilesConsole, ALongScanLeavesTheUiThreadAnswering) {
  const fs::path big = folder_ / "big.zr";
  {
    std::ofstream out(big, std::ios::binary);
    out << RecordBytes({0, 1000});
  }
  fs::resize_file(big, uintmax_t(1) << 30);  // sparse: no disk spent on the garbage
  {
    std::ofstream out(big, std::ios::binary | std::ios::app);
    out << RecordBytes({1, 61000});
  }
  const std::string small = Write("small.zr", RecordBytes({0, 1000})).string();
  const int scan = console_.call("deck_player", "updateRecordFileDuration", big.string());
  const int quick = console_.call("deck_player", "listFileAttributes", Json::array({small}));
  const Json quickReply = console_.reply(quick, 20000);
  const Json scanReply = console_.reply(scan, 120000);
  ASSERT_TRUE(quickReply.contains("result"));
  ASSERT_TRUE(scanReply.contains("result"));
  EXPECT_EQ(scanReply["result"], 60);
  int scanAt = -1, quickAt = -1, at = 0;
  for (const Json& line : console_.lines()) {
    if (line.value("id", Json()) == Json(scan)) scanAt = at;
    if (line.value("id", Json()) == Json(quick)) quickAt = at;
    ++at;
  }
  EXPECT_LT(quickAt, scanAt) << "the quick call waited for the scan";
  EXPECT_EQ(Result("probeMediaDuration", big.string()), nullptr);
  EXPECT_EQ(console_.finish(), 0);
}

TEST_F(FilesConsole, AvailabilityPlatformAndClaimArguments) {
  struct utsname names;
  ASSERT_EQ(uname(&names), 0);
  EXPECT_EQ(Result("checkAvailable", nullptr), true);
  EXPECT_EQ(Result("getPlatformVersion", nullptr), std::string("Linux ") + names.release);
  // Handles and request ids must both be above zero; nothing is claimed then.
  for (const Json& args :
       {Json::array({0, 1}), Json::array({1, 0}), Json::array({1}), Json::array({-1, 2}), Json("x")}) {
    SCOPED_TRACE(args.dump());
    EXPECT_EQ(Result("claimExternalChannels", args), false);
    EXPECT_EQ(Result("releaseExternalChannels", args), false);
  }
  EXPECT_EQ(console_.finish(), 0);
}

}  // namespace
