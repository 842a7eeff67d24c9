// Reply texts to maps, the status reply, UTF-8 and GBK.
#include "zsdk/camera_device/camera_device.h"
#include "zsdk/camera_device/commands/status_result.h"
#include "zsdk/peer_link/peer_link_api.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace {

using Pairs = std::vector<std::pair<QString, QString>>;

// The last field is empty, so getMap() has to parse the text itself; the default number is 0x6001.
CommandResult reply(const QByteArray &text, int number = 24577) {
  return CommandResult{true, number, text, std::nullopt};
}

// A pair counts only once a semicolon closes it, so "a=1;b=2" gives just a. The first of repeated
// keys wins, a leading "var " is dropped, and a second "=" ends an unquoted value: "p=x=y;" gives
// x. Spaces are trimmed outside quotes and kept inside them.
TEST(Replies, TextToMap) {
  const struct {
    QByteArray text;
    Pairs pairs;
  } cases[] = {
      {"result=0;result=1;", {{"result", "0"}}},
      {"a=1;b=2", {{"a", "1"}}},
      {";a=1;", {{"a", "1"}}},
      {"a=1;;b=2;", {{"a", "1"}, {"b", "2"}}},
      {"var result=0;\r\nvar current_users=1;\r\n", {{"result", "0"}, {"current_users", "1"}}},
      {"name=\" two  words \";", {{"name", " two  words "}}},
      {"p=x=y;", {{"p", "x"}}},
      {"noequals;k=v;", {{"k", "v"}}},
      {"AiCfg=\"{\"a\":\"b\"}\";", {{"AiCfg", "{\"a\":\"b\"}"}}},
      {"AiCfg=\"no end;", {{"AiCfg", "no end"}}},
      {" key = value ;", {{"key", "value"}}},
      {"", {}},
  };
  for (const auto &c : cases) {
    const OrderedTextMap map = reply(c.text).getMap();
    EXPECT_EQ(map.pairs(), c.pairs) << c.text.toStdString();
  }
  EXPECT_TRUE(CommandResult{}.getMap().isEmpty()) << "a timed-out wait has no data";
}

// A reply of many pairs, repeats among them: the same map as pair by pair, the first value of each
// key in the order the keys first came; copies share the pairs until one changes.
TEST(Replies, ALargeReplyKeepsOrderAndTheFirstOfRepeats) {
  QByteArray text;
  Pairs want;
  // The last 10000 rounds repeat k0 to k9999 with other values: k0 comes with 0 and again with
  // 20000, and only the 0 may stay.
  for (int i = 0; i < 30000; ++i) {
    const QByteArray key = "k" + QByteArray::number(i % 20000);
    text += key + "=" + QByteArray::number(i) + ";";
    if (i < 20000) want.emplace_back(QString::fromLatin1(key), QString::number(i));
  }
  const OrderedTextMap map = CommandResult::parse(text);
  EXPECT_TRUE(map.pairs() == want);
  EXPECT_EQ(map.value("k19999"), "19999");
  EXPECT_FALSE(map.contains("k20000"));
  OrderedTextMap copy = map;
  EXPECT_TRUE(copy.insert("extra", "1"));
  EXPECT_FALSE(copy.insert("k0", "again"));
  EXPECT_EQ(copy.size(), map.size() + 1);
  EXPECT_FALSE(map.contains("extra"));
  // A reply parsed before is not parsed again.
  const CommandResult parsed{true, 24785, QByteArray("a=1;"), CommandResult::parse("b=2;")};
  // Text and map differ on purpose: b=2 can only come from the ready map.
  EXPECT_EQ(parsed.getMap().pairs(), (Pairs{{"b", "2"}}));
}

TEST(Replies, Utf8TestAndGbkFallback) {
  EXPECT_FALSE(UTF8Check::isUtf8Format(QByteArray()));
  EXPECT_TRUE(UTF8Check::isUtf8Format("plain"));
  EXPECT_TRUE(UTF8Check::isUtf8Format("\xC0\x80")) << "overlong forms are not checked";
  EXPECT_TRUE(UTF8Check::isUtf8Format("\xE4\xBD\xA0"));
  EXPECT_FALSE(UTF8Check::isUtf8Format("\xE4\xBD")) << "cut sequence";
  EXPECT_FALSE(UTF8Check::isUtf8Format("\x80"));
  // "你好" in GBK is not UTF-8 and decodes through GBK.
  const QByteArray gbk("alias=\xC4\xE3\xBA\xC3;");
  // 0xC4 opens a two-byte sequence, but 0xE3 after it is not a continuation byte.
  EXPECT_FALSE(UTF8Check::isUtf8Format(gbk));
  EXPECT_EQ(reply(gbk).getMap().value("alias"), QString::fromUtf8("你好"));
  // 0xC4 0xE3 is one character; the single 0xFF after it becomes the replacement character and the
  // text before it is kept.
  EXPECT_EQ(CommandResult::getString2("\xC4\xE3\xFF"), QString::fromUtf8("你") + QChar::ReplacementCharacter);
}

TEST(Replies, StatusReply) {
  StatusResult timedOut = StatusResult::form(CommandResult{});
  EXPECT_FALSE(timedOut.ok);
  EXPECT_FALSE(timedOut.result);

  // The first result wins. binocular_num announces two zooms, but "x" is no number and is left
  // out, so the list holds just 1.
  StatusResult s =
      StatusResult::form(reply("result=0;result=-1;deviceid=D;sys_ver=48.1;support_binocular=1;"
                               "binocular_num=2;binocular_zoom0=1;binocular_zoom1=x;extra=7;"));
  EXPECT_TRUE(s.ok);
  EXPECT_EQ(s.result, "0");
  EXPECT_EQ(s.sys_ver, "48.1");
  EXPECT_EQ(s.binocularZoom, QList<int>{1});
  EXPECT_EQ(s.map.value("extra"), "7") << "every pair stays in the whole map";
  EXPECT_FALSE(s.current_users);

  StatusResult none = StatusResult::form(reply("support_binocular=0;binocular_num=3;binocular_zoom0=5;"));
  EXPECT_TRUE(none.binocularZoom.isEmpty());
  // This count does not fit in 32 bits; the one zoom present must still be read.
  StatusResult huge = StatusResult::form(reply("support_binocular=1;binocular_num=99999999999;binocular_zoom0=5;"));
  EXPECT_EQ(huge.binocularZoom, QList<int>{5});
  // An empty reply did arrive and is ok, unlike the timed-out one at the top.
  EXPECT_TRUE(StatusResult::form(reply("")).ok);
}

TEST(Replies, LoginVerdicts) {
  // Three users against a limit of 2 give maxUser; "x" cannot be compared, so the login stands.
  // realdeviceid is compared with AB1234567CD only for a virtual id, which is why OTHER-1 fails
  // once and passes once.
  const struct {
    QByteArray text;
    bool virtualId;
    CameraConnectState verdict;
  } cases[] = {
      {"result=0;current_users=1;max_support_users=4;", false, CameraConnectState::connected},
      {"result=0;", false, CameraConnectState::connected},
      {"result=-1;", false, CameraConnectState::password},
      {"result=-2;", false, CameraConnectState::password},
      {"result=-3;", false, CameraConnectState::password},
      {"result=-4;", false, CameraConnectState::illegal},
      {"result=-7;", false, CameraConnectState::password},
      {"result=0;current_users=3;max_support_users=2;", false, CameraConnectState::maxUser},
      {"result=0;current_users=x;max_support_users=2;", false, CameraConnectState::connected},
      {"result=0;realdeviceid=OTHER-1;", true, CameraConnectState::password},
      {"result=0;realdeviceid=AB1234567CD;", true, CameraConnectState::connected},
      {"result=0;realdeviceid=OTHER-1;", false, CameraConnectState::connected},
  };
  for (const auto &c : cases)
    EXPECT_EQ(CameraDevice::judgeLogin(StatusResult::form(reply(c.text)), c.virtualId, "AB1234567CD"), c.verdict)
        << c.text.toStdString();
  // A wait without a reply must not be taken for a wrong password, whether the status is absent or
  // merely not ok.
  EXPECT_EQ(CameraDevice::judgeLogin(std::nullopt, false, "X"), CameraConnectState::timeout);
  EXPECT_EQ(CameraDevice::judgeLogin(StatusResult::form(CommandResult{}), false, "X"), CameraConnectState::timeout);
}

// 24577 is accepted with any text, while 24785 needs one that looks like a login reply: in these
// cases the user counts come both or not at all, and a text that starts with cmd= or is not UTF-8
// is refused.
TEST(Replies, LoginReplyPredicate) {
  EXPECT_TRUE(StatusCommand::acceptsLoginReply(24577, "anything"));
  EXPECT_TRUE(StatusCommand::acceptsLoginReply(24785, "result=0;"));
  EXPECT_TRUE(StatusCommand::acceptsLoginReply(24785, "result=0;current_users=1;max_support_users=4;"));
  EXPECT_FALSE(StatusCommand::acceptsLoginReply(24785, "result=0;current_users=1;"));
  EXPECT_FALSE(StatusCommand::acceptsLoginReply(24785, "cmd=2131;command=1;result=0;"));
  EXPECT_FALSE(StatusCommand::acceptsLoginReply(24785, "result=\xC4\xE3;"));
  EXPECT_FALSE(StatusCommand::acceptsLoginReply(24595, "result=0;"));
}

TEST(Replies, DirectSocketHeaderIsTakenOff) {
  QByteArray text("result=0;");
  // The header is 22 bytes: the number 0x6001 with its low byte first, then the text length, here
  // 9. The whole frame is thus 31 bytes long.
  QByteArray framed(22, '\0');
  framed[0] = char(0x01);
  framed[1] = char(0x60);
  framed[2] = char(text.size());
  framed += text;
  EXPECT_EQ(PeerLinkApi::replyText(0x6001, framed), text);
  EXPECT_EQ(PeerLinkApi::replyText(0x6013, framed), framed) << "another number: not a header";
  EXPECT_EQ(PeerLinkApi::replyText(0x6001, text), text);
  // One byte more makes 32, while the header announces 22 + 9 = 31, so nothing is cut off.
  QByteArray longer = framed + "x";
  EXPECT_EQ(PeerLinkApi::replyText(0x6001, longer), longer) << "length does not match";
}

TEST(Replies, ClockRequest) {
  // The offset goes out with its sign turned: 7200 becomes tz=-7200 and -18000 becomes tz=18000.
  EXPECT_EQ(CameraCommand::dateTimeRequest(7200, 1767225600, "ntp.example.org"),
            "set_datetime.cgi?tz=-7200&ntp_enable=1&ntp_svr=ntp.example.org&now=1767225600&");
  EXPECT_EQ(CameraCommand::dateTimeRequest(-18000, 5, "h"), "set_datetime.cgi?tz=18000&ntp_enable=1&ntp_svr=h&now=5&");
  // Unescaped, the & and = in the host would add a parameter b to the request.
  EXPECT_TRUE(CameraCommand::dateTimeRequest(0, 5, "a&b=c").contains("ntp_svr=a%26b%3Dc&"));
}

}  // namespace
