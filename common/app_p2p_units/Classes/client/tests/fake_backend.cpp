/*
 * Stands in for a peer-to-peer engine through a table of plain functions. These get no context
 * argument, so the scripted ones find their data through FakeBackend::current; only one
 * FakeBackend can serve at a time, and it must outlive any worker that may still call in. Forced
 * closes, writes, reads and the queue size follow the script under its mutex. Connecting through
 * the table fails with -1, so tests make a session with attach().
 */
#include "test_support.h"

#include <cstring>

FakeBackend *FakeBackend::current = nullptr;

namespace {

int32_t noneVoid() { return -1; }
int32_t noneDetect(p2p_net_info *, uint16_t) { return -1; }
int32_t noneDetectServer(p2p_net_info *, uint16_t, const char *) { return -1; }
int32_t noneQuery(const char *, char *, int32_t) { return -1; }
int32_t noneShare(char) { return -1; }
int32_t noneListen(const char *, uint32_t, uint16_t, char, const char *) { return -1; }
int32_t noneStatus(char *) { return -1; }
int32_t noneConnect(const char *, uint8_t, uint16_t, int64_t *) { return -1; }
int32_t noneConnectServer(const char *, uint8_t, uint16_t, const char *, int64_t *, const char *) { return -1; }
int32_t noneCheck(int64_t, p2p_session_info *) { return -1; }
// Leaves no trace in `closed`, which lists forced closes only.
int32_t closeSession(int64_t) { return 0; }

int32_t forceClose(int64_t session) {
  FakeBackend *f = FakeBackend::current;
  std::lock_guard<std::mutex> lock(f->mutex);
  // Recorded even when the scripted answer is a failure, so repeated attempts can be counted.
  f->closed.push_back(session);
  return f->closeAnswer;
}
int16_t mode(int64_t) { return 1; }

int32_t fakeWrite(int64_t, uint8_t channel, const void *data, int32_t length) {
  FakeBackend *f = FakeBackend::current;
  std::lock_guard<std::mutex> lock(f->mutex);
  if (f->writeAnswer == 0) return 0;
  // The mask keeps the index within the eight strings; channel 9 would land in entry 1.
  f->written[channel & 7].append(static_cast<const char *>(data), size_t(length));
  return length;
}

int32_t fakeRead(int64_t, uint8_t, void *buffer, int32_t *length, uint32_t) {
  FakeBackend *f = FakeBackend::current;
  std::lock_guard<std::mutex> lock(f->mutex);
  f->readCalls += 1;
  if (f->readable.empty() || f->readable.front().empty()) {
    if (!f->readable.empty()) f->readable.pop_front();
    *length = 0;
    return -3;
  }
  std::string &next = f->readable.front();
  // A short buffer takes part of an entry: with 30 bytes waiting and room for 10, the other 20
  // stay for the next read.
  size_t n = std::min(next.size(), size_t(*length));
  std::memcpy(buffer, next.data(), n);
  next.erase(0, n);
  if (next.empty()) f->readable.pop_front();
  *length = int32_t(n);
  return 0;
}

int32_t fakeCheckBuffer(int64_t, uint8_t, uint32_t *writeSize, uint32_t *readSize) {
  FakeBackend *f = FakeBackend::current;
  std::lock_guard<std::mutex> lock(f->mutex);
  *writeSize = f->queued;
  *readSize = 0;
  return 0;
}

}  // namespace

// Entries are matched by position, so their order must follow p2pIfaceVtable.
const p2pIfaceVtable FakeBackend::table = {
    1,
    []() -> int32_t { return 0; },
    noneVoid,
    noneVoid,
    noneDetect,
    noneDetectServer,
    noneQuery,
    noneShare,
    noneListen,
    noneVoid,
    noneStatus,
    noneConnect,
    noneConnectServer,
    noneVoid,
    noneCheck,
    closeSession,
    forceClose,
    fakeWrite,
    fakeRead,
    fakeCheckBuffer,
    mode,
    nullptr,
};
