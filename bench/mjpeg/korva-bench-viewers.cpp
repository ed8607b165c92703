// korva-bench-viewers: browsers watching MJPEG streams, for bench/mjpeg.
//
// Opens N connections to http://127.0.0.1:PORT/PATH for every target, reads
// the multipart stream of each (boundary from the reply head, parts by
// Content-Length), and once every viewer has had its first picture measures
// for SECONDS: pictures per viewer, the server's CPU time, resident memory and
// threads (from /proc/PID), the pictures the simulated DVRs served meanwhile
// (their /__sim/stats), and how far apart in time the viewers of one target
// receive the same picture. Prints one line of key=value figures. Plain
// epoll, one thread: the client must cost far less than the servers it
// measures.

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
    size_t target = 0;           // index of its target
};

// PORT/PATH*N: N viewers of one stream.
struct Target
{
    int port = 0;
    std::string path;
    int count = 1;
};

bool parseTarget(const std::string &text, Target &t)
{
    const size_t slash = text.find('/');
    if (slash == std::string::npos || slash == 0)
        return false;
    t.port = std::atoi(text.substr(0, slash).c_str());
    std::string rest = text.substr(slash);
    const size_t star = rest.rfind('*');
    if (star != std::string::npos) {
        t.count = std::atoi(rest.substr(star + 1).c_str());
        rest.erase(star);
    }
    t.path = rest;
    return t.port > 0 && t.port <= 65535 && t.count > 0 && t.count <= 20000;
}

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
    long threads = -1;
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
        else if (line.rfind("Threads:", 0) == 0)
            s.threads = std::atol(line.c_str() + 8);
    return s;
}

// Requests a simulated DVR has served: "total" of its /__sim/stats, -1 when
// it does not answer.
long dvrServed(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::string request = "GET /__sim/stats HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    std::string reply;
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0
        && send(fd, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size())) {
        char chunk[4096];
        ssize_t got;
        while (reply.size() < (1 << 20) && (got = recv(fd, chunk, sizeof chunk, 0)) > 0)
            reply.append(chunk, size_t(got));
    }
    if (fd >= 0)
        close(fd);
    const size_t at = reply.find("\"total\":");
    return at == std::string::npos ? -1 : std::atol(reply.c_str() + at + 8);
}

long dvrsServed(const std::vector<int> &ports)
{
    long sum = 0;
    for (const int port : ports) {
        const long n = dvrServed(port);
        if (n < 0)
            return -1;
        sum += n;
    }
    return sum;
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
    std::fprintf(stderr, "usage: korva-bench-viewers [--pid SERVER_PID] [--dvr PORT]... SECONDS PORT/PATH[*VIEWERS]...\n");
    return 2;
}

} // namespace

int main(int argc, char *argv[])
{
    long pid = 0;
    std::vector<int> dvrPorts;
    int arg = 1;
    for (; arg + 1 < argc && argv[arg][0] == '-'; arg += 2) {
        if (std::strcmp(argv[arg], "--pid") == 0)
            pid = std::atol(argv[arg + 1]);
        else if (std::strcmp(argv[arg], "--dvr") == 0)
            dvrPorts.push_back(std::atoi(argv[arg + 1]));
        else
            return usage();
    }
    if (argc - arg < 2)
        return usage();
    const double seconds = std::atof(argv[arg++]);
    std::vector<Target> targets;
    int count = 0;
    for (; arg < argc; ++arg) {
        Target t;
        if (!parseTarget(argv[arg], t))
            return usage();
        targets.push_back(t);
        count += t.count;
    }
    if (seconds <= 0 || count > 20000)
        return usage();

    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);

    const int epoll = epoll_create1(0);
    std::vector<Viewer> viewers(static_cast<size_t>(count));
    for (size_t i = 0, t = 0, ofTarget = 0; i < viewers.size(); ++i, ++ofTarget) {
        if (ofTarget == size_t(targets[t].count)) {
            ++t;
            ofTarget = 0;
        }
        Viewer &v = viewers[i];
        v.target = t;
        const std::string request = "GET " + targets[t].path
            + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: korva-bench-viewers\r\n\r\n";
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(uint16_t(targets[t].port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        v.fd = socket(AF_INET, SOCK_STREAM, 0);
        // A hundred viewers per source address (127.1.x.y), as from many
        // browsers: a server may bound the connections of one address.
        sockaddr_in source{};
        source.sin_family = AF_INET;
        source.sin_addr.s_addr = htonl((127u << 24) | (1u << 16) | uint32_t(i / 100 + 1));
        if (v.fd >= 0)
            bind(v.fd, reinterpret_cast<sockaddr *>(&source), sizeof source);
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
    long servedAtStart = -1;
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
                servedAtStart = dvrsServed(dvrPorts);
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
    const long servedAtEnd = dvrsServed(dvrPorts);
    const long fetched = dvrPorts.empty() || servedAtStart < 0 || servedAtEnd < 0 ? -1 : servedAtEnd - servedAtStart;

    std::vector<double> fps;
    std::vector<std::vector<double>> targetStarts(targets.size());
    long delivered = 0;
    for (const Viewer &v : viewers) {
        const long frames = v.frames - v.framesAtStart;
        delivered += frames;
        fps.push_back(double(frames) / window);
        targetStarts[v.target].insert(targetStarts[v.target].end(), v.starts.begin(), v.starts.end());
    }
    // Pictures of one stream come in bursts (one per poll of the DVR, 200 ms
    // or more apart): a gap of 50 ms or more starts a new burst. The spread
    // of a burst is the time from the first viewer's first bytes of that
    // picture to the last's; only streams with several viewers have one.
    std::vector<double> spreads;
    for (size_t t = 0; t < targets.size(); ++t) {
        std::vector<double> &starts = targetStarts[t];
        const int viewersOfTarget = targets[t].count;
        std::sort(starts.begin(), starts.end());
        size_t first = 0;
        for (size_t i = 1; i <= starts.size(); ++i) {
            if (i == starts.size() || starts[i] - starts[i - 1] >= 0.05) {
                // Only bursts that reached most viewers: the window cuts the
                // first and last ones.
                if (viewersOfTarget > 1 && double(i - first) >= 0.9 * viewersOfTarget)
                    spreads.push_back((starts[i - 1] - starts[first]) * 1000);
                first = i;
            }
        }
    }

    const double cpu = atStart.cpuSeconds >= 0 && atEnd.cpuSeconds >= 0 ? atEnd.cpuSeconds - atStart.cpuSeconds : -1;
    std::printf("viewers=%d seconds=%.1f delivered=%ld fetched=%ld failed=%ld fps_min=%.2f fps_median=%.2f "
                "fps_max=%.2f cpu_s=%.2f cpu_per_1000=%.3f cpu_per_1000_fetched=%.3f rss_kb=%ld threads=%ld "
                "spread_median_ms=%.1f spread_p95_ms=%.1f bursts=%zu\n",
                count, window, delivered, fetched, failed, percentile(fps, 0), percentile(fps, 0.5),
                percentile(fps, 1), cpu, delivered > 0 && cpu >= 0 ? cpu * 1000 / double(delivered) : -1,
                fetched > 0 && cpu >= 0 ? cpu * 1000 / double(fetched) : -1, atEnd.rssKb, atEnd.threads,
                percentile(spreads, 0.5), percentile(spreads, 0.95), spreads.size());
    return failed > 0 ? 1 : 0;
}
