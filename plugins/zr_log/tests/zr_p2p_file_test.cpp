/*
 * Tests the record file behind zr_printf_p2p, and the check that decides whether a template may
 * replace a caller's format. Each file scenario runs in a forked child, and the parent compares
 * the file's bytes after the child has exited. Checks made inside a child reach the parent through
 * its exit status, so they use exit(3) in place of GoogleTest assertions. The template check needs
 * no file and is called directly.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "format_conversions.h"
#include "zr_log/zr_log.h"

namespace {

namespace fs = std::filesystem;

// The record file opens once per process, so every scenario runs in a fresh child process; the
// run time flushes and closes the stream when the child exits.
void inFreshProcess(const std::function<void()>& body) {
  // Output still buffered at the fork would be copied into the child and printed twice, as exit()
  // flushes there too.
  fflush(nullptr);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    body();
    // Without this the child would return into the test and run the rest of the suite. exit() also
    // flushes the record stream, which _exit() would not do.
    exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// A file that cannot be opened reads as an empty string, so a test that expects absence checks
// fs::exists.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// The connection record's format as the client units write it: ten values, no newline.
#define RECORD_FORMAT                                                                         \
  "{\"result\":%d,\"did\":\"%s\",\"kind\":\"%s\",\"server\":\"%s\",\"ip\":\"%s\",\"ms\":%ld," \
  "\"a\":%d,\"b\":%d,\"c\":%d,\"d\":%d}"
// These values must match RECORD_FORMAT in order and type (1234L for %ld), and kRecord is the same
// record expanded by hand: change the three together.
#define RECORD_VALUES 3, "DID-1", "p2p", "srv", "127.0.0.1", 1234L, 1, 2, 3, 4
const char* const kRecord =
    "{\"result\":3,\"did\":\"DID-1\",\"kind\":\"p2p\",\"server\":\"srv\",\"ip\":\"127.0.0.1\","
    "\"ms\":1234,\"a\":1,\"b\":2,\"c\":3,\"d\":4}";

void writeRecord() { zr_printf_p2p(4, "P2P", "f", 1, "fn", RECORD_FORMAT, RECORD_VALUES); }

class RecordFile : public ::testing::Test {
 protected:
  // Runs in the parent before the fork, so parent and child share one directory. The child leaves
  // through exit(), which skips TearDown, so the parent alone removes it.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("zr_p2p_file_" + std::to_string(getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(RecordFile, DroppedUntilOpenedThenBackToBack) {
  const auto path = dir_ / "records.txt";
  inFreshProcess([&] {
    // With no file open, these first four calls must do nothing. The record is dropped and not
    // queued: the file ends up with exactly the two written after the open.
    writeRecord();
    zr_p2p_reset();
    zr_p2p_fileFlash();
    zr_p2p_set_file();
    zr_p2p_set_file2(path.c_str(), nullptr);
    writeRecord();
    writeRecord();
    zr_printf_p2p(0, nullptr, nullptr, 0, nullptr, "%s", "");  // empty record: nothing written
  });
  EXPECT_EQ(readFile(path), std::string(kRecord) + kRecord);
}

TEST_F(RecordFile, OpensOnceEmptyingAnExistingFile) {
  const auto first = dir_ / "first.txt";
  const auto second = dir_ / "second.txt";
  std::ofstream(first) << "old content";
  inFreshProcess([&] {
    zr_p2p_set_file2(first.c_str(), nullptr);
    zr_p2p_fileFlash();
    // Checked before any record is written, to show that the opening itself removed the old
    // content.
    if (fs::file_size(first) != 0) exit(3);
    zr_p2p_set_file2(second.c_str(), "%d;\n");  // keeps the first file, takes the template
    writeRecord();
  });
  EXPECT_EQ(readFile(first), "3;\n");
  EXPECT_FALSE(fs::exists(second));
}

TEST_F(RecordFile, TemplateAndPathChangeIndependently) {
  const auto path = dir_ / "records.txt";
  const auto missing = dir_ / "no_such_dir" / "records.txt";
  inFreshProcess([&] {
    zr_p2p_set_file2(nullptr, "%d %s\n");        // template only
    zr_p2p_set_file2(missing.c_str(), nullptr);  // cannot open: still closed
    writeRecord();
    zr_p2p_set_file2(path.c_str(), nullptr);  // opens, template kept
    writeRecord();
    zr_p2p_set_file2(nullptr, "%s\n");  // first conversion does not fit: caller's format
    writeRecord();
    zr_p2p_set_file2(nullptr, "%1$d\n");  // positional: refused like any unsafe template
    writeRecord();
    zr_p2p_set_file2(nullptr, "");  // cleared
    writeRecord();
  });
  // Five records are written and four arrive: the first meets a closed file, the second uses the
  // template, and the last three fall back to the caller's format.
  EXPECT_EQ(readFile(path), std::string("3 DID-1\n") + kRecord + kRecord + kRecord);
}

TEST_F(RecordFile, ResetEmptiesAndStartsAtTheBeginning) {
  const auto path = dir_ / "records.txt";
  inFreshProcess([&] {
    zr_p2p_set_file2(path.c_str(), "%d,%s\n");
    writeRecord();
    writeRecord();
    // The reset must also move the write position back to 0; otherwise the next record would
    // follow a gap of null bytes, and the exact comparison below would fail.
    zr_p2p_reset();
    if (fs::file_size(path) != 0) exit(3);
    zr_printf_p2p(4, "P2P", "f", 1, "fn", RECORD_FORMAT, 9, "DID-2", "p2p", "srv", "ip", 1L, 0, 0, 0, 0);
  });
  EXPECT_EQ(readFile(path), "9,DID-2\n");
}

TEST_F(RecordFile, ConcurrentRecordsDoNotMix) {
  const auto path = dir_ / "records.txt";
  constexpr int kThreads = 8, kEach = 500;
  inFreshProcess([&] {
    zr_p2p_set_file2(path.c_str(), "%d:%s\n");
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        // Each thread writes its own letter, so a mixed line shows up: thread 3 writes "3:" and
        // 200 times 'd', which is 202 characters without the newline. The checks below need
        // one-digit thread numbers, so kThreads must not exceed 10.
        const std::string did(200, static_cast<char>('a' + t));
        for (int i = 0; i < kEach; ++i) {
          zr_printf_p2p(4, "P2P", "f", 1, "fn", RECORD_FORMAT, t, did.c_str(), "", "", "", 0L, 0, 0, 0, 0);
        }
      });
    }
    for (auto& th : threads) th.join();
  });
  std::stringstream in(readFile(path));
  int count = 0;
  for (std::string line; std::getline(in, line); ++count) {
    ASSERT_EQ(line.size(), 202u) << line;
    const int t = line[0] - '0';
    ASSERT_EQ(line, std::to_string(t) + ":" + std::string(200, static_cast<char>('a' + t)));
  }
  // 8 threads with 500 records each make 4000 lines; a lost record fails here even if the
  // remaining lines are whole.
  EXPECT_EQ(count, kThreads * kEach);
}

TEST(RecordTemplate, FitsOnlyMatchingConversions) {
  struct Case {
    const char* tmpl;
    bool fits;
  };
  // A template reads the caller's arguments from the first one on, so its conversions must equal
  // the leading ones here in letter and length modifier; using fewer is fine. "%*d" is refused
  // because the star would take an argument of its own.
  const char* format = "%d %s %s %s %s %ld %d %d %d %d";
  const Case cases[] = {
      {"%d %s\n", true},
      {"[%-5d|%10.3s] 100%%\n", true},  // flags, width, precision; "%%" is text
      {"%d %s %s %s %s %ld %d %d %d %d", true},
      {"no conversion at all", true},
      {"%s", false},                                 // wrong letter
      {"%d %s %s %s %s %d", false},                  // missing length modifier
      {"%d %s %s %s %s %lld", false},                // other length modifier
      {"%d %s %s %s %s %ld %d %d %d %d %d", false},  // more than the caller passes
      {"%*d", false},
      {"%.*d", false},
      {"%1$d", false},
      {"%2$s %1$d", false},
      {"%d %n", false},
      {"%d %m", false},
      {"%d %", false},
      {"%d %l", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zr_log::templateFitsFormat(c.tmpl, format), c.fits) << c.tmpl;
  }
  EXPECT_FALSE(zr_log::templateFitsFormat(nullptr, format));
  EXPECT_FALSE(zr_log::templateFitsFormat("%d", nullptr));
  EXPECT_TRUE(zr_log::templateFitsFormat("%hhu", "%hhu"));
  // Width is ignored in the comparison, while the length modifier counts as a whole.
  EXPECT_TRUE(zr_log::templateFitsFormat("%5lld", "%lld"));
}

}  // namespace
