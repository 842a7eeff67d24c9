/*
 * Checks the extended-attribute helpers and the cache commit against real files, each test working
 * in its own temporary directory. The first tests pin result codes, exact round trips of values
 * and the listing of names; the later ones build on them to check an immutable file, the
 * replacement of a finished cache file by its staging file, and the two attributes that mark a
 * complete cloud cache. Some cases depend on the rights of the user or on the file system, and
 * those are skipped or narrowed instead of failing.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/xattr.h>

#include "device/cache_commit.h"
#include "device/file_attributes.h"
#include "recording_fixture.h"

namespace deck_player {
namespace {

namespace fa = FileAttributes;
using namespace testing_support;

class Attributes : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = DiskTempDir("attributes");
    file_ = dir_ + "/clip.zr";
    // The stream is a temporary and closes at the end of the statement, so the content is on file
    // before a test opens it.
    std::ofstream(file_, std::ios::binary) << "frames";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_, file_;
};

TEST_F(Attributes, CodesOfTheCheckedOperations) {
  const std::string missing = dir_ + "/missing.zr";
  std::string value = "kept";
  std::vector<std::string> names{"kept"};
  struct Case {
    const char* what;
    int got;
    int want;
  } cases[] = {
      {"set, empty path", fa::SetAttribute("", "duration", "1"), fa::kInvalidParameter},
      {"set, empty name", fa::SetAttribute(file_, "", "1"), fa::kInvalidParameter},
      {"get, empty name", fa::GetAttribute(file_, "", value), fa::kInvalidParameter},
      {"remove, empty name", fa::RemoveAttribute(file_, ""), fa::kInvalidParameter},
      {"list, empty path", fa::ListAttributes("", names), fa::kInvalidParameter},
      {"set, missing file", fa::SetAttribute(missing, "duration", "1"), fa::kFileNotFound},
      {"get, missing file", fa::GetAttribute(missing, "duration", value), fa::kFileNotFound},
      {"list, missing file", fa::ListAttributes(missing, names), fa::kFileNotFound},
      {"remove, missing file", fa::RemoveAttribute(missing, "duration"), fa::kFileNotFound},
      {"get, never set", fa::GetAttribute(file_, "never", value), fa::kUnknown},
      {"remove, never set", fa::RemoveAttribute(file_, "never"), fa::kUnknown},
      {"set, value too large", fa::SetAttribute(file_, "big", std::string(65536, 'x')), fa::kUnknown},
  };
  // The braced initialisers ran in order while the table was built, so every call has been made by
  // now and value holds what the last get left in it.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
  EXPECT_EQ(value, "") << "a failed get after the checks leaves the value emptied";
  EXPECT_EQ(std::string(fa::ResultName(fa::kFileNotFound)), "FILE_NOT_FOUND");
  // -42 is a code without a name of its own and falls back to the general one.
  EXPECT_EQ(std::string(fa::ResultName(-42)), "UNKNOWN");
}

TEST_F(Attributes, ValuesRoundTripAndTheFileStaysAsItWas) {
  struct Case {
    const char* name;
    std::string value;
  } cases[] = {{"duration", "4"},
               {"empty", ""},
               {"binary", std::string("a\0b\xff", 4)},
               {"dual_sensor_zr_format", "split_v3"},
               {"near_limit", std::string(3900, 'v')}};
  // The binary value is built with an explicit length of 4; without it the string would end at its
  // zero byte and only "a" would be tested. The 3900-byte value stays below 4096, the block size
  // within which some file systems must fit their attributes.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(fa::SetAttribute(file_, c.name, c.value), 0);
    // Starts as a text no case uses, so the empty value passes only if the get really overwrote
    // it.
    std::string read = "stale";
    ASSERT_EQ(fa::GetAttribute(file_, c.name, read), 0);
    EXPECT_EQ(read, c.value);
  }
  // Reading the file again shows that setting attributes left its data alone.
  std::ifstream in(file_, std::ios::binary);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, "frames");

  // A failed stream read keeps the caller's value.
  std::string kept = "kept";
  EXPECT_EQ(fa::ReadAttributeStream(file_, "never", kept), fa::kUnknown);
  EXPECT_EQ(kept, "kept");
}

TEST_F(Attributes, ListStripsThePrefixAndSkipsOtherNamespaces) {
  // Starts filled to show that a listing without results also clears what the caller passed in.
  std::vector<std::string> names{"stale"};
  ASSERT_EQ(fa::ListAttributes(file_, names), 0);
  EXPECT_TRUE(names.empty());
  ASSERT_EQ(fa::SetAttribute(file_, "duration", "12"), 0);
  ASSERT_EQ(fa::SetAttribute(file_, "cloud_cache_format", "standard_multi_track_v2"), 0);
  // A value of another namespace (root may write "trusted.") is never listed.
  const bool trusted = setxattr(file_.c_str(), "trusted.station", "x", 1, 0) == 0;
  ASSERT_EQ(fa::ListAttributes(file_, names), 0);
  // The system lists names in no fixed order, so they are sorted before the comparison.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"cloud_cache_format", "duration"}));
  if (!trusted) GTEST_LOG_(INFO) << "no trusted namespace here: only user values were listed";

  ASSERT_EQ(fa::RemoveAttribute(file_, "duration"), 0);
  ASSERT_EQ(fa::ListAttributes(file_, names), 0);
  EXPECT_EQ(names, (std::vector<std::string>{"cloud_cache_format"}));
  EXPECT_TRUE(std::filesystem::exists(file_));
}

TEST_F(Attributes, AnImmutableFileRefusesWrites) {
  const int fd = open(file_.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  int flags = 0;
  // A read-only descriptor is enough for these calls. The flag is added to those already set, and
  // the untouched flags are kept to restore the file later.
  const bool set = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && [&] {
    int immutable = flags | FS_IMMUTABLE_FL;
    return ioctl(fd, FS_IOC_SETFLAGS, &immutable) == 0;
  }();
  if (!set) {
    close(fd);
    GTEST_SKIP() << "the file system or the user cannot make a file immutable here";
  }
  // The results are only stored while the file is immutable. A failed assertion here would leave
  // the test before the flag is taken off, and TearDown could not delete the file.
  const int write = fa::SetAttribute(file_, "duration", "1");
  const int remove = fa::RemoveAttribute(file_, "duration");
  ioctl(fd, FS_IOC_SETFLAGS, &flags);
  close(fd);
  EXPECT_EQ(write, fa::kPermissionDenied);
  EXPECT_EQ(remove, fa::kPermissionDenied);
}

TEST_F(Attributes, CommitReplacesTheFinalFileAndAFailedCommitKeepsIt) {
  const std::string final = dir_ + "/20240102_120000.zr";
  const std::string partial = final + ".commit.part";
  std::ofstream(final) << "old";
  std::ofstream(partial) << "new";
  // A success moves the staging file onto the final name, so the old content is replaced and the
  // staging name disappears. The second commit below relies on that to fail.
  ASSERT_TRUE(AtomicCacheCommit(partial, final));
  std::ifstream in(final);
  std::string content;
  in >> content;
  EXPECT_EQ(content, "new");
  EXPECT_FALSE(std::filesystem::exists(partial));

  LogLines log;
  EXPECT_FALSE(AtomicCacheCommit(partial, final));  // the staging file is gone now
  EXPECT_TRUE(std::filesystem::exists(final)) << "a failed commit keeps the old cache";
  const std::string line = log.Find("Atomic cache commit failed");
  EXPECT_NE(line.find("partial=" + partial), std::string::npos) << line;
  EXPECT_NE(line.find("final=" + final), std::string::npos) << line;
  EXPECT_EQ(log.Count(LOG_ERROR, "Atomic cache commit failed"), 1);
  // An empty staging path is refused as well.
  EXPECT_FALSE(AtomicCacheCommit("", final));
}

TEST_F(Attributes, StandardCloudCacheMarks) {
  EXPECT_FALSE(IsStandardCloudCache(file_));
  // An empty duration beside the right format mark shows that the format alone does not make a
  // cache complete.
  ASSERT_EQ(fa::SetAttribute(file_, "duration", ""), 0);
  ASSERT_EQ(fa::SetAttribute(file_, "cloud_cache_format", "standard_multi_track_v2"), 0);
  EXPECT_FALSE(IsStandardCloudCache(file_)) << "an empty duration is not a complete cache";
  // Replaces the empty duration with the text "61" and so completes the pair of marks.
  ASSERT_TRUE(MarkStandardCloudCache(file_, 61));
  EXPECT_TRUE(IsStandardCloudCache(file_));
  std::string duration;
  ASSERT_EQ(fa::GetAttribute(file_, "duration", duration), 0);
  EXPECT_EQ(duration, "61");

  LogLines log;
  EXPECT_FALSE(MarkStandardCloudCache(dir_ + "/missing.mp4", 5));
  // Two attributes are set on the missing file and each failure is logged with its own diagnostic
  // line, hence the counts of 2. The stat_errno of 2 is ENOENT.
  EXPECT_EQ(log.Count(LOG_WARNING, "FileAttributes SetAttribute failed"), 2);
  EXPECT_EQ(log.Count(LOG_WARNING, "result=-1(FILE_NOT_FOUND)"), 2);
  EXPECT_EQ(log.Count(LOG_WARNING, "FileAttributes access diagnostic path="), 2);
  EXPECT_NE(log.Find("access diagnostic").find("stat_ret=-1 stat_errno=2("), std::string::npos)
      << log.Find("access diagnostic");
}

}  // namespace
}  // namespace deck_player
