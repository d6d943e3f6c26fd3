// The loopback test server, over real sockets: libcurl as the client (as the
// player engine uses it), a raw socket where libcurl would tidy the request.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/tools/HttpTestServer.h"
#include "tests/tools/TempDir.h"

namespace {

using testtools::HttpFault;
using testtools::HttpTestServer;

// libcurl's global setup runs once before the tests and its cleanup after them, so it does not
// happen while the concurrent test has several threads creating handles.
class CurlEnvironment : public testing::Environment {
public:
    void SetUp() override { curl_global_init(CURL_GLOBAL_DEFAULT); }
    void TearDown() override { curl_global_cleanup(); }
};
// Registered during static initialisation, ahead of the test run. GoogleTest owns the object and
// deletes it.
testing::Environment* const curl_environment = testing::AddGlobalTestEnvironment(new CurlEnvironment);

// Makes content in which misplaced bytes show up. The term i * 7 alone repeats every 256 bytes; i
// / 251 shifts it, so with seed 1 byte 0 is 1 but byte 256 is 1792 + 1 + 1 = 1794, modulo 256 that
// is 2. The seed tells the two test files apart.
std::vector<uint8_t> Pattern(size_t size, unsigned seed)
{
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>((i * 7 + seed + i / 251) % 256);
    return bytes;
}

// The outcome of one transfer. When the connection ends without an answer, status stays 0 and code
// tells what happened.
struct Reply {
    CURLcode code = CURLE_OK;
    long status = 0;
    std::string body;
    std::map<std::string, std::string> headers;  // of the last answer, names in lower case
    // Connections libcurl had to open for this transfer; 0 means it reused one.
    long new_connections = 0;
    std::chrono::milliseconds elapsed{0};
};

struct RequestOptions {
    bool head = false;
    const char* range = nullptr;  // libcurl's form: "10-19"
    bool follow = false;
};

// One libcurl handle: consecutive requests reuse its connection.
class Client {
public:
    Client() : m_curl(curl_easy_init()) {}
    ~Client() { curl_easy_cleanup(m_curl); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    CURL* Handle() { return m_curl; }

    // The handle keeps its options between transfers, so this sets each of them every time, even
    // to null or 0; otherwise a HEAD or a range would carry over into the next request.
    Reply Fetch(const std::string& url, const RequestOptions& options = {})
    {
        Reply reply;
        curl_easy_setopt(m_curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(m_curl, CURLOPT_NOBODY, options.head ? 1L : 0L);
        curl_easy_setopt(m_curl, CURLOPT_RANGE, options.range);
        curl_easy_setopt(m_curl, CURLOPT_FOLLOWLOCATION, options.follow ? 1L : 0L);
        // Stops libcurl from resolving dot segments itself. Without it "/disk/../clip.ts" would be
        // sent as "/clip.ts" and the server's own check would not be reached.
        curl_easy_setopt(m_curl, CURLOPT_PATH_AS_IS, 1L);
        curl_easy_setopt(m_curl, CURLOPT_TIMEOUT, 120L);  // a failure guard only
        curl_easy_setopt(m_curl, CURLOPT_WRITEFUNCTION, &Client::OnBody);
        curl_easy_setopt(m_curl, CURLOPT_WRITEDATA, &reply);
        curl_easy_setopt(m_curl, CURLOPT_HEADERFUNCTION, &Client::OnHeader);
        curl_easy_setopt(m_curl, CURLOPT_HEADERDATA, &reply);
        const auto start = std::chrono::steady_clock::now();
        reply.code = curl_easy_perform(m_curl);
        reply.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        curl_easy_getinfo(m_curl, CURLINFO_RESPONSE_CODE, &reply.status);
        curl_easy_getinfo(m_curl, CURLINFO_NUM_CONNECTS, &reply.new_connections);
        return reply;
    }

private:
    // libcurl treats a return value other than the number of bytes offered as an error and aborts
    // the transfer; the same goes for OnHeader.
    static size_t OnBody(char* data, size_t size, size_t count, void* user)
    {
        static_cast<Reply*>(user)->body.append(data, size * count);
        return size * count;
    }
    static size_t OnHeader(char* data, size_t size, size_t count, void* user)
    {
        Reply& reply = *static_cast<Reply*>(user);
        const std::string line(data, size * count);
        if (line.rfind("HTTP/", 0) == 0) reply.headers.clear();  // a new answer (redirects)
        const size_t colon = line.find(':');
        if (colon != std::string::npos) {
            std::string name = line.substr(0, colon);
            for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            std::string value = line.substr(colon + 1);
            value.erase(0, value.find_first_not_of(' '));
            // libcurl hands over the line with its CRLF. If nothing else is left, npos + 1 wraps
            // to 0 and the value becomes empty.
            value.erase(value.find_last_not_of("\r\n") + 1);
            reply.headers[name] = value;
        }
        return size * count;
    }

    CURL* m_curl;
};

// Uses a new handle, and with it a new connection, which closes when the client goes out of scope.
Reply Fetch(const std::string& url, const RequestOptions& options = {})
{
    Client client;
    return client.Fetch(url, options);
}

std::string Text(const std::vector<uint8_t>& bytes, size_t first, size_t length)
{
    return std::string(bytes.begin() + static_cast<std::ptrdiff_t>(first),
                       bytes.begin() + static_cast<std::ptrdiff_t>(first + length));
}

// A plain socket to the server, for requests libcurl would not send and for
// clients that stall.
class RawClient {
public:
    // The constructor cannot report a failure, so tests check Connected() before they use the
    // socket.
    explicit RawClient(uint16_t port) : m_fd(socket(AF_INET, SOCK_STREAM, 0))
    {
        timeval guard{60, 0};  // failure guard only
        setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof(guard));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_connected = connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    }
    ~RawClient() { close(m_fd); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool Connected() const { return m_connected; }
    // One send call on a blocking socket; a partial write counts as a failure rather than being
    // continued.
    bool Send(const std::string& text)
    {
        return send(m_fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
    }
    // Everything until the server closes (or the guard expires).
    std::string ReadAll()
    {
        std::string received;
        char chunk[4096];
        ssize_t n;
        while ((n = recv(m_fd, chunk, sizeof(chunk), 0)) > 0) received.append(chunk, static_cast<size_t>(n));
        return received;
    }

private:
    int m_fd;
    bool m_connected = false;
};

// Waits for a condition the server reaches on its own threads.
template <typename Condition>
bool Eventually(Condition condition)
{
    // The limit only keeps a broken server from hanging the test; normally the condition holds
    // within a few rounds of 5 ms.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

constexpr size_t kClipSize = 10000;
constexpr size_t kDiskSize = 600 * 1024;  // more than one read chunk

// Each test gets a running server with one file in memory at /clip.ts and one on disk at
// /disk/sub/big.bin. Tests that count requests, bytes or connections rely on the server being new.
class HttpTestServerTest : public testing::Test {
protected:
    void SetUp() override
    {
        std::filesystem::create_directory(m_dir / "sub");
        testtools::WriteFileBytes(m_dir / "sub" / "big.bin", m_disk);
        m_server.AddFile("/clip.ts", m_clip);
        ASSERT_TRUE(m_server.AddDirectory("/disk", m_dir.Path()));
        ASSERT_TRUE(m_server.Start());
    }

    testtools::TempDir m_dir;
    const std::vector<uint8_t> m_clip = Pattern(kClipSize, 1);
    const std::vector<uint8_t> m_disk = Pattern(kDiskSize, 2);
    // Declared last so that it is destroyed first: its destructor joins the threads before the
    // folder they may be reading from goes away.
    HttpTestServer m_server;
};

// Runs a table of requests, each over a connection of its own, and compares status, Content-Range,
// length and bytes with the slice of the source file they should match.
TEST_F(HttpTestServerTest, ServesFilesRangesAndErrors)
{
    // Says which file the body must come from. With kNone the answer carries the server's own
    // short text, and only status and Content-Range are checked.
    enum Source { kNone, kClip, kDisk };
    struct Case {
        const char* path;
        RequestOptions options;
        long status;
        Source source;
        size_t first;
        size_t length;
        const char* content_range;  // expected header, or nullptr for none
    };
    // The ranges probe the edges of a 10000-byte file: 9999 is the last valid position, so
    // "10000-" is refused while "9990-20000" is cut to 10 bytes. "%62" is the letter b, so that
    // path reaches big.bin once decoded. The last four paths name a missing file, a folder, a way
    // out of the folder and an empty path part, and all give 404.
    const Case cases[] = {
        {"/clip.ts", {}, 200, kClip, 0, kClipSize, nullptr},
        {"/clip.ts?session=1", {}, 200, kClip, 0, kClipSize, nullptr},
        {"/clip.ts", {true}, 200, kClip, 0, kClipSize, nullptr},
        {"/clip.ts", {false, "10-19"}, 206, kClip, 10, 10, "bytes 10-19/10000"},
        {"/clip.ts", {false, "9990-"}, 206, kClip, 9990, 10, "bytes 9990-9999/10000"},
        {"/clip.ts", {false, "-10"}, 206, kClip, 9990, 10, "bytes 9990-9999/10000"},
        {"/clip.ts", {false, "9990-20000"}, 206, kClip, 9990, 10, "bytes 9990-9999/10000"},
        {"/clip.ts", {true, "0-99"}, 206, kClip, 0, 100, "bytes 0-99/10000"},
        {"/clip.ts", {false, "10000-"}, 416, kNone, 0, 0, "bytes */10000"},
        {"/clip.ts", {false, "20-10"}, 416, kNone, 0, 0, "bytes */10000"},
        {"/clip.ts", {false, "0-1,5-6"}, 416, kNone, 0, 0, "bytes */10000"},
        {"/clip.ts", {false, "x-y"}, 416, kNone, 0, 0, "bytes */10000"},
        {"/disk/sub/big.bin", {}, 200, kDisk, 0, kDiskSize, nullptr},
        {"/disk/sub/big.bin", {false, "262000-262299"}, 206, kDisk, 262000, 300, "bytes 262000-262299/614400"},
        {"/disk/sub/%62ig.bin", {false, "0-0"}, 206, kDisk, 0, 1, "bytes 0-0/614400"},
        {"/missing.ts", {}, 404, kNone, 0, 0, nullptr},
        {"/disk/sub/missing.bin", {}, 404, kNone, 0, 0, nullptr},
        {"/disk/sub", {}, 404, kNone, 0, 0, nullptr},
        {"/disk/../clip.ts", {}, 404, kNone, 0, 0, nullptr},
        {"/disk/sub//big.bin", {}, 404, kNone, 0, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.options.head ? "HEAD " : "GET ") + c.path + " range " +
                     (c.options.range ? c.options.range : "none"));
        Reply reply = Fetch(m_server.Url(c.path), c.options);
        ASSERT_EQ(reply.code, CURLE_OK) << curl_easy_strerror(reply.code);
        EXPECT_EQ(reply.status, c.status);
        const auto range = reply.headers.find("content-range");
        if (c.content_range)
            EXPECT_EQ(range == reply.headers.end() ? "" : range->second, c.content_range);
        else
            EXPECT_EQ(reply.headers.count("content-range"), 0u);
        if (c.source == kNone) continue;
        // Checked for HEAD as well, where the header must give the length the matching GET would
        // have although no body arrives.
        EXPECT_EQ(reply.headers["content-length"], std::to_string(c.length));
        const std::vector<uint8_t>& bytes = c.source == kClip ? m_clip : m_disk;
        // Compared with == inside EXPECT_TRUE, so a mismatch prints the size below and not up to
        // 600 KiB of binary data.
        EXPECT_TRUE(reply.body == (c.options.head ? "" : Text(bytes, c.first, c.length)))
            << "body of " << reply.body.size() << " bytes differs";
    }
}

// Fetches each redirect twice: once unfollowed, to see the status and Location themselves, and
// once followed, to see that the target is reached. One target is a bare path, which libcurl
// completes from the request's URL; the other is a full URL.
TEST_F(HttpTestServerTest, Redirects)
{
    m_server.AddRedirect("/moved.ts", "/clip.ts", 301);
    m_server.AddRedirect("/elsewhere.ts", m_server.Url("/disk/sub/big.bin"), 302);
    const struct {
        const char* path;
        long status;
        std::string location;
        size_t size;
    } cases[] = {{"/moved.ts", 301, "/clip.ts", kClipSize},
                 {"/elsewhere.ts", 302, m_server.Url("/disk/sub/big.bin"), kDiskSize}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        Reply reply = Fetch(m_server.Url(c.path));
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.headers["location"], c.location);
        // OnHeader clears the headers at each status line and libcurl reports the last status, so
        // the 200 here is the target's and not the redirect's.
        reply = Fetch(m_server.Url(c.path), {false, nullptr, true});
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body.size(), c.size);
    }
}

// Faults, then the path answering normally once they are used up.
struct Outcome {
    CURLcode code;
    long status;
    // Any other negative value, such as the -2 from Failed, leaves the body unchecked.
    long body_bytes;  // -1: the whole file; otherwise the bytes received
    int at_least_ms;  // the answer comes no sooner
};
const Outcome kOk{CURLE_OK, 200, -1, 0};
Outcome Failed(long status)
{
    return {CURLE_OK, status, -2, 0};
}
// The server closed without sending a byte, which libcurl reports as an error of its own, with
// status 0.
const Outcome kNothing{CURLE_GOT_NOTHING, 0, 0, 0};

// One fault setup and the results expected in order. The list of outcomes usually runs one request
// past the last fault, to show that the path recovers.
struct FaultCase {
    const char* name;
    std::vector<std::pair<std::string, HttpFault>> faults;  // path, fault
    std::vector<Outcome> outcomes;                         // of consecutive requests for /clip.ts
};

void PrintTo(const FaultCase& c, std::ostream* out)
{
    *out << c.name;
}

class FaultTest : public HttpTestServerTest, public testing::WithParamInterface<FaultCase> {};

// Queues the faults, then sends one request per expected outcome, so the position in the list
// shows how many requests a fault lasted.
TEST_P(FaultTest, AppliesForItsCountThenAnswersNormally)
{
    for (const auto& [path, fault] : GetParam().faults) m_server.AddFault(path, fault);
    int request = 0;
    for (const Outcome& expected : GetParam().outcomes) {
        SCOPED_TRACE("request " + std::to_string(++request));
        // A fresh connection each time: libcurl silently retries a request
        // that a reused connection dropped, which would hide a fault.
        const Reply reply = Fetch(m_server.Url("/clip.ts"));
        ASSERT_EQ(reply.code, expected.code) << curl_easy_strerror(reply.code);
        EXPECT_EQ(reply.status, expected.status);
        if (expected.body_bytes == -1) {
            EXPECT_TRUE(reply.body == Text(m_clip, 0, kClipSize)) << "body of " << reply.body.size() << " bytes";
        } else if (expected.body_bytes >= 0) {
            EXPECT_EQ(reply.body.size(), static_cast<size_t>(expected.body_bytes));
        }
        EXPECT_GE(reply.elapsed.count(), expected.at_least_ms);
    }
    // Dropped and cut requests count as well, because the server counts a request before it
    // applies the fault.
    EXPECT_EQ(m_server.RequestCount("/clip.ts"), request);
}

// The partial transfers follow from the 10000-byte file: DropMidBody announces 10000 and delivers
// 5000, and WrongLength announces 11024 and delivers all 10000, so libcurl reports a partial file
// for both. In PathBeforeEveryPath the general fault is queued first, yet the path's own is used
// first, and the Drop is still there for the second request.
const FaultCase kFaultCases[] = {
    {"Status500Twice", {{"/clip.ts", HttpFault::Status(500, 2)}}, {Failed(500), Failed(500), kOk}},
    {"Status503", {{"/clip.ts", HttpFault::Status(503)}}, {Failed(503), kOk}},
    {"Status404", {{"/clip.ts", HttpFault::Status(404)}}, {Failed(404), kOk}},
    {"Status403", {{"/clip.ts", HttpFault::Status(403)}}, {Failed(403), kOk}},
    {"StatusAlways",
     {{"/clip.ts", HttpFault::Status(500, HttpFault::kAlways)}},
     {Failed(500), Failed(500), Failed(500)}},
    {"DropTwice", {{"/clip.ts", HttpFault::Drop(2)}}, {kNothing, kNothing, kOk}},
    {"DropMidBody", {{"/clip.ts", HttpFault::DropMidBody()}}, {{CURLE_PARTIAL_FILE, 200, kClipSize / 2, 0}, kOk}},
    {"WrongLength", {{"/clip.ts", HttpFault::WrongLength()}}, {{CURLE_PARTIAL_FILE, 200, kClipSize, 0}, kOk}},
    {"Delay", {{"/clip.ts", HttpFault::Delay(300)}}, {{CURLE_OK, 200, -1, 300}, kOk}},
    {"StatusAfterDelay", {{"/clip.ts", HttpFault::Status(503).After(200)}}, {{CURLE_OK, 503, -2, 200}, kOk}},
    {"QueuedInOrder",
     {{"/clip.ts", HttpFault::Status(503)}, {"/clip.ts", HttpFault::Drop()}, {"/clip.ts", HttpFault::WrongLength()}},
     {Failed(503), kNothing, {CURLE_PARTIAL_FILE, 200, kClipSize, 0}, kOk}},
    {"EveryPath", {{HttpTestServer::kEveryPath, HttpFault::Status(500)}}, {Failed(500), kOk}},
    {"PathBeforeEveryPath",
     {{HttpTestServer::kEveryPath, HttpFault::Drop()}, {"/clip.ts", HttpFault::Status(503)}},
     {Failed(503), kNothing, kOk}},
    {"OtherPathUntouched", {{"/other.ts", HttpFault::Status(500)}}, {kOk}},
};
// The case name becomes part of the test's name, so it must be unique and consist of letters,
// digits and underscores only.
INSTANTIATE_TEST_SUITE_P(Faults, FaultTest, testing::ValuesIn(kFaultCases),
                         [](const testing::TestParamInfo<FaultCase>& info) { return info.param.name; });

// The second path does not exist, which shows that the wait comes before error answers too.
TEST_F(HttpTestServerTest, RequestDelayAppliesToEveryPath)
{
    m_server.SetRequestDelay(200);
    for (const char* path : {"/clip.ts", "/missing.ts"}) {
        SCOPED_TRACE(path);
        EXPECT_GE(Fetch(m_server.Url(path)).elapsed.count(), 200);
    }
}

// One client sends three requests, and the counters must match them exactly. The query in the
// first URL must not split the count for /clip.ts, and the last headers must be those of the range
// request.
TEST_F(HttpTestServerTest, ObservesRequests)
{
    Client client;
    curl_easy_setopt(client.Handle(), CURLOPT_USERAGENT, "sutura-test/1");
    curl_easy_setopt(client.Handle(), CURLOPT_COOKIE, "session=abc");
    ASSERT_EQ(client.Fetch(m_server.Url("/clip.ts?first")).status, 200);
    ASSERT_EQ(client.Fetch(m_server.Url("/clip.ts"), {false, "0-99"}).status, 206);
    ASSERT_EQ(client.Fetch(m_server.Url("/missing.ts")).status, 404);

    EXPECT_EQ(m_server.RequestCount("/clip.ts"), 2);
    EXPECT_EQ(m_server.RequestCount("/missing.ts"), 1);
    EXPECT_EQ(m_server.TotalRequests(), 3);
    std::map<std::string, std::string> headers = m_server.LastRequestHeaders("/clip.ts");
    EXPECT_EQ(headers["user-agent"], "sutura-test/1");
    EXPECT_EQ(headers["cookie"], "session=abc");
    EXPECT_EQ(headers["range"], "bytes=0-99");
    EXPECT_TRUE(m_server.LastRequestHeaders("/never.ts").empty());
    const uint64_t not_found_body = std::string("404 Not Found\n").size();
    // Adds up to 10000 + 100 + 14 = 10114. An exact comparison works right after the replies
    // because the server counts bytes before it writes them.
    EXPECT_EQ(m_server.BytesSent(), kClipSize + 100 + not_found_body);

    // Keep-alive: all three went over one connection.
    EXPECT_EQ(m_server.ConnectionsAccepted(), 1);
    // The server closes after none of the earlier answers, the 404 included, so a fourth request
    // still finds the connection open.
    EXPECT_EQ(client.Fetch(m_server.Url("/clip.ts")).new_connections, 0);

    m_server.ResetCounters();
    EXPECT_EQ(m_server.RequestCount("/clip.ts"), 0);
    EXPECT_EQ(m_server.BytesSent(), 0u);
}

// Eight threads download while this one adds files and faults and reads counters, so the server's
// lock is used from both sides. The totals then show that nothing was lost or mixed up.
TEST_F(HttpTestServerTest, ServesConcurrentClientsWhileReconfigured)
{
    constexpr int kClients = 8;
    constexpr int kRequests = 4;
    m_server.SetRequestDelay(20);  // the requests overlap
    std::vector<std::future<int>> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(std::async(std::launch::async, [this] {
            Client client;
            int good = 0;
            for (int r = 0; r < kRequests; ++r) {
                // Even rounds fetch the large file from disk and odd ones the clip from memory, so
                // each client asks for both twice.
                const Reply reply = client.Fetch(m_server.Url(r % 2 ? "/clip.ts" : "/disk/sub/big.bin"));
                const bool clip = r % 2 != 0;
                good += reply.code == CURLE_OK && reply.status == 200 &&
                        reply.body == (clip ? Text(m_clip, 0, kClipSize) : Text(m_disk, 0, kDiskSize));
            }
            return good;
        }));
    }
    for (int i = 0; i < 50; ++i) {
        m_server.AddText("/config-" + std::to_string(i) + ".txt", "x");
        // No client requests this path, so the queued faults cannot disturb the downloads; only
        // the changes to the shared maps matter.
        m_server.AddFault("/config.txt", HttpFault::Status(500));
        m_server.RequestCount("/clip.ts");
    }
    int good = 0;
    for (auto& client : clients) good += client.get();
    EXPECT_EQ(good, kClients * kRequests);
    EXPECT_EQ(m_server.RequestCount("/clip.ts") + m_server.RequestCount("/disk/sub/big.bin"), kClients * kRequests);
    // Half of the 32 requests go to each file: 16 * (10000 + 614400) = 9990400 bytes.
    EXPECT_EQ(m_server.BytesSent(), uint64_t(kClients) * kRequests / 2 * (kClipSize + kDiskSize));
    // Each client keeps its handle for all four requests, so there is one connection per client
    // and not one per request.
    EXPECT_EQ(m_server.ConnectionsAccepted(), kClients);
}

// Sends requests libcurl would not produce and checks only the start of the status line. The
// 70000-byte header exceeds the limit of 65536; the server may answer before it has read
// everything, and the reading it does before closing keeps that answer from being lost to a reset.
TEST_F(HttpTestServerTest, AnswersMalformedRequestsAndCloses)
{
    const struct {
        const char* name;
        std::string request;
        const char* status_line;
    } cases[] = {
        {"no version", "GET /clip.ts\r\n\r\n", "HTTP/1.1 400 "},
        {"header without colon", "GET /clip.ts HTTP/1.1\r\nHost\r\n\r\n", "HTTP/1.1 400 "},
        {"headers too large", "GET /clip.ts HTTP/1.1\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n",
         "HTTP/1.1 431 "},
        {"request body", "POST /clip.ts HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", "HTTP/1.1 501 "},
        {"HTTP/1.0 closes", "GET /clip.ts HTTP/1.0\r\n\r\n", "HTTP/1.1 200 "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient client(m_server.Port());
        ASSERT_TRUE(client.Connected());
        ASSERT_TRUE(client.Send(c.request));
        // For the HTTP/1.0 case this also tests the default of closing when no Connection header
        // asks to keep it open; otherwise the read would last until the 60-second guard.
        const std::string answer = client.ReadAll();  // ends because the server closes
        EXPECT_EQ(answer.substr(0, std::string(c.status_line).size()), c.status_line);
    }
}

// Holds four connections at different points of their handling, then stops the server and expects
// it to return although no client reads, sends or closes anything.
TEST_F(HttpTestServerTest, StopReturnsWithClientsMidRequest)
{
    // Meant to be far more than the socket buffers take, so the worker ends up waiting for room to
    // write.
    m_server.AddFile("/big.ts", std::vector<uint8_t>(32 * 1024 * 1024, 0x47));
    // Ten minutes, far beyond the 60 seconds allowed for Stop, so the test passes only if the
    // delay is interrupted. The path has no file; the wait comes before the 404 would be sent.
    m_server.AddFault("/slow.ts", HttpFault::Delay(10 * 60 * 1000));
    RawClient downloading(m_server.Port());  // never reads its answer
    RawClient waiting(m_server.Port());      // its answer is delayed
    RawClient half_sent(m_server.Port());    // sends half a request line
    RawClient idle(m_server.Port());         // sends nothing
    ASSERT_TRUE(downloading.Send("GET /big.ts HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(waiting.Send("GET /slow.ts HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(half_sent.Send("GET /clip.ts HT"));
    // Stop is called only once the server has seen all four connections and both full requests.
    // This works because a request is counted before its delay and before its body is written.
    ASSERT_TRUE(Eventually([&] {
        return m_server.RequestCount("/big.ts") == 1 && m_server.RequestCount("/slow.ts") == 1 &&
               m_server.ConnectionsAccepted() == 4;
    }));

    // Runs on another thread so that the wait can have a time limit and a hang is reported as a
    // failed assertion.
    auto stopped = std::async(std::launch::async, [this] { m_server.Stop(); });
    ASSERT_EQ(stopped.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "Stop() hangs";
    // The interrupted delay ends the request without an answer, so the client sees the stream
    // close and nothing else.
    EXPECT_EQ(waiting.ReadAll(), "");
    EXPECT_EQ(half_sent.ReadAll(), "");
    EXPECT_LT(downloading.ReadAll().size(), 32u * 1024 * 1024);
    // Port() still returns the old number after Stop, so this checks that the listening socket is
    // really closed.
    EXPECT_FALSE(RawClient(m_server.Port()).Connected());
}

}  // namespace
