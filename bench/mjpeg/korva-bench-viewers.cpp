// korva-bench-viewers: N browsers watching one MJPEG stream, for bench/mjpeg.
//
// Opens N connections to http://127.0.0.1:PORT/PATH, reads the multipart
// stream of each (boundary from the reply head, parts by Content-Length), and
// once every viewer has had its first picture measures for SECONDS: pictures
// per viewer, the server's CPU time and resident memory (from /proc/PID), and
// how far apart in time the viewers receive the same picture. Prints one line
// of key=value figures. Plain epoll, one thread: the client must cost far
// less than the servers it measures.

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sstream>
#include <string>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// One viewer's connection and its multipart parser.
struct Viewer
{
    enum class State { Head, Boundary, PartHead, Body, Failed };
    int fd = -1;
    State state = State::Head;
    std::string pending; // bytes of a head not complete yet (bodies are skipped)
    std::string boundary;
    size_t bodyLeft = 0;
    bool chunked = false;
    size_t chunkLeft = 0;
    std::string chunkLine;
    long frames = 0;             // complete pictures, all time
    long framesAtStart = 0;      // at the start of the measured window
    std::vector<double> starts;  // arrival of each picture's first bytes, in the window
    std::string error;
};

std::string lower(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

// Value of header NAME (lower case) in an HTTP head, or "".
std::string headerValue(const std::string &head, const std::string &name)
{
    const std::string l = lower(head);
    size_t at = l.find("\r\n" + name + ":");
    if (at == std::string::npos)
        return {};
    at += name.size() + 3;
    const size_t end = head.find("\r\n", at);
    std::string value = head.substr(at, end - at);
    value.erase(0, value.find_first_not_of(" \t"));
    return value;
}

void fail(Viewer &v, std::string why)
{
    v.error = std::move(why);
    v.state = Viewer::State::Failed;
}

// Feeds bytes of the multipart body to the viewer's parser; `now` marks
// pictures that begin in this read. Part heads are collected in `pending`;
// pictures are only counted.
void feed(Viewer &v, const char *data, size_t size, double now, bool measuring)
{
    std::string carry; // what followed a part head in the same read
    while (size > 0 && v.state != Viewer::State::Failed) {
        if (v.state == Viewer::State::Body) {
            const size_t take = std::min(v.bodyLeft, size);
            v.bodyLeft -= take;
            data += take;
            size -= take;
            if (v.bodyLeft == 0) {
                ++v.frames;
                v.state = Viewer::State::Boundary;
            }
            continue;
        }
        v.pending.append(data, size);
        size = 0;
        if (v.pending.size() > 64 * 1024)
            return fail(v, "part head too long");
        if (v.state == Viewer::State::Boundary) {
            const size_t mark = v.pending.find("--" + v.boundary);
            if (mark == std::string::npos) {
                // Keep only what could be the start of a split boundary.
                const size_t keep = v.boundary.size() + 2;
                if (v.pending.size() > keep)
                    v.pending.erase(0, v.pending.size() - keep);
                return;
            }
            if (measuring)
                v.starts.push_back(now);
            v.pending.erase(0, mark);
            v.state = Viewer::State::PartHead;
        }
        const size_t end = v.pending.find("\r\n\r\n");
        if (end == std::string::npos)
            return;
        const std::string head = "\r\n" + v.pending.substr(0, end + 2);
        v.bodyLeft = std::strtoul(headerValue(head, "content-length").c_str(), nullptr, 10);
        if (v.bodyLeft == 0)
            return fail(v, "part without Content-Length");
        v.state = Viewer::State::Body;
        std::string rest = v.pending.substr(end + 4);
        v.pending.clear();
        carry.swap(rest);
        data = carry.data();
        size = carry.size();
    }
}

// Takes the chunk framing off a chunked reply body (Motion sends one).
bool dechunk(Viewer &v, const char *data, size_t size, std::string &out)
{
    while (size > 0) {
        if (v.chunkLeft > 0) {
            const size_t take = std::min(v.chunkLeft, size);
            out.append(data, take);
            v.chunkLeft -= take;
            data += take;
            size -= take;
        } else {
            // A size line, or the line end after a chunk's data.
            const char c = *data++;
            --size;
            if (c != '\n') {
                if (v.chunkLine.size() > 64)
                    return false;
                v.chunkLine += c;
                continue;
            }
            const bool afterData = v.chunkLine == "\r" || v.chunkLine.empty();
            if (!afterData) {
                v.chunkLeft = std::strtoul(v.chunkLine.c_str(), nullptr, 16);
                if (v.chunkLeft == 0)
                    return false; // the last chunk: the stream ended
            }
            v.chunkLine.clear();
        }
    }
    return true;
}

// Everything received on a viewer's connection: the reply head, then the
// multipart body (chunked or not).
void receive(Viewer &v, const char *data, size_t size, double now, bool measuring)
{
    std::string rest;
    if (v.state == Viewer::State::Head) {
        v.pending.append(data, size);
        const size_t end = v.pending.find("\r\n\r\n");
        if (end == std::string::npos) {
            if (v.pending.size() > 64 * 1024)
                fail(v, "reply head too long");
            return;
        }
        const std::string head = v.pending.substr(0, end + 2);
        if (head.compare(0, 9, "HTTP/1.1 ") != 0 || head.compare(9, 3, "200") != 0)
            return fail(v, "reply " + head.substr(0, head.find("\r\n")));
        const std::string type = headerValue(head, "content-type");
        const size_t b = lower(type).find("boundary=");
        if (b == std::string::npos)
            return fail(v, "no boundary");
        v.boundary = type.substr(b + 9);
        if (v.boundary.size() > 1 && v.boundary.front() == '"')
            v.boundary = v.boundary.substr(1, v.boundary.size() - 2);
        v.chunked = lower(headerValue(head, "transfer-encoding")) == "chunked";
        v.state = Viewer::State::Boundary;
        rest = v.pending.substr(end + 4);
        v.pending.clear();
        data = rest.data();
        size = rest.size();
    }
    if (!v.chunked)
        return feed(v, data, size, now, measuring);
    std::string body;
    if (!dechunk(v, data, size, body))
        fail(v, "bad or ended chunked body");
    feed(v, body.data(), body.size(), now, measuring);
}

struct ProcStat
{
    double cpuSeconds = -1;
    long rssKb = -1;
};

ProcStat readProc(long pid)
{
    ProcStat s;
    if (pid <= 0)
        return s;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t paren = text.rfind(')');
    if (paren != std::string::npos) {
        std::istringstream fields(text.substr(paren + 2));
        std::string field;
        unsigned long utime = 0, stime = 0;
        for (int i = 0; fields >> field; ++i) {
            if (i == 11)
                utime = std::stoul(field);
            if (i == 12) {
                stime = std::stoul(field);
                break;
            }
        }
        s.cpuSeconds = double(utime + stime) / double(sysconf(_SC_CLK_TCK));
    }
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            s.rssKb = std::atol(line.c_str() + 6);
    return s;
}

double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, size_t(p * double(values.size() - 1) + 0.5))];
}

int usage()
{
    std::fprintf(stderr, "usage: korva-bench-viewers PORT PATH VIEWERS SECONDS [SERVER_PID]\n");
    return 2;
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc < 5)
        return usage();
    const int port = std::atoi(argv[1]);
    const std::string path = argv[2];
    const int count = std::atoi(argv[3]);
    const double seconds = std::atof(argv[4]);
    const long pid = argc > 5 ? std::atol(argv[5]) : 0;
    if (port <= 0 || port > 65535 || count <= 0 || count > 20000 || seconds <= 0)
        return usage();

    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);

    const int epoll = epoll_create1(0);
    std::vector<Viewer> viewers(static_cast<size_t>(count));
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: korva-bench-viewers\r\n\r\n";
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (size_t i = 0; i < viewers.size(); ++i) {
        Viewer &v = viewers[i];
        v.fd = socket(AF_INET, SOCK_STREAM, 0);
        // Blocking connect and send: on loopback both finish at once.
        if (v.fd < 0 || connect(v.fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0
            || send(v.fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size())) {
            std::fprintf(stderr, "korva-bench-viewers: viewer %zu cannot connect: %s\n", i, std::strerror(errno));
            return 1;
        }
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = i;
        epoll_ctl(epoll, EPOLL_CTL_ADD, v.fd, &event);
    }

    const Clock::time_point begin = Clock::now();
    std::vector<char> buffer(1 << 20);
    std::vector<epoll_event> events(static_cast<size_t>(count));
    bool measuring = false;
    Clock::time_point windowStart;
    ProcStat atStart;
    long failed = 0;
    for (;;) {
        if (!measuring) {
            const bool allHavePicture = std::all_of(viewers.begin(), viewers.end(), [](const Viewer &v) {
                return v.frames > 0 || v.state == Viewer::State::Failed;
            });
            if (allHavePicture) {
                measuring = true;
                windowStart = Clock::now();
                atStart = readProc(pid);
                for (Viewer &v : viewers)
                    v.framesAtStart = v.frames;
            } else if (secondsSince(begin) > 30) {
                std::fprintf(stderr, "korva-bench-viewers: not every viewer had a picture within 30 s\n");
                return 1;
            }
        } else if (secondsSince(windowStart) >= seconds) {
            break;
        }
        const int ready = epoll_wait(epoll, events.data(), int(events.size()), 50);
        auto readFrom = [&](Viewer &v, size_t most) {
            if (v.fd < 0)
                return;
            const ssize_t got = recv(v.fd, buffer.data(), most, MSG_DONTWAIT);
            if (got > 0) {
                receive(v, buffer.data(), size_t(got), measuring ? secondsSince(windowStart) : 0, measuring);
            } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
                fail(v, got == 0 ? "closed by the server" : std::strerror(errno));
            }
            if (v.state == Viewer::State::Failed) {
                epoll_ctl(epoll, EPOLL_CTL_DEL, v.fd, nullptr);
                close(v.fd);
                v.fd = -1;
                if (failed++ < 5)
                    std::fprintf(stderr, "korva-bench-viewers: a viewer failed: %s\n", v.error.c_str());
            }
        };
        // A small read of every ready viewer first, each stamped on its own, so
        // that a picture's arrival is seen before any viewer's bulk is drained;
        // then the bulk.
        for (int e = 0; e < ready; ++e)
            readFrom(viewers[events[size_t(e)].data.u64], 512);
        for (int e = 0; e < ready; ++e)
            readFrom(viewers[events[size_t(e)].data.u64], buffer.size());
    }
    const double window = secondsSince(windowStart);
    const ProcStat atEnd = readProc(pid);

    std::vector<double> fps;
    std::vector<double> allStarts;
    long delivered = 0;
    for (const Viewer &v : viewers) {
        const long frames = v.frames - v.framesAtStart;
        delivered += frames;
        fps.push_back(double(frames) / window);
        allStarts.insert(allStarts.end(), v.starts.begin(), v.starts.end());
    }
    // Pictures come in bursts (one per poll of the DVR, 200 ms or more apart):
    // a gap of 50 ms or more starts a new burst. The spread of a burst is the
    // time from the first viewer's first bytes of that picture to the last's.
    std::sort(allStarts.begin(), allStarts.end());
    std::vector<double> spreads;
    size_t first = 0;
    for (size_t i = 1; i <= allStarts.size(); ++i) {
        if (i == allStarts.size() || allStarts[i] - allStarts[i - 1] >= 0.05) {
            // Only bursts that reached most viewers: the window cuts the first
            // and last ones.
            if (count > 1 && double(i - first) >= 0.9 * count)
                spreads.push_back((allStarts[i - 1] - allStarts[first]) * 1000);
            first = i;
        }
    }

    const double cpu = atStart.cpuSeconds >= 0 && atEnd.cpuSeconds >= 0 ? atEnd.cpuSeconds - atStart.cpuSeconds : -1;
    std::printf("viewers=%d seconds=%.1f delivered=%ld failed=%ld fps_min=%.2f fps_median=%.2f fps_max=%.2f "
                "cpu_s=%.2f cpu_per_1000=%.3f rss_kb=%ld spread_median_ms=%.1f spread_p95_ms=%.1f bursts=%zu\n",
                count, window, delivered, failed, percentile(fps, 0), percentile(fps, 0.5), percentile(fps, 1),
                cpu, delivered > 0 && cpu >= 0 ? cpu * 1000 / double(delivered) : -1, atEnd.rssKb,
                percentile(spreads, 0.5), percentile(spreads, 0.95), spreads.size());
    return failed > 0 ? 1 : 0;
}
