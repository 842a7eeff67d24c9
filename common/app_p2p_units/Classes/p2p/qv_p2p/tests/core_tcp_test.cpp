// The session core's TCP paths on the simulated clock: the stream of a TCP link as it is read, cut
// anywhere, with its answers written by the driver on a socket pair that stands for the connection.
#include <fcntl.h>

#include "p2p/qv_p2p/qv_p2p_parts.h"
#include "p2p/qv_p2p/tests/core_fixture.h"

using namespace qvcore;

namespace {

class CoreTcp : public SessionCore {
protected:
    // A started session whose TCP socket is one end of a socket pair; the test holds the other.
    void withStream() {
        open(4, {"127.0.0.2"});
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair_), 0);
        fcntl(pair_[1], F_SETFL, O_NONBLOCK);
        s->tcp_fd = pair_[0];
    }
    void TearDown() override {
        if (s && s->tcp_fd >= 0) close(s->tcp_fd.exchange(-1));
        if (pair_[1] >= 0) close(pair_[1]);
        SessionCore::TearDown();
    }
    // Bytes read from the stream, handled as the driver does: the outbox written, then the reports.
    void feed(std::initializer_list<uint8_t> bytes) {
        Bytes v(bytes);
        out = qv_core_out{};
        qv_core_tcp_data(s, pair_[0], v.data(), int(v.size()), now, out);
        all.insert(all.end(), out.sends.begin(), out.sends.end());
        qv_core_flush(s, out, qv_now_ms());
    }
    // The FF FF answers that arrived at the far end since the last look.
    int answersArrived() {
        uint8_t buf[64];
        int n = 0;
        for (ssize_t r; (r = recv(pair_[1], buf, sizeof buf, 0)) > 0;)
            for (ssize_t i = 0; i + 1 < r; i += 2) n += buf[i] == 0xFF && buf[i + 1] == 0xFF;
        return n;
    }
    static int lines(const std::string& part) {
        std::lock_guard lock(seen().mu);
        int n = 0;
        for (const auto& l : seen().lines) n += l.find(part) != std::string::npos;
        return n;
    }
    int pair_[2] = {-1, -1};
};

// The 4-byte login answer, then records of a 16-bit length (0 a probe, answered FF FF, that brings
// the link up as kind 6; 0xFFFF an answer; 1..1199 a transport packet), however the reads cut them.
TEST_F(CoreTcp, StreamIsReadByLength) {
    withStream();
    // The login answer in two reads is one answer of value 0x01020304.
    feed({0x04, 0x03});
    EXPECT_EQ(lines("recv login result"), 0);
    feed({0x02, 0x01});
    EXPECT_EQ(lines("recv login result len=4 ver_relay=16909060"), 1);
    EXPECT_TRUE(logged("---tcp login succ----"));
    EXPECT_TRUE(s->tcp_logged_in);
    EXPECT_EQ(s->es.r_ver, 16909060u);

    // A probe, a 10-byte packet and the first byte of a further length in one read; the length
    // completes in the next.
    feed({0x00, 0x00, 10, 0x00, 0, 0, 9, 0, 1, 2, 3, 4, 5, 6, 0x00});
    EXPECT_EQ(s->status, QV_LINK_TCP);
    EXPECT_TRUE(s->link_up);
    EXPECT_TRUE(logged("msg=succeed,svr tcp relay connected"));
    EXPECT_TRUE(s->es.tcp_reader.len_have == 1 && !s->es.tcp_reader.in_body) << "the waiting length byte is kept";
    // The answer is an action on this stream, written once the input is handled.
    int answers = 0;
    for (const auto& x : all)
        answers += x.via == QV_VIA_TCP && x.fd == pair_[0] && x.stream_answer && x.bytes == Bytes{0xFF, 0xFF};
    EXPECT_EQ(answers, 1);
    EXPECT_EQ(answersArrived(), 1);
    // Probes of the link itself (00 00) may be in the stream too.
    feed({0x00});  // completes a length of 0: answered again, the link stays up
    EXPECT_TRUE(s->link_up);
    EXPECT_EQ(answersArrived(), 1);
    feed({0xFF, 0xFF});  // an answer to the app's own probe: nothing to answer
    EXPECT_EQ(answersArrived(), 0);
    EXPECT_EQ(s->state, QV_ST_ACTIVE);
}

// A linked stream ends on a length of 1200 or more (error 2), or when the answer to its probe
// cannot be written (error 1): the socket is dropped and the lost TCP link closes the session with
// -12.
TEST_F(CoreTcp, StreamEndsOnABadLengthOrAnAnswerThatCannotBeWritten) {
    struct Case {
        Bytes bytes;
        bool farEndClosed;
        const char* line;
    };
    for (const Case& c : {Case{{0xB0, 0x04}, false, "_err=2"}, Case{{0x00, 0x00}, true, "_err=1"}}) {
        SCOPED_TRACE(c.line);
        TearDown();
        SetUp();
        s = nullptr;
        pair_[0] = pair_[1] = -1;
        withStream();
        feed({0x04, 0x03, 0x02, 0x01, 0x00, 0x00});
        ASSERT_TRUE(s->link_up);
        ASSERT_EQ(s->status, QV_LINK_TCP);
        const int fd = pair_[0];
        if (c.farEndClosed) {
            close(pair_[1]);
            pair_[1] = -1;
        }
        out = qv_core_out{};
        qv_core_tcp_data(s, fd, c.bytes.data(), int(c.bytes.size()), now, out);
        qv_core_flush(s, out, qv_now_ms());
        EXPECT_EQ(s->tcp_fd, -1);
        EXPECT_EQ(lines(c.line), 1);
        EXPECT_TRUE(logged("tcp disconnect"));
        EXPECT_EQ(s->state, QV_ST_CLOSING);
        EXPECT_EQ(s->status, QV_ERR_CLOSED_BY_PEER);
    }
}

}  // namespace
