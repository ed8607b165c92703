// Opens COUNT keep-alive connections to 127.0.0.1:PORT, makes one request on
// each and reads its reply, prints "ready <count>" and then holds them idle
// until it is terminated. For bench/http/run's memory figure.
// Usage: korva-bench-idle PORT COUNT   (COUNT at most 5000)

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// This caps COUNT; the descriptor limit below aims at COUNT + 64.
constexpr int MaxConnections = 5000;

// Reads one reply: headers, then "Content-Length" bytes of body.
bool readReply(int fd)
{
    // The reply is complete once the head is followed by Content-Length body bytes, e.g. a head
    // ending at offset 100 with length 43 needs 100 + 4 + 43 = 147 bytes; without that header,
    // length stays 0 and the head alone suffices. A close or error gives false.
    std::string data;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            return false;
        data.append(buf, size_t(n));
        const size_t headEnd = data.find("\r\n\r\n");
        if (headEnd == std::string::npos)
            continue;
        size_t length = 0;
        // The match is case-sensitive with one space, and it counts only before the head's end, so
        // a body holding that text is ignored; 16 is the length of "Content-Length: ".
        const size_t at = data.find("Content-Length: ");
        if (at != std::string::npos && at < headEnd)
            length = std::strtoul(data.c_str() + at + 16, nullptr, 10);
        if (data.size() >= headEnd + 4 + length)
            return true;
    }
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: korva-bench-idle PORT COUNT\n");
        return 2;
    }
    const int port = std::atoi(argv[1]);
    const int count = std::atoi(argv[2]);
    // atoi yields 0 for non-numbers, which this range check rejects.
    if (port <= 0 || port > 65535 || count <= 0 || count > MaxConnections) {
        std::fprintf(stderr, "korva-bench-idle: bad port or count (1..%d)\n", MaxConnections);
        return 2;
    }

    rlimit limit{};
    // The soft limit rises to count + 64, leaving spare descriptors; the hard limit caps it unless
    // unlimited. A failing setrlimit is ignored, and socket() then fails with a message below.
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < rlim_t(count + 64)) {
        limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? rlim_t(count + 64)
                                                        : std::min<rlim_t>(limit.rlim_max, rlim_t(count + 64));
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }

    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

    // No Connection header is sent, so HTTP/1.1 keep-alive applies and the server holds the
    // connection open.
    const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    std::vector<int> sockets;
    sockets.reserve(size_t(count));
    for (int i = 0; i < count; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
            std::fprintf(stderr, "korva-bench-idle: connection %d: %s\n", i, std::strerror(errno));
            return 1;
        }
        // A short send counts as failure; nothing is retried.
        if (::send(fd, request.data(), request.size(), 0) != ssize_t(request.size()) || !readReply(fd)) {
            std::fprintf(stderr, "korva-bench-idle: no reply on connection %d\n", i);
            return 1;
        }
        // The descriptors are kept and never closed, so every connection stays open until the
        // process is terminated.
        sockets.push_back(fd);
    }
    std::printf("ready %d\n", count);
    std::fflush(stdout);
    // pause() returns only after a handled signal, so the loop just waits again.
    for (;;)
        ::pause();
}
