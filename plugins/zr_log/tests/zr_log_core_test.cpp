/*
 * Drives the log core through its public C functions and compares the text that comes out with the
 * expected layout. Output is caught by pointing standard output at a temporary file, or by
 * installing a writer or FILE callback that collects into a local object. Threshold, callback and
 * writer are process-wide, so the fixture resets them around each test. Module records outlive a
 * test, which is why the tests that flip switches use module names of their own.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "stdout_capture.h"
#include "zr_log/zr_log.h"

namespace {

// Matches the shape of zr_print_time's output, 23 characters with milliseconds, not the time
// itself.
const std::string kStamp = R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3})";

// Splits at newlines and drops them, so "a\nb\n" gives two entries and no empty third. Comparisons
// with a raw line must add the newline back.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class LogCore : public ::testing::Test {
 protected:
  // A null callback and a null writer mean none is set, which sends output back to standard
  // output.
  void SetUp() override {
    zr_print_set_level(0);
    zr_print_set_file(nullptr, nullptr);
    zr_print_set_writer(nullptr, nullptr);
  }
  // Resetting afterwards matters too: the tests register pointers to local objects, which must not
  // stay installed once those are gone.
  void TearDown() override { SetUp(); }
};

struct LevelCase {
  int level;
  const char* name;
};

// Level names are padded to five characters to keep the columns aligned; 7 and 100 show that
// numbers without a name share one fallback.
TEST_F(LogCore, LineLayoutForEveryLevel) {
  const LevelCase cases[] = {{0, " INFO"}, {1, "DEBUG"}, {2, " WARN"},  {3, "ERROR"},
                             {4, " FILE"}, {7, "UNKWN"}, {100, "UNKWN"}};
  ZrLogModule* module = zr_log_get_module("peer_link", "legacy");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    std::string text;
    {
      // The capture ends before the checks, so a failure message reaches the real standard output.
      // The text has to be read inside the block, since the destructor deletes the file.
      StdoutCapture out;
      zr_log_printf(module, c.level, "P2P", "peer_link_plugin", 1044, "peer_link::PeerLinkPlugin::clientCommandRead",
                    "clientPtr:%ld result:%d error", 12L, -3);
      // Without a module the [plugin=...] part is left out altogether, not printed empty.
      zr_printf(c.level, "NATIVE", "app_source", 7, "run", "%s=%d", "x", 5);
      text = out.text();
    }
    const std::string level = c.name;
    // The expression must match the whole text, so it also proves there are exactly two lines, in
    // call order.
    EXPECT_TRUE(
        std::regex_match(text, std::regex("^" + kStamp + " \\[" + level +
                                          "\\] \\[plugin=peer_link\\] \\[peer_link_plugin:1044\\] "
                                          "peer_link::PeerLinkPlugin::clientCommandRead :\\[P2P\\] clientPtr:12 "
                                          "result:-3 error\n" +
                                          kStamp + " \\[" + level + "\\] \\[app_source:7\\] run :\\[NATIVE\\] x=5\n$")))
        << text;
  }
}

TEST_F(LogCore, NullTextsPrintAsUnknownAndEmpty) {
  StdoutCapture out;
  // A null format leaves the message empty, but the space before it remains, hence the blank
  // before the newline in the expected text.
  zr_printf(0, nullptr, nullptr, 3, nullptr, nullptr);
  EXPECT_TRUE(std::regex_match(out.text(), std::regex("^" + kStamp +
                                                      " \\[ INFO\\] \\[unknown:3\\] unknown "
                                                      ":\\[unknown\\] \n$")))
      << out.text();
}

TEST_F(LogCore, PercentInHeadTextsPrintsLiterally) {
  ZrLogModule* module = zr_log_get_module("odd%s%n", "legacy");
  StdoutCapture out;
  // If any of these texts were used as a format, the %n and %s in them would consume arguments
  // that were not passed. Only "v=%d" is a format here.
  zr_log_printf(module, 0, "T%d%s%n", "f%s.c", 1, "fn%p%n", "v=%d", 42);
  auto all = out.text();
  EXPECT_NE(all.find("[plugin=odd%s%n] [f%s.c:1] fn%p%n :[T%d%s%n] v=42\n"), std::string::npos) << all;
}

TEST_F(LogCore, ThresholdAndFileCallback) {
  struct Seen {
    std::vector<std::string> lines;
  } seen;
  // A lambda without captures converts to the plain function pointer the C interface takes; its
  // state has to travel through the context.
  auto callback = [](void* context, const char* line) { static_cast<Seen*>(context)->lines.push_back(line); };
  StdoutCapture out;

  // The threshold is inclusive: with 3 set, level 1 is dropped while levels 3 and 4 are printed.
  zr_print_set_level(3);
  zr_printf(1, "T", "f", 1, "fn", "dropped");
  zr_printf(4, "T", "f", 2, "fn", "file-level");
  zr_printf(3, "T", "f", 3, "fn", "error-level");
  auto printed = lines(out.text());
  ASSERT_EQ(printed.size(), 2u) << out.text();
  EXPECT_NE(printed[0].find("file-level"), std::string::npos);
  EXPECT_NE(printed[1].find("error-level"), std::string::npos);

  // 5 lies above the FILE level of 4, so from here on a line can leave only through the callback.
  zr_print_set_level(5);
  zr_printf(4, "T", "f", 4, "fn", "no sink");  // below threshold, no callback: nothing
  zr_print_set_file(nullptr, callback);        // a callback without context is not called
  zr_printf(4, "T", "f", 5, "fn", "no context");
  zr_print_set_file(&seen, callback);
  zr_printf(4, "T", "f", 6, "fn", "to callback %d", 6);
  // The callback is consulted for the FILE level alone, so this line has nowhere to go.
  zr_printf(3, "T", "f", 7, "fn", "error below threshold");
  // The capture holds everything since it began, so the count stays at the two lines printed
  // earlier.
  EXPECT_EQ(lines(out.text()).size(), 2u) << out.text();
  ASSERT_EQ(seen.lines.size(), 1u);
  EXPECT_TRUE(std::regex_match(seen.lines[0],
                               std::regex("^" + kStamp + " \\[ FILE\\] \\[f:6\\] fn :\\[T\\] to callback 6\n$")));

  zr_print_set_level(0);
  zr_printf(4, "T", "f", 8, "fn", "both");
  EXPECT_EQ(seen.lines.size(), 2u);
  // Both destinations get the same buffer, stamp included, so the texts match byte for byte.
  EXPECT_EQ(seen.lines[1], lines(out.text()).back() + "\n");
}

TEST_F(LogCore, ModuleSwitches) {
  ZrLogModule* on = zr_log_get_module("switch_plugin", "legacy");
  // Callers may keep the pointer: a repeated lookup returns the existing record.
  EXPECT_EQ(zr_log_get_module("switch_plugin", "legacy"), on);
  EXPECT_EQ(zr_log_set_module_enabled("switch_plugin", "legacy", 0), 0);
  EXPECT_EQ(zr_log_is_module_enabled("switch_plugin", "legacy"), 0);

  // The allowed flag is fixed by the first registration. The later get passes allowed as 1 but
  // finds this record and leaves it barred.
  ZrLogModule* barred = zr_log_register_module("barred_plugin", "legacy", 0);
  ASSERT_NE(barred, nullptr);
  EXPECT_EQ(zr_log_set_module_enabled("barred_plugin", "legacy", 1), 0);
  EXPECT_EQ(zr_log_get_module("barred_plugin", "legacy"), barred);
  EXPECT_EQ(zr_log_is_module_enabled("barred_plugin", "legacy"), 0);

  // Never-seen names make an allowed, enabled record.
  EXPECT_EQ(zr_log_is_module_enabled("fresh_plugin", "fresh_module"), 1);
  // A nonzero request is stored as 1, so 7 comes back as 1.
  EXPECT_EQ(zr_log_set_module_enabled("fresher_plugin", "m", 7), 1);
  // Null names are "unknown".
  EXPECT_EQ(zr_log_get_module(nullptr, nullptr), zr_log_get_module("unknown", "unknown"));
  // Lookups compare exactly.
  EXPECT_NE(zr_log_get_module("switch_plugin", "Legacy"), on);

  StdoutCapture out;
  zr_log_printf(on, 0, "T", "f", 1, "fn", "off module");
  // A module that is off silences the FILE level too, because the switch is checked before
  // threshold and callback.
  zr_log_printf(barred, 4, "T", "f", 2, "fn", "barred module");
  zr_printf(0, "T", "f", 3, "fn", "no module");
  auto printed = lines(out.text());
  ASSERT_EQ(printed.size(), 1u) << out.text();
  EXPECT_NE(printed[0].find("no module"), std::string::npos);

  EXPECT_EQ(zr_log_set_module_enabled("switch_plugin", "legacy", 1), 1);
  // The switch is read from the record on each call, so the pointer obtained at the start works
  // again without a new lookup.
  zr_log_printf(on, 0, "T", "f", 4, "fn", "back on");
  EXPECT_NE(out.text().find("[plugin=switch_plugin] [f:4] fn :[T] back on\n"), std::string::npos);
}

TEST_F(LogCore, LongLinesAreCut) {
  StdoutCapture out;
  std::string big(6000, 'x');
  zr_printf(0, "T", "f", 1, "fn", "%s", big.c_str());
  auto text = out.text();
  // The line buffer holds 4096 bytes with its terminator, which leaves 4095 characters. The cut
  // falls inside the message, so the closing newline is lost.
  EXPECT_EQ(text.size(), 4095u);
  EXPECT_NE(text.back(), '\n');
}

TEST_F(LogCore, TimeStamp) {
  char buffer[32];
  zr_print_time(buffer, sizeof buffer);
  EXPECT_TRUE(std::regex_match(buffer, std::regex("^" + kStamp + "$"))) << buffer;
  // Eleven bytes hold ten characters and the terminator, just the date part of the stamp. Size 0
  // must leave the buffer untouched.
  char small[11] = "untouched";
  zr_print_time(small, 0);
  EXPECT_STREQ(small, "untouched");
  zr_print_time(nullptr, 32);
  zr_print_time(small, sizeof small);
  EXPECT_EQ(strlen(small), 10u);
}

TEST_F(LogCore, HexDump) {
  unsigned char data[40];
  // 40 bytes make rows of 16, 16 and 8. The values pass 255 near the end and wrap: index 37 gives
  // 259, stored as 3.
  for (int i = 0; i < 40; ++i) data[i] = static_cast<unsigned char>(i * 7);
  StdoutCapture out;
  zr_print_hex("P2P", data, 0);
  zr_print_hex("P2P", nullptr, 4);
  EXPECT_EQ(out.text(), "");
  zr_print_hex("P2P", data, sizeof data);
  auto dump = lines(out.text());
  ASSERT_EQ(dump.size(), 3u) << out.text();
  // The source name and the number 277 are fixed text in zr_print_hex, not a real position.
  const std::string head = " \\[ INFO\\] \\[zr_printf:277\\] zr_print_hex :\\[P2P\\] ";
  std::smatch m;
  ASSERT_TRUE(std::regex_match(dump[0], m, std::regex("^(" + kStamp + ")" + head + "((0x[0-9A-F]{2} ){16})$")));
  const std::string stamp = m[1];
  EXPECT_EQ(m[2].str(),
            "0x00 0x07 0x0E 0x15 0x1C 0x23 0x2A 0x31 "
            "0x38 0x3F 0x46 0x4D 0x54 0x5B 0x62 0x69 ");
  // The stamp is taken once per dump, so later rows must repeat the first row's stamp exactly.
  EXPECT_TRUE(std::regex_match(dump[1], std::regex("^" + stamp + head + "(0x[0-9A-F]{2} ){16}$")));
  EXPECT_TRUE(std::regex_match(dump[2], std::regex("^" + stamp + head + "(0x[0-9A-F]{2} ){8}$")));
  EXPECT_EQ(out.text().back(), '\n');
}

// A host with its own log takes everything the library would print; standard output stays
// empty, the threshold and the FILE callback work as before, and a null writer gives it back.
TEST_F(LogCore, AWriterTakesWhatWouldGoToStandardOutput) {
  struct Seen {
    std::string text;
    std::vector<std::string> fileLines;
  } seen;
  auto writer = [](void* context, const char* text) { static_cast<Seen*>(context)->text += text; };
  auto callback = [](void* context, const char* line) { static_cast<Seen*>(context)->fileLines.push_back(line); };
  // The other 17 bytes are zero. 20 bytes fill one row and put four on a second.
  const unsigned char bytes[20] = {1, 2, 3};
  StdoutCapture out;
  zr_print_set_writer(&seen, writer);
  zr_print_set_file(&seen, callback);
  zr_print_set_level(2);
  zr_printf(ZR_LOG_LEVEL_DEBUG, "P2P", "f", 1, "fn", "below the threshold");
  zr_log_printf(zr_log_get_module("peer_link", "legacy"), ZR_LOG_LEVEL_FILE, "P2P", "f", 2, "fn", "clientPtr:%d", 7);
  // The dump does not consult the threshold, so it is written although its rows are marked INFO
  // and the level is 2.
  zr_print_hex("P2P", bytes, sizeof bytes);
  EXPECT_EQ(out.text(), "");
  const auto written = lines(seen.text);
  // One FILE line and two dump rows; the DEBUG line is below the threshold.
  ASSERT_EQ(written.size(), 3u) << seen.text;
  EXPECT_TRUE(std::regex_match(
      written[0],
      std::regex("^" + kStamp + " \\[ FILE\\] \\[plugin=peer_link\\] \\[f:2\\] fn :\\[P2P\\] clientPtr:7$")))
      << written[0];
  EXPECT_NE(written[1].find("zr_print_hex :[P2P] 0x01 0x02 0x03 "), std::string::npos) << written[1];
  EXPECT_NE(written[2].find("zr_print_hex :[P2P] 0x00 0x00 0x00 0x00 "), std::string::npos) << written[2];
  // Dump rows go to the writer only, so the callback has seen just the FILE line.
  ASSERT_EQ(seen.fileLines.size(), 1u);
  EXPECT_EQ(seen.fileLines[0], written[0] + "\n");

  zr_print_set_writer(nullptr, nullptr);
  zr_printf(ZR_LOG_LEVEL_ERROR, "P2P", "f", 3, "fn", "back on standard output");
  EXPECT_NE(out.text().find("back on standard output"), std::string::npos) << out.text();
  EXPECT_EQ(lines(seen.text).size(), 3u);
}

// A reader must never see a new callback with the old context (or the other way round).
TEST_F(LogCore, CallbackAndContextChangeTogether) {
  struct Box {
    int id;
    std::atomic<int> mismatches{0};
    std::atomic<int> calls{0};
  };
  // Static, so the lambdas below can name the boxes without capturing them and still convert to
  // function pointers.
  static Box a{1}, b{2};
  auto onA = [](void* context, const char*) {
    auto* box = static_cast<Box*>(context);
    box->calls++;
    // Each function knows which id its own context carries; another id means the pair was torn
    // apart.
    if (box->id != 1) a.mismatches++;
  };
  auto onB = [](void* context, const char*) {
    auto* box = static_cast<Box*>(context);
    box->calls++;
    if (box->id != 2) b.mismatches++;
  };
  zr_print_set_level(5);  // lines reach only the callback
  std::atomic<bool> done{false};
  // Swap until the loggers have seen plenty of both, however the threads get scheduled.
  std::thread swapper([&] {
    // At least 20000 swaps, and on until each box has 5000 calls. The loop therefore needs the
    // loggers running beside it.
    for (int i = 0; i < 20000 || a.calls < 5000 || b.calls < 5000; ++i) {
      if (i % 2)
        zr_print_set_file(&a, onA);
      else
        zr_print_set_file(&b, onB);
    }
    done = true;
  });
  std::vector<std::thread> loggers;
  for (int t = 0; t < 3; ++t) {
    loggers.emplace_back([&] {
      while (!done) zr_printf(4, "T", "f", 1, "fn", "x");
    });
  }
  // The swapper is joined first because it sets done, which is what lets the loggers stop.
  swapper.join();
  for (auto& t : loggers) t.join();
  EXPECT_EQ(a.mismatches + b.mismatches, 0);
}

}  // namespace
