// Replays of recording files on a data channel: what a camera streams when the station asks for a
// memory-card recording (channel 4) or a time-line segment (channels 2 and 3).
#include "camera_service.h"
#include "media_stream.h"

#include <cstdint>
#include <fstream>
#include <iterator>

namespace {

uint32_t get32(const std::string &s, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | uint8_t(s[at + size_t(i)]);
  return v;
}

// The file's records, each with a 32-byte head: a stored 8-byte time is dropped and the record
// keeps its times in milliseconds (time flag 0xFE), as a camera sends them. Reading stops at the
// first record that does not parse.
std::vector<std::string> fileRecords(const std::string &path, bool &ok) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ok = bool(in) || in.eof();
  std::vector<std::string> records;
  size_t at = 0;
  while (at + 32 <= bytes.size() && get32(bytes, at) == 0xA815AA55u) {
    bool stored = uint8_t(bytes[at + 22]) == 0xFD;
    size_t head = stored ? 40 : 32;
    uint32_t len = get32(bytes, at + 16);
    if (at + head + len > bytes.size()) break;
    std::string record = bytes.substr(at, 32) + bytes.substr(at + head, len);
    if (stored) record[22] = char(0xFE);
    records.push_back(std::move(record));
    at += head + len;
  }
  ok = ok && !records.empty();
  return records;
}

std::string marker(uint8_t type, uint32_t timestamp, int key) {
  std::string h = recordHeader(type, 0, 0, 0, 0, true);
  for (int i = 0; i < 4; ++i) h[8 + size_t(i)] = char((timestamp >> (8 * i)) & 0xFF);
  h[30] = char(key & 0xFF);
  h[31] = char((key >> 8) & 0xFF);
  return h;
}

}  // namespace

void MediaStreamer::replay(ReplayOrder order) {
  stop(replay_);
  if (!order.timeline) order.channel = direct() ? 2 : 4;
  replay_.run = true;
  replay_.thread = std::thread(&MediaStreamer::replayLoop, this, std::move(order));
}

void MediaStreamer::stopReplay() { stop(replay_); }

void MediaStreamer::replayLoop(ReplayOrder order) {
  const std::string what = order.timeline ? "timeline" : "card";
  bool readOk = false;
  std::vector<std::string> records = fileRecords(order.file, readOk);
  if (!readOk) {
    log_({{"event", what + "_error"}, {"device", deviceId_}, {"file", order.file}});
    replay_.run = false;
    return;
  }
  std::vector<std::string> stream;
  size_t early = std::min(records.size(), size_t(order.early));
  stream.insert(stream.end(), records.end() - long(early), records.end());
  if (order.start) stream.push_back(marker(99, get32(records.front(), 8), order.timeline ? order.key : 0));
  stream.insert(stream.end(), records.begin(), records.end());
  if (order.end) stream.push_back(marker(100, get32(records.back(), 8), 0));

  // The whole replay holds the channel: live audio on channel 2 pauses meanwhile.
  std::lock_guard<std::mutex> channelLock(channelMutex_[order.channel]);
  log_({{"event", what + "_start"},
        {"device", deviceId_},
        {"channel", order.channel},
        {"key", order.key},
        {"records", stream.size()}});
  long long sent = 0;
  size_t count = 0;
  bool cut = false, failed = false;
  for (const std::string &record : stream) {
    if (!replay_.run) {
      failed = true;
      break;
    }
    if (order.cut >= 0 && sent + (long long)record.size() > order.cut) {
      std::string part = record.substr(0, size_t(order.cut - sent));
      if (!part.empty() && out_.send(uint8_t(order.channel), part)) sent += (long long)part.size();
      cut = true;
      break;
    }
    if (!out_.send(uint8_t(order.channel), record)) {
      failed = true;
      break;
    }
    sent += (long long)record.size();
    ++count;
  }
  log_({{"event", what + "_end"},
        {"device", deviceId_},
        {"channel", order.channel},
        {"records", count},
        {"bytes", sent},
        {"cut", cut},
        {"failed", failed}});
  if (cut) out_.drop();
  replay_.run = false;
}
