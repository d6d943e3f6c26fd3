// Fetching playlists, keys and segments: HTTP and HTTPS through libcurl,
// local files from disk. Requests are retried on transient failures.
#ifndef SUTURA_HOSTLIB_PLAYER_FETCH_H
#define SUTURA_HOSTLIB_PLAYER_FETCH_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "host/ZDPlayerSettings.h"
#include "hostlib/player/Body.h"
#include "hostlib/player/Playlist.h"

namespace zdplayer {

// Largest segment we hold in memory, and largest key resource.
inline constexpr std::size_t kMaxSegmentBytes = 512u * 1024 * 1024;
inline constexpr std::size_t kMaxKeyBytes = 1024;

// Attempts per request, and the first wait between two (doubled each time).
inline constexpr int kFetchAttempts = 3;
inline constexpr int kFirstBackoffMs = 200;

// The transfer library's process-wide set-up; safe to call many times.
bool InitializeCurl();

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
    // to the next; spare ones are left after the body.
    std::function<BodyBlock(std::size_t expected)> block;
};

struct FetchResult {
    std::vector<std::uint8_t> body;
    BlockBody blocks;  // instead of `body` when the request gives blocks
    std::string location;  // after redirects
    long status = 0;       // the last HTTP status, 0 for local files
    std::string error;     // for the log: no query strings, no key bytes
};

// One client per thread: it keeps its connections open between requests.
class Fetcher {
public:
    Fetcher();
    ~Fetcher();
    Fetcher(const Fetcher&) = delete;
    Fetcher& operator=(const Fetcher&) = delete;

    // S_OK with the body; E_ABORT; ZDPLAYER_E_HTTP_STATUS(s) for an answer
    // of 400 or more; ZDPLAYER_E_TRANSFER, ZDPLAYER_E_TOO_LARGE,
    // ZDPLAYER_E_FILE; E_INVALIDARG for a scheme we do not fetch.
    HRESULT Fetch(const FetchRequest& request, FetchResult& result);

private:
    HRESULT FetchLocal(const FetchRequest& request, FetchResult& result);
    HRESULT FetchOnce(const FetchRequest& request, FetchResult& result, bool& retry);

    void* m_curl = nullptr;   // the easy handle, reused
    void* m_multi = nullptr;  // drives it; keeps the connections open
};

}  // namespace zdplayer

#endif
