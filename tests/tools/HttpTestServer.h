// A loopback HTTP/1.1 server for the player and end-to-end tests, with faults
// to inject.
//
// It listens on 127.0.0.1 (an ephemeral port unless one is given) and serves
// each connection on a thread of its own, keep-alive included. GET and HEAD
// are answered; a single byte range (`bytes=a-b`, `bytes=a-`, `bytes=-n`)
// gives 206 with Content-Range, any other Range value 416. Content comes from
// memory (AddFile, AddText), from folders on disk streamed in chunks
// (AddDirectory) and from redirects; anything else is 404. Lookup order:
// redirect, file in memory, folder (longest prefix).
//
// Faults queue up per path, in the order they were added: each request takes
// the first fault of its path's queue, which is used up after `count`
// requests; when the path's queue is empty, the queue of kEveryPath is
// consulted. A request with no fault left is answered normally. A fault
// applies to whatever the path would answer, including 404s and redirects.
//
// Paths are matched without their query string. Everything may be called
// from any thread while the server runs. Stop() (and the destructor) wakes
// every connection, even one mid-request, mid-body or in a delay, and joins
// all threads.
#ifndef SUTURA_TESTS_TOOLS_HTTP_TEST_SERVER_H
#define SUTURA_TESTS_TOOLS_HTTP_TEST_SERVER_H

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace testtools {

struct HttpFault {
    enum class Action {
        Answer,       // answer normally (after delay_ms)
        Status,       // answer with `status` and a short text body
        Drop,         // close the connection without answering
        DropMidBody,  // send the headers and half the body, then close
        WrongLength,  // announce 1024 bytes more than the body, send the body, then close
        Body,         // answer 200 with `body` (of `content_type`) in place of what the path holds
        Trickle,      // send the body at `rate` bytes a second
        Endless,      // answer 200 without a length and send packet-shaped bytes until the client stops
    };
    static constexpr int kAlways = -1;

    Action action = Action::Answer;
    int status = 0;
    int delay_ms = 0;  // waited before the action
    int count = 1;     // requests it applies to, or kAlways
    int rate = 0;      // Trickle: bytes a second
    std::shared_ptr<const std::vector<uint8_t>> body;  // Body
    std::string content_type;                          // Body

    static HttpFault Make(Action action, int status, int delay_ms, int count)
    {
        HttpFault fault;
        fault.action = action;
        fault.status = status;
        fault.delay_ms = delay_ms;
        fault.count = count;
        return fault;
    }
    static HttpFault Delay(int ms, int count = 1) { return Make(Action::Answer, 0, ms, count); }
    static HttpFault Status(int status, int count = 1) { return Make(Action::Status, status, 0, count); }
    static HttpFault Drop(int count = 1) { return Make(Action::Drop, 0, 0, count); }
    static HttpFault DropMidBody(int count = 1) { return Make(Action::DropMidBody, 0, 0, count); }
    static HttpFault WrongLength(int count = 1) { return Make(Action::WrongLength, 0, 0, count); }
    static HttpFault Answer(std::vector<uint8_t> bytes, std::string type, int count = 1)
    {
        HttpFault fault = Make(Action::Body, 0, 0, count);
        fault.body = std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
        fault.content_type = std::move(type);
        return fault;
    }
    static HttpFault Trickle(int bytes_per_second, int count = 1)
    {
        HttpFault fault = Make(Action::Trickle, 0, 0, count);
        fault.rate = bytes_per_second;
        return fault;
    }
    static HttpFault Endless(int count = 1) { return Make(Action::Endless, 0, 0, count); }
    // The same fault, after a wait.
    HttpFault After(int ms) const
    {
        HttpFault delayed = *this;
        delayed.delay_ms = ms;
        return delayed;
    }
};

class HttpTestServer {
public:
    static constexpr const char* kEveryPath = "*";

    HttpTestServer();
    ~HttpTestServer();
    HttpTestServer(const HttpTestServer&) = delete;
    HttpTestServer& operator=(const HttpTestServer&) = delete;

    // Binds 127.0.0.1:port (0: an ephemeral port) and starts serving.
    // False when the port cannot be bound or the server already runs.
    bool Start(uint16_t port = 0);
    void Stop();
    uint16_t Port() const;
    // "http://127.0.0.1:PORT" + path
    std::string Url(const std::string& path) const;

    // Content. A content type left empty is guessed from the extension.
    void AddFile(const std::string& path, std::vector<uint8_t> bytes, const std::string& content_type = "");
    void AddText(const std::string& path, const std::string& text, const std::string& content_type = "");
    // Serves the files under `dir` as url_prefix + "/" + relative path
    // ("" or "/" serves them from the root). False when `dir` is not a folder.
    bool AddDirectory(const std::string& url_prefix, const std::filesystem::path& dir);
    // Answers `path` with `status` (301, 302, 307 ...) and Location: target.
    void AddRedirect(const std::string& path, const std::string& target, int status = 302);

    // Faults.
    void AddFault(const std::string& path, const HttpFault& fault);
    void ClearFaults();
    // A wait before every answer, on top of any fault's.
    void SetRequestDelay(int ms);
    // Ends every wait going on now (a fault's delay, the request delay, a
    // trickle's pause): a test holds a request with a long delay for as
    // long as it needs, however slow the build, and then lets it go.
    void ReleaseDelays();

    // Observation.
    int RequestCount(const std::string& path) const;
    int TotalRequests() const;
    // The headers of the last request for `path`: names in lower case,
    // repeated headers joined with ", ". Empty when it was never requested.
    std::map<std::string, std::string> LastRequestHeaders(const std::string& path) const;
    // Body bytes written to clients (headers not counted).
    uint64_t BytesSent() const;
    int ConnectionsAccepted() const;
    // Forgets the request counts, headers, bytes and connections seen.
    void ResetCounters();

private:
    struct State;
    std::unique_ptr<State> m_state;
};

}  // namespace testtools

#endif
