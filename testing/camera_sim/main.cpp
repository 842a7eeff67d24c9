// camera_sim: a simulated camera on loopback (direct-socket form).
//   camera_sim --direct-port PORT --password PW --log FILE [--user NAME] [--device-id ID]
//              [--push-file FILE] [--frame-bytes N] [--frame-interval-ms MS]
// Port 0 picks a free port. The first line on stdout is "listening direct 127.0.0.1:PORT".
#include "direct_link.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

namespace {

int usage(const char *why)
{
    std::fprintf(stderr,
                 "camera_sim: %s\nusage: camera_sim --direct-port PORT --password PW --log FILE [--user NAME] "
                 "[--device-id ID] [--push-file FILE] [--frame-bytes N] [--frame-interval-ms MS]\n",
                 why);
    return 2;
}

bool parseNumber(const char *text, long low, long high, long &out)
{
    char *end = nullptr;
    long value = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || value < low || value > high)
        return false;
    out = value;
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    long port = 15203;
    std::string logPath, pushFile;
    bool havePassword = false;
    CameraAccount account;
    account.deviceId = "DSKT-00000001-SIMUL";
    MediaSource media;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (i + 1 >= argc)
            return usage(("missing value after " + arg).c_str());
        const char *value = argv[++i];
        long number = 0;
        if (arg == "--direct-port") {
            if (!parseNumber(value, 0, 65535, port))
                return usage("the port must be a number from 0 to 65535");
        } else if (arg == "--password") {
            account.password = value;
            havePassword = true;
        } else if (arg == "--log") {
            logPath = value;
        } else if (arg == "--user") {
            account.user = value;
        } else if (arg == "--device-id") {
            account.deviceId = value;
        } else if (arg == "--push-file") {
            pushFile = value;
        } else if (arg == "--frame-bytes") {
            if (!parseNumber(value, 4, 1 << 20, number))
                return usage("the frame size must be a number from 4 to 1048576");
            media.frameBytes = size_t(number);
        } else if (arg == "--frame-interval-ms") {
            if (!parseNumber(value, 1, 10000, number))
                return usage("the frame interval must be a number from 1 to 10000");
            media.frameIntervalMs = int(number);
        } else {
            return usage(("unknown option " + arg).c_str());
        }
    }
    if (!havePassword || logPath.empty())
        return usage("--password and --log are required");
    if (!pushFile.empty()) {
        std::ifstream in(pushFile, std::ios::binary);
        media.file.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (!in.good() && !in.eof())
            return usage("the push file cannot be read");
    }
    SimLog log;
    if (!log.open(logPath))
        return usage("the log file cannot be opened");

    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(uint16_t(port));
    if (bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(listener, 16) != 0) {
        std::fprintf(stderr, "camera_sim: cannot listen on 127.0.0.1:%ld: %s\n", port, std::strerror(errno));
        return 1;
    }
    socklen_t len = sizeof addr;
    getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &len);
    int bound = ntohs(addr.sin_port);
    log.write({{"event", "listening"}, {"port", bound}});
    std::printf("listening direct 127.0.0.1:%d\n", bound);
    std::fflush(stdout);

    int nextId = 1;
    for (;;) {
        int sock = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (sock < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        std::thread(serveDirectLink, sock, nextId++, std::cref(account), std::cref(media), std::ref(log)).detach();
    }
    return 0;
}
