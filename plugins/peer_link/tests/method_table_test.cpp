// The dispatch key and the table behind "peer_link_channel".
#include "method_table.h"

#include <gtest/gtest.h>

#include <string>

namespace peer_link {
namespace {

// The hash starts at 3481 and, for each byte, multiplies by 33 and then XORs the byte in. For "a"
// that is 114873 ^ 97 = 114904. Only the longer name can pin the order of the bytes.
TEST(MethodTable, HashRunsFromTheLastByteToTheFirst) {
  EXPECT_EQ(methodHash("client_create"), 0xB916C19Bu);
  EXPECT_EQ(methodHash(""), 3481u);
  EXPECT_EQ(methodHash("a"), (3481u * 33u) ^ 'a');
  // A byte above 0x7F counts as a negative number widened to 32 bits.
  EXPECT_EQ(methodHash("\xC3"), (3481u * 33u) ^ 0xFFFFFFC3u);
}

TEST(MethodTable, EveryMethodIsFoundByItsHashWithItsRun) {
  const struct {
    const char* name;
    // The qualifier is needed: in a test body a plain Run finds gtest's member function Test::Run.
    // Before `::` the lookup ignores functions, so the rows below can write Run::now.
    peer_link::Run run;
    const char* tag;
  } methods[] = {
      {"client_create", Run::beforeHandle, nullptr},
      {"client_destroy", Run::beforeHandle, nullptr},
      {"getPlatformVersion", Run::beforeHandle, nullptr},
      {"client_connect", Run::task, "client_connect_task-"},
      {"client_connect_break", Run::now, nullptr},
      {"client_disconnect", Run::now, nullptr},
      {"client_login", Run::task, "client_login_task-"},
      {"client_setvuid", Run::now, nullptr},
      {"client_change_id", Run::now, nullptr},
      {"client_check_buffer", Run::now, nullptr},
      {"client_check_mode", Run::now, nullptr},
      {"client_write", Run::now, nullptr},
      {"client_dev_info", Run::now, nullptr},
      {"client_write_cig", Run::task, "client_write_cig_task-"},
      {"client_write_cig_nvr", Run::task, "client_write_cig_nvr_task-"},
      {"client_send_binary_file", Run::task, "client_send_binary_file_task-"},
  };
  for (const auto& m : methods) {
    SCOPED_TRACE(m.name);
    const MethodSpec* spec = findMethod(methodHash(m.name));
    ASSERT_NE(spec, nullptr);
    // Comparing the name as well catches two methods whose hashes collide, which a non-null result
    // alone would hide.
    EXPECT_STREQ(spec->name, m.name);
    EXPECT_EQ(spec->run, m.run);
    // Only the rows that run as a task have a tag, so spec->task is followed for those alone.
    if (m.tag) {
      EXPECT_STREQ(spec->task->tagPrefix, m.tag);
    }
  }
  // Swapped letters or a different case make an unknown method, which is answered with null.
  EXPECT_EQ(findMethod(methodHash("client_write_cgi")), nullptr);
  EXPECT_EQ(findMethod(methodHash("Client_create")), nullptr);
}

TEST(MethodTable, ShapesTestLengthFirstAndIntegerKindsStrictly) {
  // The handle is a 64-bit integer and the channel a 32-bit one; neither width stands in for the
  // other, as the refused int64_t{0} below shows.
  const toolkit::EncodableList good{int64_t{1}, int32_t{0}};
  const ArgShape& checkBuffer = findMethod(methodHash("client_check_buffer"))->shape;
  EXPECT_TRUE(checkBuffer.fits(good));
  EXPECT_FALSE(checkBuffer.fits({int64_t{1}}));
  EXPECT_FALSE(checkBuffer.fits({int64_t{1}, int64_t{0}}));
  EXPECT_FALSE(checkBuffer.fits({int64_t{1}, "0"}));

  const ArgShape& connect = findMethod(methodHash("client_connect"))->shape;
  // The fourth element must be present but may be of another type, whereas a null address in the
  // third place is refused.
  EXPECT_TRUE(connect.fits({int64_t{1}, true, "127.0.0.1:1", "not a type"}));
  EXPECT_FALSE(connect.fits({int64_t{1}, true, "127.0.0.1:1"}));
  EXPECT_FALSE(connect.fits({int64_t{1}, true, toolkit::EncodableValue(), int32_t{126}}));
}

}  // namespace
}  // namespace peer_link
