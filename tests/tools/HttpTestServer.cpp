/*
 * Serves files, folders, redirects and scripted faults over HTTP on the loopback address, so that
 * tests can watch how a client copes with a server's behavior. One acceptor thread hands each
 * connection to a worker thread, which reads requests, picks an answer and writes it until the
 * connection is to end. Settings, faults and most counters sit in one State under one mutex, held
 * while an answer is chosen but not while bytes move. Sockets do not block: every wait polls a
 * wake pipe as well, so stopping ends all threads promptly. Content and faults can be changed
 * while the server runs, and they outlast a stop and a new start.
 */
#include "tests/tools/HttpTestServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <deque>
#include <fstream>
#include <list>
#include <mutex>
#include <optional>
#include <thread>

namespace testtools {

namespace {

constexpr size_t kMaxHeaderBytes = 64 * 1024;
constexpr size_t kChunkBytes = 256 * 1024;
constexpr uint64_t kWrongLengthExtra = 1024;

// The cast to unsigned char matters: std::tolower is undefined for negative values, which a plain
// char can hold.
std::string Lower(std::string text)
{
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string Trim(const std::string& text)
{
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return "";
    const size_t last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

// Truncated to whole milliseconds, and negative once the time has passed; callers treat 0 and
// below as expired.
int64_t MillisecondsUntil(std::chrono::steady_clock::time_point until)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
}

std::string GuessContentType(const std::string& path)
{
    // Takes what follows the last dot of the whole path, so a dot in a folder name with none in
    // the file name gives no known extension and ends at the octet-stream default.
    const size_t dot = path.find_last_of('.');
    const std::string ext = dot == std::string::npos ? "" : Lower(path.substr(dot + 1));
    if (ext == "m3u8") return "application/vnd.apple.mpegurl";
    if (ext == "ts") return "video/mp2t";
    if (ext == "mp4" || ext == "m4s") return "video/mp4";
    if (ext == "aac") return "audio/aac";
    if (ext == "txt") return "text/plain";
    if (ext == "html") return "text/html";
    if (ext == "json") return "application/json";
    return "application/octet-stream";
}

const char* Reason(int status)
{
    switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 416: return "Range Not Satisfiable";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    // The client goes by the number, so a code not listed here still makes a well-formed status
    // line.
    default: return "Status";
    }
}

// The whole text must be decimal digits: a sign, a blank, trailing characters ("12a") or a value
// beyond 64 bits all fail. On failure `value` may already have been changed, so callers must not
// use it.
bool ParseUnsigned(const std::string& text, uint64_t& value)
{
    if (text.empty()) return false;
    const char* end = text.data() + text.size();
    const auto result = std::from_chars(text.data(), end, value);
    return result.ec == std::errc() && result.ptr == end;
}

// Decodes %XX escapes; false on a malformed escape or a NUL.
bool PercentDecode(const std::string& text, std::string& decoded)
{
    decoded.clear();
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            decoded += text[i];
            continue;
        }
        // An escape needs two characters after the percent sign: for "%41" at index 0 the last
        // index read is 2, which is inside the text; "%4" stops here.
        if (i + 2 >= text.size()) return false;
        unsigned value = 0;
        const auto result = std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16);
        if (result.ec != std::errc() || result.ptr != text.data() + i + 3 || value == 0) return false;
        decoded += static_cast<char>(value);
        i += 2;
    }
    return true;
}

// A parsed request head. Header names are stored in lower case, so Header() must be asked with a
// lower-case name; it returns null when the header was not sent, and its pointer lives as long as
// the request.
struct Request {
    std::string method;
    std::string path;  // without the query
    int minor_version = 1;
    std::map<std::string, std::string> headers;

    const std::string* Header(const std::string& name) const
    {
        const auto it = headers.find(name);
        return it == headers.end() ? nullptr : &it->second;
    }
};

// Splits a head, given without its closing blank line, into method, path and headers. Returns
// false for anything malformed, which Serve answers with 400. `request` may be partly filled by
// then.
bool ParseRequest(const std::string& head, Request& request)
{
    size_t line_end = head.find("\r\n");
    const std::string line = head.substr(0, line_end);
    // The first and last space bound the target. With a single space both searches find the same
    // one, meaning that the version is absent, and the line is refused.
    const size_t sp1 = line.find(' ');
    const size_t sp2 = line.rfind(' ');
    if (sp1 == std::string::npos || sp2 == sp1) return false;
    request.method = line.substr(0, sp1);
    std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    const std::string version = line.substr(sp2 + 1);
    if (version == "HTTP/1.1")
        request.minor_version = 1;
    else if (version == "HTTP/1.0")
        request.minor_version = 0;
    else
        return false;
    if (request.method.empty() || target.empty()) return false;
    // Absolute form, as sent to a proxy.
    if (target.rfind("http://", 0) == 0) {
        const size_t slash = target.find('/', 7);
        target = slash == std::string::npos ? "/" : target.substr(slash);
    }
    if (target[0] != '/') return false;
    // The query is dropped, so "/a.ts?x=1" and "/a.ts" share files, faults, redirects and
    // counters. Escapes stay as sent; only folder lookups decode them.
    request.path = target.substr(0, target.find('?'));

    while (line_end != std::string::npos) {
        const size_t start = line_end + 2;
        line_end = head.find("\r\n", start);
        const size_t header_size = line_end == std::string::npos ? std::string::npos : line_end - start;
        const std::string header = head.substr(start, header_size);
        if (header.empty()) continue;
        const size_t colon = header.find(':');
        // A line starting with a blank would continue the previous header; that old folded form is
        // refused, as is a line without a name or colon.
        if (colon == 0 || colon == std::string::npos || header[0] == ' ' || header[0] == '\t') return false;
        const std::string name = Lower(header.substr(0, colon));
        const std::string value = Trim(header.substr(colon + 1));
        auto [it, inserted] = request.headers.emplace(name, value);
        // Repeated headers are joined in the order sent, so two "Accept" lines with "a" and "b"
        // read as "a, b".
        if (!inserted) it->second += ", " + value;
    }
    return true;
}

// Where a body comes from.
struct Body {
    // Shared ownership keeps the bytes alive while they are being sent, even if the file is
    // replaced under the same path meanwhile.
    std::shared_ptr<const std::vector<uint8_t>> memory;
    std::filesystem::path file;  // used when memory is null
    uint64_t size = 0;
};

struct Range {
    uint64_t first = 0;
    uint64_t length = 0;
};

// One range of a body of `size` bytes; nullopt when it cannot be satisfied
// or is not a single byte range.
std::optional<Range> ParseRange(const std::string& value, uint64_t size)
{
    // Examples for a body of 1000 bytes: "bytes=0-99" gives first 0, length 100; "bytes=900-2000"
    // is clipped to last 999, so length 100; "bytes=-300" gives first 700, length 300;
    // "bytes=1000-" starts past the end and fails.
    const std::string prefix = "bytes=";
    if (value.rfind(prefix, 0) != 0) return std::nullopt;
    const std::string spec = Trim(value.substr(prefix.size()));
    const size_t dash = spec.find('-');
    if (dash == std::string::npos || spec.find(',') != std::string::npos) return std::nullopt;
    const std::string first_text = Trim(spec.substr(0, dash));
    const std::string last_text = Trim(spec.substr(dash + 1));
    uint64_t first = 0;
    uint64_t last = 0;
    if (first_text.empty()) {  // the last n bytes
        uint64_t n = 0;
        if (!ParseUnsigned(last_text, n) || n == 0 || size == 0) return std::nullopt;
        // Asking for more than there is gives the whole body, and keeps the subtraction below from
        // wrapping around.
        n = std::min(n, size);
        return Range{size - n, n};
    }
    // Since first is below size here, size is at least 1, so size - 1 further down cannot wrap.
    if (!ParseUnsigned(first_text, first) || first >= size) return std::nullopt;
    if (last_text.empty()) return Range{first, size - first};
    if (!ParseUnsigned(last_text, last) || last < first) return std::nullopt;
    last = std::min(last, size - 1);
    return Range{first, last - first + 1};
}

struct PathStats {
    int requests = 0;
    std::map<std::string, std::string> last_headers;
};

// `done` is shared by the list entry and the thread itself, which sets it as its last act; the
// acceptor joins only workers that have set it, so it is not held up by a busy connection.
struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
};

}  // namespace

// Everything the threads share. `lifecycle` serializes Start and Stop, while `mutex` guards the
// settings and counters that are not atomic. Stop joins the threads while holding `lifecycle`, so
// code running on them must not take that lock.
struct HttpTestServer::State {
    // Lifecycle (Start/Stop).
    std::mutex lifecycle;
    bool running = false;
    int listen_fd = -1;
    int wake_read = -1;
    int wake_write = -1;
    // Atomic because the threads check it between steps without taking a lock.
    std::atomic<bool> stopping{false};
    // Atomic so that Port() and Url() need not wait for a Start or Stop in progress.
    std::atomic<uint16_t> port{0};
    std::thread acceptor;
    std::list<Worker> workers;  // the acceptor's until it is joined

    // Configuration and observation.
    mutable std::mutex mutex;
    struct MemoryFile {
        std::shared_ptr<const std::vector<uint8_t>> bytes;
        std::string content_type;
    };
    std::map<std::string, MemoryFile> files;
    // Pairs of normalized prefix and folder: a prefix starts with a slash and does not end with
    // one, or is empty for the root.
    std::vector<std::pair<std::string, std::filesystem::path>> directories;
    // Path to the Location value and the status to answer with.
    std::map<std::string, std::pair<std::string, int>> redirects;
    // One queue per path, used in the order the faults were added; an emptied queue may stay in
    // the map, so lookups must test for that too.
    std::map<std::string, std::deque<HttpFault>> faults;
    int request_delay_ms = 0;
    std::atomic<unsigned> delays_released{0};  // ReleaseDelays calls
    std::map<std::string, PathStats> stats;
    int total_requests = 0;
    int connections = 0;
    std::atomic<int64_t> bytes_sent{0};  // may dip below 0 for a moment after ResetCounters

    void AcceptLoop();
    void Serve(int fd);
    bool HandleRequest(int fd, const Request& request);
    HttpFault TakeFault(const std::string& path);
    bool Resolve(const std::string& path, Body& body, std::string& content_type) const;

    // Blocking helpers that give up once the server stops.
    bool WaitFor(int fd, short events);
    bool ReadMore(int fd, std::string& buffer);
    bool SendAll(int fd, const void* data, size_t size, bool body = false);
    bool SendBody(int fd, const Body& body, uint64_t first, uint64_t length);
    // The body at `rate` bytes a second; false when the client or the server stops first.
    bool SendSlowly(int fd, const Body& body, uint64_t first, uint64_t length, int rate);
    // Bytes until the client stops reading.
    void SendEndless(int fd);
    bool Sleep(int ms);
    void Close(int fd);
    void SendRefusal(int fd, int status);  // for a request that cannot be parsed
};

// Waits without a time limit until `fd` is ready or the server stops. Errors and hang-ups on `fd`
// count as ready too, since the caller's next recv or send then reports them.
bool HttpTestServer::State::WaitFor(int fd, short events)
{
    for (;;) {
        if (stopping.load()) return false;
        pollfd fds[2] = {{fd, events, 0}, {wake_read, POLLIN, 0}};
        const int ready = poll(fds, 2, -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // The pipe is looked at first, so stopping wins over a socket that is ready at the same
        // moment.
        if (fds[1].revents != 0) return false;
        if (fds[0].revents != 0) return true;
    }
}

// Appends whatever one successful recv brings, at most 16 KiB. False means that the client closed
// its side, the socket failed or the server is stopping; the caller ends the connection in each
// case.
bool HttpTestServer::State::ReadMore(int fd, std::string& buffer)
{
    char chunk[16 * 1024];
    for (;;) {
        const ssize_t n = recv(fd, chunk, sizeof(chunk), 0);
        if (n > 0) {
            buffer.append(chunk, static_cast<size_t>(n));
            return true;
        }
        if (n == 0) return false;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
        if (!WaitFor(fd, POLLIN)) return false;
    }
}

// Body bytes are counted before they are written, so that a client never
// sees more than the count says.
bool HttpTestServer::State::SendAll(int fd, const void* data, size_t size, bool body)
{
    const char* bytes = static_cast<const char*>(data);
    while (size > 0) {
        if (stopping.load()) return false;
        // Example: with 1000 bytes left and send taking 400, the count goes up by 1000, then down
        // by 600, a net 400. A failed send returns -1, which is taken as 0, so the whole 1000 is
        // taken back.
        if (body) bytes_sent += static_cast<int64_t>(size);
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise
        // SIGPIPE could end the whole test process.
        const ssize_t n = send(fd, bytes, size, MSG_NOSIGNAL);
        if (body) bytes_sent -= static_cast<int64_t>(size) - std::max<ssize_t>(n, 0);
        if (n > 0) {
            bytes += n;
            size -= static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
        if (!WaitFor(fd, POLLOUT)) return false;
    }
    return true;
}

bool HttpTestServer::State::SendBody(int fd, const Body& body, uint64_t first, uint64_t length)
{
    // Must come before the memory access: a body without bytes may have neither memory nor a file
    // behind it.
    if (length == 0) return true;
    if (body.memory) {
        return SendAll(fd, body.memory->data() + first, static_cast<size_t>(length), true);
    }
    std::ifstream in(body.file, std::ios::binary);
    if (!in.seekg(static_cast<std::streamoff>(first))) return false;
    std::vector<char> chunk(kChunkBytes);
    while (length > 0) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(length, chunk.size()));
        // The length is already announced, so a short file cannot be made good; ending the
        // connection is the only way left to show it.
        if (!in.read(chunk.data(), static_cast<std::streamsize>(want))) return false;  // the file shrank
        if (!SendAll(fd, chunk.data(), want, true)) return false;
        length -= want;
    }
    return true;
}

bool HttpTestServer::State::SendSlowly(int fd, const Body& body, uint64_t first, uint64_t length, int rate)
{
    // A byte at a time when slow, else ten pieces a second.
    const uint64_t piece = std::max<uint64_t>(1, static_cast<uint64_t>(std::max(rate, 1)) / 10);
    const int pause = static_cast<int>(1000 * piece / static_cast<uint64_t>(std::max(rate, 1)));
    std::vector<char> chunk(piece);
    std::ifstream in;
    if (!body.memory) {
        in.open(body.file, std::ios::binary);
        if (!in.seekg(static_cast<std::streamoff>(first))) return false;
    }
    for (uint64_t sent = 0; sent < length;) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(length - sent, piece));
        if (body.memory) {
            std::memcpy(chunk.data(), body.memory->data() + first + sent, want);
        } else if (!in.read(chunk.data(), static_cast<std::streamsize>(want))) {
            return false;
        }
        // The pause follows the last piece too, so the connection takes its next request only
        // after it.
        if (!SendAll(fd, chunk.data(), want, true) || !Sleep(pause)) return false;
        sent += want;
    }
    return true;
}

void HttpTestServer::State::SendEndless(int fd)
{
    std::vector<char> chunk(kChunkBytes);
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i % 188 == 0 ? 0x47 : i * 7);
    // Ends only when SendAll fails. A client that stops reading but keeps the connection open
    // leaves this worker waiting in SendAll until the client closes or the server stops.
    while (SendAll(fd, chunk.data(), chunk.size(), true)) {
    }
}

// Returns true when the time is over or ReleaseDelays was called, and false when the server is
// stopping, so callers carry on only after true.
bool HttpTestServer::State::Sleep(int ms)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // Remembering the count at the start means that only releases made during this sleep end it;
    // earlier ones have no effect.
    const unsigned released = delays_released.load();
    for (;;) {
        if (stopping.load()) return false;
        const int64_t left = MillisecondsUntil(until);
        if (left <= 0 || delays_released.load() != released) return true;
        pollfd wake = {wake_read, POLLIN, 0};
        // A release does not write to the pipe, so the wait is cut into slices of at most 20 ms to
        // notice it soon. The added millisecond makes up for the truncation in `left`.
        const int ready = poll(&wake, 1, static_cast<int>(std::min<int64_t>(left + 1, 20)));
        if (ready > 0) return false;
        if (ready < 0 && errno != EINTR) return false;
    }
}

// Sends our end of the stream, then reads what the client still sends for
// a while: closing with unread input would reset the connection, and the
// client could lose the answer before reading it.
void HttpTestServer::State::Close(int fd)
{
    // The client sees the end of the answer here, before the draining starts. For an answer whose
    // body is cut short, this is what tells it that no more will come.
    shutdown(fd, SHUT_WR);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    char chunk[16 * 1024];
    // The 2 seconds and the 4 MiB bound how long a client that goes on sending can hold the
    // worker.
    for (size_t drained = 0; drained < 4 * 1024 * 1024 && !stopping.load();) {
        const int64_t left = MillisecondsUntil(until);
        if (left <= 0) break;
        pollfd fds[2] = {{fd, POLLIN, 0}, {wake_read, POLLIN, 0}};
        const int ready = poll(fds, 2, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0 || fds[1].revents != 0) break;
        const ssize_t n = recv(fd, chunk, sizeof(chunk), 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n <= 0) break;
        drained += static_cast<size_t>(n);
    }
    close(fd);
}

void HttpTestServer::State::AcceptLoop()
{
    while (WaitFor(listen_fd, POLLIN)) {
        // Finished workers are joined on each new connection, so their threads do not pile up
        // during a long test; those left over are joined by Stop.
        for (auto it = workers.begin(); it != workers.end();) {
            if (it->done->load()) {
                it->thread.join();
                it = workers.erase(it);
            } else {
                ++it;
            }
        }
        const int fd = accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            // With errors such as running out of descriptors, the connection stays pending and
            // poll reports it again at once; the short sleep keeps this loop from spinning. The
            // errors listed are passing ones and are simply retried.
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED) Sleep(10);
            continue;
        }
        const int one = 1;
        // Header and body go out in separate sends, and slow bodies in tiny ones; without this
        // option the kernel could hold small pieces back to merge them.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        {
            std::lock_guard<std::mutex> lock(mutex);
            ++connections;
        }
        // The worker owns `fd` from here on: Close runs after Serve however Serve ends, and is the
        // one place that closes it.
        auto done = std::make_shared<std::atomic<bool>>(false);
        workers.push_back(Worker{std::thread([this, fd, done] {
                                     Serve(fd);
                                     Close(fd);
                                     done->store(true);
                                 }),
                                 done});
    }
}

// Refused requests do not reach HandleRequest, so they use up no fault and appear in no request
// counter.
void HttpTestServer::State::SendRefusal(int fd, int status)
{
    const std::string answer = "HTTP/1.1 " + std::to_string(status) + " " + Reason(status) +
                               "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    SendAll(fd, answer.data(), answer.size());
}

// Runs one connection: collects a head, answers it, and repeats while HandleRequest returns true.
// Bytes beyond a head stay in `buffer`, so requests sent back to back without waiting are answered
// in order.
void HttpTestServer::State::Serve(int fd)
{
    std::string buffer;
    for (;;) {
        size_t head_end;
        while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
            if (buffer.size() > kMaxHeaderBytes) {
                SendRefusal(fd, 431);
                return;
            }
            if (!ReadMore(fd, buffer)) return;
        }
        // The check inside the loop sees only heads that are still incomplete. A single read can
        // bring both the excess and the closing blank line, so the finished head is measured
        // again.
        if (head_end > kMaxHeaderBytes) {
            SendRefusal(fd, 431);
            return;
        }
        Request request;
        const bool parsed = ParseRequest(buffer.substr(0, head_end), request);
        buffer.erase(0, head_end + 4);
        if (!parsed) {
            SendRefusal(fd, 400);
            return;
        }
        if (!HandleRequest(fd, request)) return;
    }
}

// Takes the next fault for a path, from its own queue first and from the kEveryPath queue only
// when that has none. The caller must hold `mutex`.
HttpFault HttpTestServer::State::TakeFault(const std::string& path)
{
    auto it = faults.find(path);
    if (it == faults.end() || it->second.empty()) it = faults.find(kEveryPath);
    if (it == faults.end() || it->second.empty()) return HttpFault{};
    // Copied before the count changes, as pop_front destroys the queued entry. A count of 2 gives
    // the fault twice: the first call leaves 1, the second reaches 0 and removes it. A kAlways
    // entry stays in front, so faults queued behind it wait until ClearFaults.
    HttpFault fault = it->second.front();
    HttpFault& queued = it->second.front();
    if (queued.count != HttpFault::kAlways && --queued.count <= 0) it->second.pop_front();
    return fault;
}

// Finds the body for a path: an exact match among the memory files wins, then the folder with the
// longest matching prefix. The caller must hold `mutex`. Only size and location are set for a disk
// file; its content is read when sent.
bool HttpTestServer::State::Resolve(const std::string& path, Body& body, std::string& content_type) const
{
    const auto file = files.find(path);
    if (file != files.end()) {
        body.memory = file->second.bytes;
        body.size = file->second.bytes->size();
        content_type = file->second.content_type;
        return true;
    }
    const std::pair<std::string, std::filesystem::path>* best = nullptr;
    for (const auto& entry : directories) {
        const std::string& prefix = entry.first;
        // The slash after the prefix must be there: "/media" matches "/media/a.ts" but not
        // "/media2/a.ts". Among equal prefixes the one added first is kept, since a later one must
        // be strictly longer.
        if (path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0 && path[prefix.size()] == '/' &&
            (best == nullptr || prefix.size() > best->first.size()))
            best = &entry;
    }
    if (best == nullptr) return false;
    std::string relative;
    // Decoding comes before the split, so an escaped slash or dot meets the same checks as a plain
    // one.
    if (!PercentDecode(path.substr(best->first.size() + 1), relative)) return false;
    std::filesystem::path file_path = best->second;
    size_t start = 0;
    for (;;) {
        const size_t slash = relative.find('/', start);
        const std::string part = relative.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        // Empty parts are refused as well, so a doubled or trailing slash leads to 404.
        if (part.empty() || part == "." || part == "..") return false;
        file_path /= part;
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    std::error_code error;
    if (!std::filesystem::is_regular_file(file_path, error)) return false;
    const uintmax_t size = std::filesystem::file_size(file_path, error);
    if (error) return false;
    body.file = file_path;
    body.size = size;
    content_type = GuessContentType(path);
    return true;
}

// Answers one request and returns whether the connection may carry another. First it records the
// request and takes a snapshot of the settings under the lock, then waits out the delays, then
// picks status and body, and at last sends them, bent by the fault if there is one.
bool HttpTestServer::State::HandleRequest(int fd, const Request& request)
{
    HttpFault fault;
    int request_delay = 0;
    std::optional<std::pair<std::string, int>> redirect;
    Body body;
    std::string content_type;
    bool found = false;
    {
        // Counting and taking the fault happen in one locked step, so parallel requests each take
        // their own turn of a fault. The lock ends before any waiting or sending; otherwise one
        // slow client would block all others and the test's own calls.
        std::lock_guard<std::mutex> lock(mutex);
        PathStats& path_stats = stats[request.path];
        ++path_stats.requests;
        path_stats.last_headers = request.headers;
        ++total_requests;
        fault = TakeFault(request.path);
        request_delay = request_delay_ms;
        const auto it = redirects.find(request.path);
        if (it != redirects.end())
            redirect = it->second;
        else
            found = Resolve(request.path, body, content_type);
    }
    const int delay = request_delay + std::max(0, fault.delay_ms);
    if (delay > 0 && !Sleep(delay)) return false;
    // Comes after the delay, so a Drop can also act as a server that hangs for a while and then
    // closes without a word.
    if (fault.action == HttpFault::Action::Drop) return false;

    const std::string* connection = request.Header("connection");
    const std::string connection_value = connection ? Lower(*connection) : "";
    // HTTP/1.1 connections stay open unless the client says "close"; HTTP/1.0 ones close unless it
    // says "keep-alive".
    bool keep_alive = request.minor_version == 1 ? connection_value.find("close") == std::string::npos
                                                 : connection_value.find("keep-alive") != std::string::npos;
    const bool head = request.method == "HEAD";
    int status = 200;
    std::string extra_headers;
    uint64_t first = 0;
    uint64_t length = 0;

    const std::string* content_length = request.Header("content-length");
    // The order of these branches is the order of precedence: an unsupported request beats the
    // fault's answer, a fault's answer beats a redirect, and a redirect beats a file at the same
    // path.
    if ((request.method != "GET" && !head) || request.Header("transfer-encoding") ||
        (content_length && *content_length != "0")) {
        // Only bodiless GET and HEAD are served; a request body would have
        // to be read, so the connection ends here.
        status = 501;
        keep_alive = false;
    } else if (fault.action == HttpFault::Action::Status) {
        status = fault.status;
    } else if (fault.action == HttpFault::Action::Endless) {
        const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: video/mp2t\r\nConnection: close\r\n\r\n";
        if (!SendAll(fd, head.data(), head.size())) return false;
        // `head` names the answer text in this scope, so the method is compared again.
        if (request.method != "HEAD") SendEndless(fd);
        return false;
    } else if (fault.action == HttpFault::Action::Body) {
        // Stands in for whatever the path would give, even if nothing is there, and ignores a
        // Range header. Without bytes the answer is an empty 200.
        body = Body{fault.body, {}, fault.body ? fault.body->size() : 0};
        length = body.size;
        extra_headers = "Content-Type: " + fault.content_type + "\r\n";
    } else if (redirect) {
        status = redirect->second;
        extra_headers = "Location: " + redirect->first + "\r\n";
    } else if (!found) {
        status = 404;
    } else {
        content_type = content_type.empty() ? GuessContentType(request.path) : content_type;
        extra_headers = "Content-Type: " + content_type + "\r\nAccept-Ranges: bytes\r\n";
        length = body.size;
        if (const std::string* range_value = request.Header("range")) {
            const std::optional<Range> range = ParseRange(*range_value, body.size);
            if (range) {
                status = 206;
                first = range->first;
                length = range->length;
                extra_headers += "Content-Range: bytes " + std::to_string(first) + "-" +
                                 std::to_string(first + length - 1) + "/" + std::to_string(body.size) + "\r\n";
            } else {
                status = 416;
                length = 0;
                extra_headers = "Content-Range: bytes */" + std::to_string(body.size) + "\r\n";
            }
        }
    }
    // Covers 404, 416, 501, redirects and Status faults alike; a 404 carries the 14 bytes of "404
    // Not Found\n". Headers gathered so far, such as Location, are kept. A Status fault of 200
    // skips this and sends an empty body.
    if (status != 200 && status != 206) {
        // A short text body of our own.
        auto text = std::make_shared<std::vector<uint8_t>>();
        const std::string message = std::to_string(status) + " " + Reason(status) + "\n";
        text->assign(message.begin(), message.end());
        body = Body{text, {}, text->size()};
        first = 0;
        length = text->size();
        extra_headers += "Content-Type: text/plain\r\n";
    }

    // What is announced and what is sent are kept apart: for 1000 bytes, DropMidBody announces
    // 1000 and sends 500, WrongLength announces 2024 and sends 1000. HEAD announces the full
    // length and sends none.
    uint64_t announced = length;
    uint64_t to_send = head ? 0 : length;
    const bool cut = fault.action == HttpFault::Action::DropMidBody || fault.action == HttpFault::Action::WrongLength;
    if (fault.action == HttpFault::Action::DropMidBody) to_send /= 2;
    if (fault.action == HttpFault::Action::WrongLength) announced += kWrongLengthExtra;
    // The client would wait for the rest on an open connection, so it must end after a cut body.
    // The header below leaves out "Connection: close" in this case, so the client learns of it
    // only when the bytes stop.
    if (cut) keep_alive = false;

    std::string answer = "HTTP/1.1 " + std::to_string(status) + " " + Reason(status) + "\r\n" + extra_headers +
                         "Content-Length: " + std::to_string(announced) + "\r\n";
    if (!keep_alive && !cut) answer += "Connection: close\r\n";
    answer += "\r\n";
    if (!SendAll(fd, answer.data(), answer.size())) return false;
    // Only the body is slowed; the header above went out at full speed.
    if (fault.action == HttpFault::Action::Trickle) return SendSlowly(fd, body, first, to_send, fault.rate) && keep_alive;
    if (!SendBody(fd, body, first, to_send)) return false;
    return keep_alive;
}

HttpTestServer::HttpTestServer() : m_state(std::make_unique<State>()) {}

HttpTestServer::~HttpTestServer()
{
    // Destroying a std::thread that has not been joined ends the process, so the threads must be
    // gone before the state is.
    Stop();
}

// Port 0 lets the system choose a free port. False when the server already runs or a socket step
// fails; a failed start leaves nothing open.
bool HttpTestServer::Start(uint16_t port)
{
    State& s = *m_state;
    std::lock_guard<std::mutex> lock(s.lifecycle);
    if (s.running) return false;
    const int listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listen_fd < 0) return false;
    const int one = 1;
    // Lets a fixed port be bound again soon after a stop, while old connections still linger in
    // the system.
    setsockopt(listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t address_size = sizeof(address);
    int wake[2] = {-1, -1};
    // getsockname reads back the port really bound. The pipe is made last, so on failure only the
    // listening socket has to be closed.
    if (bind(listen_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(listen_fd, 128) != 0 ||
        getsockname(listen_fd, reinterpret_cast<sockaddr*>(&address), &address_size) != 0 ||
        pipe2(wake, O_CLOEXEC) != 0) {
        close(listen_fd);
        return false;
    }
    s.listen_fd = listen_fd;
    s.wake_read = wake[0];
    s.wake_write = wake[1];
    s.port = ntohs(address.sin_port);
    // Everything the threads read must be set before the acceptor starts, and `stopping` must be
    // cleared after an earlier Stop or the new thread would end at once.
    s.stopping = false;
    s.running = true;
    s.acceptor = std::thread([&s] { s.AcceptLoop(); });
    return true;
}

void HttpTestServer::Stop()
{
    State& s = *m_state;
    std::lock_guard<std::mutex> lock(s.lifecycle);
    if (!s.running) return;
    s.stopping = true;
    // The pipe stays readable from now on, which wakes every poll.
    const char byte = 0;
    while (write(s.wake_write, &byte, 1) < 0 && errno == EINTR) {
    }
    // The acceptor goes first because it alone adds to `workers`; once it is joined, the list can
    // be walked here. The descriptors are closed only after every thread is joined, as the threads
    // still poll them until then.
    s.acceptor.join();
    for (Worker& worker : s.workers) worker.thread.join();
    s.workers.clear();
    close(s.listen_fd);
    close(s.wake_read);
    close(s.wake_write);
    s.listen_fd = s.wake_read = s.wake_write = -1;
    s.running = false;
}

uint16_t HttpTestServer::Port() const
{
    // 0 before the first successful Start; after Stop it keeps the last port.
    return m_state->port.load();
}

std::string HttpTestServer::Url(const std::string& path) const
{
    // The path is appended as it is, so it must begin with a slash and already carry any escapes
    // it needs.
    return "http://127.0.0.1:" + std::to_string(Port()) + path;
}

void HttpTestServer::AddFile(const std::string& path, std::vector<uint8_t> bytes, const std::string& content_type)
{
    // Built before the lock is taken, to keep the locked part short. Adding a path again replaces
    // its content for later requests, while answers under way finish with the old bytes.
    auto shared = std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->files[path] = State::MemoryFile{std::move(shared), content_type};
}

void HttpTestServer::AddText(const std::string& path, const std::string& text, const std::string& content_type)
{
    AddFile(path, std::vector<uint8_t>(text.begin(), text.end()), content_type);
}

bool HttpTestServer::AddDirectory(const std::string& url_prefix, const std::filesystem::path& dir)
{
    std::error_code error;
    if (!std::filesystem::is_directory(dir, error)) return false;
    // "media/" becomes "/media", and "/" becomes the empty prefix, which matches every path.
    std::string prefix = url_prefix;
    while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
    if (!prefix.empty() && prefix[0] != '/') prefix.insert(prefix.begin(), '/');
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->directories.emplace_back(prefix, dir);
    return true;
}

void HttpTestServer::AddRedirect(const std::string& path, const std::string& target, int status)
{
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->redirects[path] = {target, status};
}

void HttpTestServer::AddFault(const std::string& path, const HttpFault& fault)
{
    // A count of 0 or below kAlways would mean a fault with no turns to give, so it is dropped
    // without notice.
    if (fault.count == 0 || fault.count < HttpFault::kAlways) return;
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->faults[path].push_back(fault);
}

void HttpTestServer::ClearFaults()
{
    // Requests that have already taken a fault hold a copy and still carry it out.
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->faults.clear();
}

void HttpTestServer::SetRequestDelay(int ms)
{
    std::lock_guard<std::mutex> lock(m_state->mutex);
    // Read once per request and added to the fault's own delay; requests already waiting keep the
    // old value.
    m_state->request_delay_ms = std::max(0, ms);
}

void HttpTestServer::ReleaseDelays()
{
    // Ends the sleeps in progress, including the current pause of a slow body; a request that
    // comes later waits its full delay.
    ++m_state->delays_released;
}

int HttpTestServer::RequestCount(const std::string& path) const
{
    // Counted as soon as the head is parsed, before delays and faults, so dropped and failed
    // requests are included.
    std::lock_guard<std::mutex> lock(m_state->mutex);
    const auto it = m_state->stats.find(path);
    return it == m_state->stats.end() ? 0 : it->second.requests;
}

int HttpTestServer::TotalRequests() const
{
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return m_state->total_requests;
}

std::map<std::string, std::string> HttpTestServer::LastRequestHeaders(const std::string& path) const
{
    std::lock_guard<std::mutex> lock(m_state->mutex);
    const auto it = m_state->stats.find(path);
    return it == m_state->stats.end() ? std::map<std::string, std::string>{} : it->second.last_headers;
}

uint64_t HttpTestServer::BytesSent() const
{
    // Covers body bytes handed to the socket, error texts among them, but no headers. A count
    // below 0 reads as 0.
    return static_cast<uint64_t>(std::max<int64_t>(0, m_state->bytes_sent.load()));
}

int HttpTestServer::ConnectionsAccepted() const
{
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return m_state->connections;
}

void HttpTestServer::ResetCounters()
{
    // Files, redirects, faults and delays stay as they are.
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->stats.clear();
    m_state->total_requests = 0;
    m_state->connections = 0;
    m_state->bytes_sent = 0;
}

}  // namespace testtools
