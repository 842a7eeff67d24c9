// The channel's table and readers, the revision clock, the owner scope and the keyed executor.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "keyed_serial_executor.h"
#include "method_args.h"
#include "method_table.h"
#include "playback_owner_registry.h"
#include "playback_revision.h"
#include "stderr_log.h"

namespace deck_player {
namespace {

using toolkit::EncodableList;
using toolkit::EncodableMap;
using toolkit::EncodableValue;

TEST(MethodTable, HashOfTheEmptyNameAndTheCutAtTheFirstZeroByte) {
  // An empty name leaves the seed 3481 untouched, since there are no characters to mix in.
  EXPECT_EQ(methodHash(""), 3481u);
  // One step multiplies the running value by 33, then XORs the character in: 3481 * 33 = 114873,
  // and XOR with 'a' (97) gives 114904.
  EXPECT_EQ(methodHash("a"), (3481u * 33u) ^ 'a');
  // The explicit length 13 (8 + 1 + 4) carries the zero byte and the tail into the view; built
  // from the bare pointer, the view would end at the zero and the cut inside the hash would go
  // untested.
  EXPECT_EQ(methodHash(std::string_view("livePlay\0tail", 13)), methodHash("livePlay"));
  // A zero in first place ends the hash before any step, so the result is the bare seed, the same
  // as for an empty name.
  EXPECT_EQ(methodHash(std::string_view("\0livePlay", 9)), 3481u);
}

TEST(MethodTable, SixtySevenNamesEachFoundByItsHashWithTheirOwnerIndex) {
  const auto methods = AllMethods();
  ASSERT_EQ(methods.size(), 67u);
  std::set<std::string> names;
  std::vector<std::pair<std::string, int>> owned;
  for (const MethodEntry& entry : methods) {
    SCOPED_TRACE(entry.name);
    names.insert(entry.name);
    // Addresses are compared, so the lookup must return this very entry: of two names with equal
    // hashes, at least one would fail here. It also requires AllMethods to hand out a view of the
    // table FindMethod searches, as copied entries would have other addresses.
    EXPECT_EQ(FindMethod(methodHash(entry.name)), &entry);
    // A negative ownerIndex marks a method without an owner argument. Otherwise it is the
    // zero-based place of the owner id in the argument list: in {client, {0}, -1, revision, -1,
    // "A"} for "livePlay" the owner stands at 5.
    if (entry.ownerIndex >= 0) owned.emplace_back(entry.name, entry.ownerIndex);
  }
  // The set drops duplicates, so 67 here as well means that no name is listed twice.
  EXPECT_EQ(names.size(), 67u);
  // The pairs are compared as a sequence, so they must stand in table order; moving an owned entry
  // in the table means moving it here.
  const std::vector<std::pair<std::string, int>> expected{{"livePlay", 5},
                                                          {"recordPlay", 7},
                                                          {"cloudReplay", 7},
                                                          {"playFileByPath", 5},
                                                          {"quitLivePlay", 5},
                                                          {"quitRecordPlay", 6},
                                                          {"quitCloudReplay", 4},
                                                          {"setPlaybackIntent", 5},
                                                          {"setPause", 4},
                                                          {"setReplaySpeed", 3},
                                                          {"setAudioVolume", 4},
                                                          {"switchAudio", 4},
                                                          {"releaseVideoSourceAtPosition", 4}};
  EXPECT_EQ(owned, expected);
  // The shared handlers.
  EXPECT_EQ(FindMethod(methodHash("setModeActive"))->handler, FindMethod(methodHash("setRenderModeActive"))->handler);
  EXPECT_EQ(FindMethod(methodHash("setPageShareNativeTalkTarget"))->handler,
            FindMethod(methodHash("setPageShareNativeListeningTarget"))->handler);
  EXPECT_EQ(FindMethod(methodHash("nosuch")), nullptr);
  // The empty name hashes to the seed 3481, which must not coincide with the hash of a real entry.
  EXPECT_EQ(FindMethod(methodHash("")), nullptr);
}

TEST(ArgumentReaders, ListReadersTakeOnlyTheirKindsAndTolerateTheEnd) {
  const EncodableList list{int32_t{-7}, int64_t{1} << 40, true, "text", 2.5};
  EXPECT_EQ(ListIntAt(list, 0, 9), -7);
  // 2^40 does not fit in 32 bits, so a reader that narrowed the value would fail here.
  EXPECT_EQ(ListIntAt(list, 1, 9), int64_t{1} << 40);
  EXPECT_EQ(ListIntAt(list, 2, 9), 9);   // a bool is no integer
  EXPECT_EQ(ListIntAt(list, 4, 9), 9);   // nor a double
  EXPECT_EQ(ListIntAt(list, 99, 9), 9);  // beyond the end
  EXPECT_TRUE(ListBoolAt(list, 2, false));
  // The -7 is not read as true for being nonzero: a wrong kind yields the default.
  EXPECT_FALSE(ListBoolAt(list, 0, false));
  // The list has five elements, so index 5 is the first place past the end and the default true
  // comes back.
  EXPECT_TRUE(ListBoolAt(list, 5, true));

  EXPECT_EQ(ListIntVectorAt(EncodableValue(std::vector<int32_t>{1, -1})), (std::vector<int32_t>{1, -1}));
  // 64-bit elements are narrowed to their low 32 bits: 2^32 + 3 becomes 3, while -2 keeps its
  // value.
  EXPECT_EQ(ListIntVectorAt(EncodableValue(std::vector<int64_t>{(int64_t{1} << 32) + 3, -2})),
            (std::vector<int32_t>{3, -2}));
  // In a mixed list the integers of both widths are kept in order; the string and the null are
  // skipped without leaving a gap or a zero.
  EXPECT_EQ(ListIntVectorAt(EncodableValue(EncodableList{int32_t{4}, "x", int64_t{5}, EncodableValue()})),
            (std::vector<int32_t>{4, 5}));
  EXPECT_TRUE(ListIntVectorAt(EncodableValue("4")).empty());

  // Required returns a pointer to the element, and null both for another type and for an index
  // past the end, so callers must test it before use.
  EXPECT_NE(Required<int32_t>(list, 0), nullptr);
  EXPECT_EQ(Required<int64_t>(list, 0), nullptr);  // strict: a 32-bit integer is no 64-bit one
  EXPECT_EQ(Required<int32_t>(list, 1), nullptr);
  EXPECT_EQ(Required<std::string>(list, 9), nullptr);
}

TEST(ArgumentReaders, MapReadersAndChannelMasks) {
  const EncodableMap map{{EncodableValue("s"), EncodableValue("v")},
                         {EncodableValue("i"), EncodableValue(int32_t{-3})},
                         {EncodableValue("l"), EncodableValue(int64_t{1} << 33)},
                         {EncodableValue("b"), EncodableValue(true)}};
  EXPECT_EQ(MapStringAt(map, "s"), "v");
  EXPECT_EQ(MapStringAt(map, "i"), "");
  // The optional form tells an absent key apart from an empty string, which MapStringAt cannot do.
  EXPECT_EQ(MapOptionalStringAt(map, "missing"), std::nullopt);
  EXPECT_EQ(MapIntAt(map, "i"), -3);
  EXPECT_EQ(MapIntAt(map, "l"), int64_t{1} << 33);
  EXPECT_EQ(MapIntAt(map, "b"), std::nullopt);
  // A negative value is turned into 0 rather than passed on, so 0 stands for "no positive number".
  EXPECT_EQ(MapPositiveIntAt(map, "i"), 0);
  EXPECT_EQ(MapPositiveIntAt(map, "l"), int64_t{1} << 33);

  // -1 selects all sixteen channels; 0 to 15 select one bit each, so 15 gives 1 << 15 = 0x8000.
  // Channel 16 lies outside the mask and selects nothing.
  EXPECT_EQ(ChannelMask(-1), 0xFFFFu);
  EXPECT_EQ(ChannelMask(0), 1u);
  EXPECT_EQ(ChannelMask(15), 0x8000u);
  EXPECT_EQ(ChannelMask(16), 0u);
}

TEST(ArgumentReaders, InformationMapsBecomeText) {
  const EncodableMap map{{EncodableValue("clientPtr"), EncodableValue(int32_t{5})},
                         {EncodableValue("isNvr"), EncodableValue(true)},
                         {EncodableValue("ratio"), EncodableValue(0.5)},
                         {EncodableValue("big"), EncodableValue(int64_t{1} << 40)},
                         {EncodableValue("name"), EncodableValue("cam")},
                         {EncodableValue("list"), EncodableValue(EncodableList{})}};
  // A bool turns into "1", a double gets six decimals, and the entry holding a list is dropped
  // without failing the rest.
  const std::map<std::string, std::string> expected{
      {"clientPtr", "5"}, {"isNvr", "1"}, {"ratio", "0.500000"}, {"big", "1099511627776"}, {"name", "cam"}};
  EXPECT_EQ(ToStringMap(map), expected);
  // A key that is not a string refuses the whole map, unlike an unsupported value, which costs
  // just its own entry.
  EXPECT_THROW(ToStringMap(EncodableMap{{EncodableValue(int32_t{1}), EncodableValue("x")}}), std::invalid_argument);
}

// A line that repeats every 20 ms for a minute (a camera's sound under load) reaches the terminal
// once per ten seconds of each call site, saying how many were left out; another site is not
// held back by it.
TEST(RepeatGate, OneLinePerSiteEveryTenSecondsWithTheCountLeftOut) {
  RepeatGate gate;
  const char underrun[] = "underrun";
  const char trim[] = "trim";
  std::vector<std::string> shown;
  for (int64_t ms = 0; ms <= 60000; ms += 20) {
    // An empty optional means the line is held back; a value, even an empty string, means print it
    // with that suffix. The time is passed in, so a simulated minute takes no real waiting.
    if (auto suffix = gate.pass(underrun, ms)) shown.push_back(std::to_string(ms) + *suffix);
    // 5000 ms falls in the middle of the first site's quiet period, so a gate shared by both sites
    // would refuse this line.
    if (ms == 5000) {
      EXPECT_EQ(gate.pass(trim, ms), std::optional<std::string>(""));
    }
  }
  // Between the lines at 0 and 10000 lie the calls at 20, 40, ... 9980, which makes 499 left out.
  // The call at exactly 10000 passes already, so the limit is inclusive.
  EXPECT_EQ(shown, (std::vector<std::string>{
                       "0", "10000 (499 more like it in the last 10 s)", "20000 (499 more like it in the last 10 s)",
                       "30000 (499 more like it in the last 10 s)", "40000 (499 more like it in the last 10 s)",
                       "50000 (499 more like it in the last 10 s)", "60000 (499 more like it in the last 10 s)"}));
  // Once quiet, the next line is printed as it is.
  EXPECT_EQ(gate.pass(trim, 90000), std::optional<std::string>(""));
}

TEST(RevisionClock, RequestedRevisionsRaiseTheClockAndZeroTakesTheNext) {
  // The clock belongs to the process and not to an object, so its start value is unknown here and
  // the checks are relative to this reading.
  const uint64_t now = NextPlaybackRevision(0);
  EXPECT_EQ(NextPlaybackRevision(now + 1000), now + 1000);
  EXPECT_EQ(NextPlaybackRevision(5), 5u);  // returned unchanged; the clock stays where it was
  // Had the 5 set the clock back, this would fall below now + 1001.
  EXPECT_GE(NextPlaybackRevision(0), now + 1001);

  const EncodableList list{int64_t{-4}, "x"};
  const uint64_t clock = NextPlaybackRevision(0);
  EXPECT_EQ(ListRevisionAt(list, 0, 77), 77u);   // not positive: the default
  EXPECT_GT(ListRevisionAt(list, 1, 0), clock);  // no integer, default 0: the clock's next
  // A 32-bit integer is accepted as a revision too, and a positive one is used as it is.
  EXPECT_EQ(ListRevisionAt(EncodableList{int32_t{9}}, 0, 0), 9u);
}

TEST(OwnerScope, WithoutAnOwnerOnlyTheEmptyIdPasses) {
  PlaybackOwnerRegistry registry;
  EXPECT_TRUE(registry.OwnerScopePasses(""));
  EXPECT_FALSE(registry.OwnerScopePasses("A"));
}

// What the executor's tasks did, in order, with waits on it.
class Journal {
 public:
  void add(const std::string& entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back(entry);
    changed_.notify_all();
  }
  // The predicate runs with mutex_ held, so it must look at the vector it is given: calling
  // entries() or count() from it would lock the same mutex again. The result is false if the
  // condition still fails after 20 seconds.
  bool waitUntil(const std::function<bool(const std::vector<std::string>&)>& done) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return done(entries_); });
  }
  // A copy is returned, so the caller can iterate over it while tasks go on adding.
  std::vector<std::string> entries() {
    std::lock_guard lock(mutex_);
    return entries_;
  }
  int count(const std::string& prefix) {
    std::lock_guard lock(mutex_);
    int n = 0;
    // rfind with position 0 can match at the beginning alone, so "start" counts "start 3" and not
    // an entry that merely contains the word.
    for (const auto& e : entries_) n += e.rfind(prefix, 0) == 0;
    return n;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> entries_;
};

// A gate the tasks wait at until the test opens it.
class Gate {
 public:
  void wait() {
    std::unique_lock lock(mutex_);
    // The flag is checked before sleeping, so a task arriving after open() goes straight through;
    // the gate never closes again.
    opened_.wait(lock, [&] { return open_; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    opened_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

bool Has(const std::vector<std::string>& entries, const std::string& entry) {
  return std::find(entries.begin(), entries.end(), entry) != entries.end();
}

TEST(KeyedSerialExecutor, TasksOfOneKeyRunInOrderWhileOtherKeysRunBeside) {
  Journal journal;
  Gate gate;
  // Post is static, so the tests share one executor; each test uses keys of its own to keep its
  // tasks from queueing behind another's.
  KeyedSerialExecutor::Post(1, [&] {
    journal.add("A1 start");
    gate.wait();
    journal.add("A1 end");
  });
  KeyedSerialExecutor::Post(1, [&] { journal.add("A2 start"); });
  KeyedSerialExecutor::Post(2, [&] { journal.add("B1 start"); });
  // B1 runs while A1 is held; A2 waits for A1.
  ASSERT_TRUE(journal.waitUntil([](auto& e) { return Has(e, "A1 start") && Has(e, "B1 start"); }));
  // A2 was posted before B1, so its absence once B1 has run shows that it waits for its key and
  // not merely for its turn.
  EXPECT_FALSE(Has(journal.entries(), "A2 start"));
  gate.open();
  ASSERT_TRUE(journal.waitUntil([](auto& e) { return Has(e, "A2 start"); }));
  const auto entries = journal.entries();
  // Iterator order is entry order. A missing "A1 end" would give end() and fail the comparison as
  // well.
  EXPECT_LT(std::find(entries.begin(), entries.end(), "A1 end"), std::find(entries.begin(), entries.end(), "A2 start"));
}

TEST(KeyedSerialExecutor, FourKeysRunAtOnceAndTheFifthWhenOneEnds) {
  Journal journal;
  Gate gates[5];
  // The key is captured by value because the loop variable changes, and is gone, while the tasks
  // still run; the journal and gates are shared by reference.
  for (int key = 0; key < 5; ++key)
    KeyedSerialExecutor::Post(100 + key, [&, key] {
      journal.add("start " + std::to_string(key));
      gates[key].wait();
      journal.add("end " + std::to_string(key));
    });
  ASSERT_TRUE(journal.waitUntil([](auto& e) { return e.size() == 4; }));
  // Every worker is held: nothing else can have started.
  EXPECT_EQ(journal.count("start"), 4);
  const std::string first = journal.entries().front();
  // Whichever task started first is released: "start 2" ends in '2', and '2' - '0' = 2 picks its
  // gate. This relies on one-digit keys.
  const int held = first.back() - '0';
  gates[held].open();
  // Six entries are four starts, one end and the start of the fifth task, which took the freed
  // worker.
  ASSERT_TRUE(journal.waitUntil([](auto& e) { return e.size() == 6; }));
  EXPECT_EQ(journal.count("start"), 5);
  // Opening the already open gate again changes nothing, so all five can be opened without leaving
  // one out.
  for (auto& gate : gates) gate.open();
  // Five starts and five ends make ten. The tasks use the journal and gates on this stack, so the
  // test stays until each has written its last entry.
  ASSERT_TRUE(journal.waitUntil([](auto& e) { return e.size() == 10; }));
}

TEST(KeyedSerialExecutor, ABacklogDoesNotHoldUpAnotherKey) {
  Journal journal;
  Gate gate;
  KeyedSerialExecutor::Post(7, [&] {
    journal.add("A 0");
    gate.wait();
  });
  for (int i = 1; i < 10; ++i) KeyedSerialExecutor::Post(7, [&, i] { journal.add("A " + std::to_string(i)); });
  ASSERT_TRUE(journal.waitUntil([](auto& e) { return Has(e, "A 0"); }));
  KeyedSerialExecutor::Post(8, [&] { journal.add("B"); });
  // B starts while A's first task still holds its key and nine more wait behind it.
  ASSERT_TRUE(journal.waitUntil([](auto& e) { return Has(e, "B"); }));
  // Just "A 0" may have been written: its task still waits at the gate, and the prefix with its
  // space leaves "B" out.
  EXPECT_EQ(journal.count("A "), 1);
  gate.open();
  ASSERT_TRUE(journal.waitUntil([](auto& e) { return Has(e, "A 9"); }));
  std::vector<std::string> a;
  for (const auto& e : journal.entries())
    if (e.rfind("A ", 0) == 0) a.push_back(e);
  EXPECT_EQ(a, (std::vector<std::string>{"A 0", "A 1", "A 2", "A 3", "A 4", "A 5", "A 6", "A 7", "A 8", "A 9"}));
}

TEST(KeyedSerialExecutor, AThrowingTaskDoesNotStopItsKey) {
  Journal journal;
  KeyedSerialExecutor::Post(9, [] { throw std::runtime_error("refused"); });
  // An int is not a std::exception, so a handler for that type alone would let it escape; an
  // exception leaving a thread's function ends the process.
  KeyedSerialExecutor::Post(9, [] { throw 42; });
  // A default-constructed task has nothing to run, and it too must leave the key usable.
  KeyedSerialExecutor::Post(9, KeyedSerialExecutor::Task());
  // Tasks of one key run in order, so this entry can appear just after the three before it have
  // been dealt with.
  KeyedSerialExecutor::Post(9, [&] { journal.add("after"); });
  EXPECT_TRUE(journal.waitUntil([](auto& e) { return Has(e, "after"); }));
}

}  // namespace
}  // namespace deck_player
