/*
 * Checks the arithmetic of sequence numbers that run from 0 to 65534, with 65535 left out of the
 * cycle.
 */
#include <gtest/gtest.h>

#include "p2p/qv_cgt/cgt_seq.h"

using namespace cgt_seq;

TEST(CgtSeq, NextSkips65535) {
  EXPECT_EQ(65534, next(65533));
  EXPECT_EQ(0, next(65534));
  EXPECT_EQ(1, next(0));
}

TEST(CgtSeq, OlderAndDistanceAcrossTheWrap) {
  struct Case {
    uint16_t a, b;
    bool older;
  };
  // Order flips at a forward distance of 60000: from 0, 59999 still counts as newer and 60000 does
  // not.
  for (const Case& c :
       {Case{1, 2, true}, Case{2, 1, false}, Case{5, 5, false}, Case{65534, 0, true}, Case{0, 65534, false},
        Case{0, 59999, true}, Case{0, 60000, false}, Case{65000, 100, true}, Case{100, 65000, false}})
    EXPECT_EQ(c.older, older(c.a, c.b)) << c.a << " vs " << c.b;
  EXPECT_EQ(0, distance(7, 7));
  EXPECT_EQ(3, distance(7, 10));
  EXPECT_EQ(1, distance(65534, 0));  // 65535 is not counted
  EXPECT_EQ(3, distance(65533, 1));
}
