// Fetching playlists, keys and segments: HTTP and HTTPS through libcurl,
// local files from disk. Requests are retried on transient failures.
#ifndef SUTURA_HOSTLIB_PLAYER_FETCH_H
#define SUTURA_HOSTLIB_PLAYER_FETCH_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "host/ZDPlayerSettings.h"
#include "hostlib/player/Body.h"
#include "hostlib/player/Playlist.h"

namespace zdplayer {

// Largest segment we hold in memory (a larger one is refused as it
// arrives: no ordinary stream comes near it, and memory stays bounded
// whatever a server sends), and largest key resource.
inline constexpr std::size_t kMaxSegmentBytes = 128u * 1024 * 1024;
inline constexpr std::size_t kMaxKeyBytes = 1024;

// Retries of a request after its first failed attempt, and the waits
// before them: the first about kFirstBackoffMs, each next one twice as
// long up to kMaxBackoffMs, every one a random quarter shorter or longer.
inline constexpr int kDefaultRetries = 5;
inline constexpr int kFirstBackoffMs = 500;
inline constexpr int kMaxBackoffMs = 10000;
// A transfer that gets fewer than kStallBytesPerSecond body bytes a second
// over a whole window (by default kDefaultStallSeconds) has stalled.
inline constexpr int kDefaultStallSeconds = 25;
inline constexpr std::uint64_t kStallBytesPerSecond = 4096;

// The transfer library's process-wide set-up; safe to call many times.
bool InitializeCurl();

struct FetchResult;

struct FetchRequest {
    std::string location;             // an http(s) URL, a file: URL or a path
    const ByteRange* range = nullptr;  // null: the whole resource
    std::size_t maxBytes = kMaxSegmentBytes;
    const std::vector<std::string>* headers = nullptr;  // "Name: value"
    // Polled during transfers and waits; true ends the request with E_ABORT.
    std::function<bool()> abort;
    // Counts every body byte received, when set.
    std::atomic<std::uint64_t>* received = nullptr;
    // When set, the body goes to FetchResult::blocks, which takes each of
    // its blocks from this as it needs one (it may wait), telling how many
    // bytes the body is still to get from there on (0: not known); a null
    // block ends the request with E_ABORT. The blocks stay from one attempt
    // to the next; spare ones are left after the body. Time spent waiting
    // here does not count towards a stall.
    std::function<BodyBlock(std::size_t expected)> block;
    int retries = kDefaultRetries;
    int stallSeconds = kDefaultStallSeconds;
    // When set, judges each whole answer (and may change its body, e.g.
    // decrypt it): a failure, with `why` set (what came back, no query
    // strings or key bytes), is a failed attempt, tried again as a failed
    // transfer is (a local file is not read again).
    std::function<HRESULT(FetchResult& answer, std::string& why)> check;
};

struct FetchResult {
    std::vector<std::uint8_t> body;
    BlockBody blocks;  // instead of `body` when the request gives blocks
    std::string location;  // after redirects
    long status = 0;       // the last HTTP status, 0 for local files
    std::string contentType;  // the answer's media type, without parameters
    std::string error;     // for the log: no query strings, no key bytes
};

// What came back, for a message: "HTTP 200 with 5120 bytes of text/html",
// or "5120 bytes" for a local file.
std::string DescribeAnswer(const FetchResult& answer);

// One client per thread: it keeps its connections open between requests.
class Fetcher {
public:
    Fetcher();
    ~Fetcher();
    Fetcher(const Fetcher&) = delete;
    Fetcher& operator=(const Fetcher&) = delete;

    // S_OK with the body; E_ABORT; ZDPLAYER_E_HTTP_STATUS(s) for an answer
    // of 400 or more; ZDPLAYER_E_TRANSFER, ZDPLAYER_E_TOO_LARGE,
    // ZDPLAYER_E_FILE; the check's failure; E_INVALIDARG for a scheme we
    // do not fetch.
    HRESULT Fetch(const FetchRequest& request, FetchResult& result);

private:
    HRESULT FetchLocal(const FetchRequest& request, FetchResult& result);
    HRESULT FetchOnce(const FetchRequest& request, FetchResult& result, bool& retry);

    void* m_curl = nullptr;   // the easy handle, reused
    void* m_multi = nullptr;  // drives it; keeps the connections open
    std::minstd_rand m_random;  // spreads the waits between attempts
};

}  // namespace zdplayer

#endif
