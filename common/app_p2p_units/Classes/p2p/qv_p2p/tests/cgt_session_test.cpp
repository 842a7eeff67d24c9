// The transport attached to a real engine session record: its closes reach the session.
#include <gtest/gtest.h>

#include "p2p/qv_p2p/qv_cgt_session.h"
#include "p2p/qv_cgt/qv_cgt.h"
#include "p2p/qv_p2p/qv_engine.h"
#include "p2p/qv_p2p/qv_session.h"
#include "p2p/qv_cgt/cgt_seq.h"

TEST(CgtSession, ProtocolErrorClosesTheSessionAndFreeReleasesEverything) {
  qv_session* s = _se_alloc();
  ASSERT_NE(nullptr, s);
  s->id = 7;
  s->state = QV_ST_ACTIVE;
  s->status = 0;  // no link: the close notice and acknowledgements go nowhere
  qv_cgt* c = _cgt_attach(s);
  ASSERT_NE(nullptr, c);
  s->cgt = c;
  ASSERT_NE(nullptr, _cgt_session_info(c));
  _cgt_session_info(c)->peer_version = 20250315;

  const uint8_t data[] = {1, 2, 3};
  EXPECT_EQ(0, _cgt_write(c, 1, data, 4, 0));
  uint8_t bad[12 + 2] = {0, 0, 1, 0, 0, 0, 0, 11, 0, 0, 0, 1, 0, 'x'};  // length field off by one
  EXPECT_FALSE(_cgt_rcv_data(c, bad, sizeof bad));
  EXPECT_EQ(-20, s->status);
  EXPECT_EQ(QV_ST_CLOSING, s->state);
  EXPECT_FALSE(_cgt_active(c));
  uint8_t buf[4];
  int len = 4;
  EXPECT_EQ(-20, _cgt_read(c, 1, buf, &len, 0));

  _cgt_free(c);
  s->cgt = nullptr;
  _se_free(s);
}
