// Backends this build cannot reach answer like the unlinked library: every call fails with -1
// and the API version is 0: the version-2 table (a library this platform does not link).
#include "p2p/p2p_api.h"

// Reports 0 here, while the version field of the table itself still says 2.
static int32_t api_version_none(void) { return 0; }
static int32_t fail_void(void) { return -1; }
static int32_t fail_detect(p2p_net_info *, uint16_t) { return -1; }
static int32_t fail_detect_server(p2p_net_info *, uint16_t, const char *) { return -1; }
static int32_t fail_query(const char *, char *, int32_t) { return -1; }
static int32_t fail_share(char) { return -1; }
static int32_t fail_listen(const char *, uint32_t, uint16_t, char, const char *) { return -1; }
static int32_t fail_login_status(char *) { return -1; }
static int32_t fail_connect(const char *, uint8_t, uint16_t, int64_t *) { return -1; }
static int32_t fail_connect_server(const char *, uint8_t, uint16_t, const char *, int64_t *, const char *) {
  return -1;
}
static int32_t fail_check(int64_t, p2p_session_info *) { return -1; }
static int32_t fail_session(int64_t) { return -1; }
static int32_t fail_write(int64_t, uint8_t, const void *, int32_t) { return -1; }
static int32_t fail_read(int64_t, uint8_t, void *, int32_t *length, uint32_t) {
  // Zeroes the count so that a caller looking at the length alone sees no data.
  if (length != nullptr) *length = 0;
  return -1;
}
// Leaves both sizes unwritten, so they mean nothing after a failure.
static int32_t fail_check_buffer(int64_t, uint8_t, uint32_t *, uint32_t *) { return -1; }
// This -1 lies outside the modes 0 to 3; V1 answers 0 for a session it cannot check, so callers
// must allow for both.
static int16_t fail_mode(int64_t) { return -1; }

// The entries are positional and must follow the field order of p2pIfaceVtable. Slots with the
// same signature share a stub: fail_void serves Initialize, DeInitialize, Listen_Break and
// Connect_Break, and fail_session serves both closes.
#define UNAVAILABLE_TABLE(v, async)                                                                                  \
  {                                                                                                                  \
    v, api_version_none, fail_void, fail_void, fail_detect, fail_detect_server, fail_query, fail_share, fail_listen, \
        fail_void, fail_login_status, fail_connect, fail_connect_server, fail_void, fail_check, fail_session,        \
        fail_session, fail_write, fail_read, fail_check_buffer, fail_mode, async                                     \
  }

// External linkage comes from the extern declaration in the header; a const object at this scope
// would otherwise be local to the file.
const p2pIfaceVtable p2pIfaceVtable_V2 = UNAVAILABLE_TABLE(2, nullptr);
