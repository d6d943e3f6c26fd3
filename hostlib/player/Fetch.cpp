/*
 * Brings a local file or an http or https resource into memory, whole or as a byte range, under a
 * size limit. Fetch checks the range, then reads a local file once or makes HTTP attempts with
 * growing waits between them. During an attempt curl's callbacks store the body, in a vector or in
 * blocks the request supplies, and leave flags in a shared state that tell afterwards why they
 * stopped it. The request's check comes last and can turn a finished transfer into a failed
 * attempt. The curl handles are reused, so only one thread at a time may use a fetcher.
 */
#include "hostlib/player/Fetch.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

#include "hostlib/player/Url.h"

namespace zdplayer {
namespace {

// Lets a unique_ptr free the whole header list on each way out of an attempt.
struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// Tells a stalled transfer: one that got fewer than kStallBytesPerSecond
// body bytes a second over a whole window. The window starts again once
// it has its bytes; time spent waiting for a block is left out of it.
class StallWatch {
public:
    using Clock = std::chrono::steady_clock;

    // Zero or less means the default window. The bytes needed grow with the window: 20 seconds ask
    // for 20 times kStallBytesPerSecond.
    explicit StallWatch(int seconds)
        : m_window(std::chrono::seconds(seconds > 0 ? seconds : kDefaultStallSeconds)),
          m_needed(kStallBytesPerSecond * static_cast<std::uint64_t>(seconds > 0 ? seconds : kDefaultStallSeconds)),
          m_start(Clock::now())
    {
    }

    // True once the transfer has stalled, `bytes` being its body bytes so far.
    bool Stalled(std::uint64_t bytes)
    {
        const Clock::time_point now = Clock::now();
        // Looked at before the time, so a late call that finds enough bytes opens a new window
        // instead of reporting a stall. The subtraction cannot wrap, because the count passed in
        // only grows during an attempt.
        if (bytes - m_startBytes >= m_needed) {
            m_start = now;
            m_startBytes = bytes;
        } else if (now - m_start >= m_window) {
            // Stays set, so that the attempt can still ask for it after curl has returned.
            m_stalled = true;
        }
        return m_stalled;
    }
    bool HasStalled() const { return m_stalled; }
    // A wait that began at `began` and ends now does not count.
    void Paused(Clock::time_point began) { m_start += Clock::now() - began; }
    int Seconds() const { return static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(m_window).count()); }

private:
    Clock::duration m_window;
    std::uint64_t m_needed;
    Clock::time_point m_start;
    std::uint64_t m_startBytes = 0;
    bool m_stalled = false;
};

// What one attempt shares with its curl callbacks. It owns nothing: the pointers lead to the
// request, the result and locals of FetchOnce, which must all outlast the transfer.
struct TransferState {
    CURL* curl = nullptr;
    std::vector<std::uint8_t>* body = nullptr;
    BlockBody* blocks = nullptr;  // used instead of `body` when set
    const std::function<BodyBlock(std::size_t)>* block = nullptr;  // gives `blocks` theirs
    std::size_t announced = 0;  // the body's length, when the answer says
    std::size_t maxBytes = 0;
    bool tooLarge = false;
    // Set at the first piece of the body, so the announced length is looked up once per attempt.
    bool reserved = false;
    bool refused = false;  // no block was given
    const std::function<bool()>* abort = nullptr;
    std::atomic<std::uint64_t>* received = nullptr;
    StallWatch* stall = nullptr;
    std::uint64_t bodyBytes = 0;  // of this attempt
};

// Curl's write callback. Returning a count other than the one offered makes curl end the transfer
// with a write error; tooLarge or refused then tells FetchOnce which case it was.
size_t OnBody(char* data, size_t size, size_t count, void* context)
{
    auto* state = static_cast<TransferState*>(context);
    const size_t bytes = size * count;  // curl guarantees this does not overflow
    if (!state->reserved) {
        state->reserved = true;
        curl_off_t announced = -1;
        if (curl_easy_getinfo(state->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK &&
            announced > 0) {
            // An answer announced as too large ends here, before any of its body is stored.
            if (static_cast<std::uint64_t>(announced) > state->maxBytes) {
                state->tooLarge = true;
                return 0;
            }
            // Only a hint: for a compressed answer this is the encoded length, while the bytes
            // arriving here are already decoded. The limit is therefore checked again for each
            // piece.
            state->announced = static_cast<size_t>(announced);
            if (state->blocks == nullptr) state->body->reserve(state->announced);
        }
    }
    const size_t held = state->blocks != nullptr ? state->blocks->Size() : state->body->size();
    // The bytes held never exceed the limit, so the subtraction cannot wrap. With a limit of 100
    // and 90 held, a piece of 11 is refused and one of 10 is taken.
    if (bytes > state->maxBytes - held) {
        state->tooLarge = true;
        return 0;
    }
    if (state->blocks != nullptr) {
        // A wait for a block holds the transfer here. Curl does not run
        // meanwhile, so none of its time-outs can end it; once we return,
        // what waited in the socket comes in at full speed, far above the
        // low-speed limit. The block's giver watches for cancellation.
        const auto more = [state]() {
            // Tells the giver how much is still to come, so that it can plan for the rest: 1000
            // announced and 400 held gives 600. It is 0 when the length is unknown or already
            // passed, as a decoded body can do.
            const std::size_t size = state->blocks->Size();
            const StallWatch::Clock::time_point began = StallWatch::Clock::now();
            BodyBlock given = (*state->block)(state->announced > size ? state->announced - size : 0);
            // Moves the start of the stall window forward by the time waited; otherwise a long
            // wait for memory would count as a stalled transfer.
            state->stall->Paused(began);
            return given;
        };
        if (!state->blocks->Append(reinterpret_cast<const std::uint8_t*>(data), bytes, more)) {
            state->refused = true;
            return 0;
        }
    } else {
        state->body->insert(state->body->end(), data, data + bytes);
    }
    // This count starts at zero with each attempt and feeds the stall watch. The request's counter
    // below runs on across attempts, so bytes fetched again are counted again.
    state->bodyBytes += bytes;
    if (state->received != nullptr) state->received->fetch_add(bytes, std::memory_order_relaxed);
    return bytes;
}

// Called often while the transfer runs, and about once a second while
// nothing arrives.
int OnProgress(void* context, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    auto* state = static_cast<TransferState*>(context);
    // A result other than 0 makes curl end the transfer as aborted by callback. Cancellation is
    // asked first, and an empty function is skipped because calling it would throw.
    if (*state->abort && (*state->abort)()) return 1;
    return state->stall->Stalled(state->bodyBytes) ? 1 : 0;
}

// Longest wait for network activity before the abort condition is looked at.
constexpr int kPollMs = 100;

// A request without an abort function is never cancelled this way.
bool Aborted(const FetchRequest& request) { return request.abort && request.abort(); }

// Waits `ms`, watching the abort condition; false when aborted.
bool WaitUnlessAborted(const FetchRequest& request, int ms)
{
    // Sleeps in steps of 10 ms so that a cancellation cuts even a long wait short. The last look
    // after the loop catches one that came during the final step, or when `ms` is 0.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (Aborted(request)) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return !Aborted(request);
}

bool Retryable(CURLcode code)
{
    // Failures of the network or the connection, which may be gone at the next attempt. Others,
    // such as a certificate that does not verify or a malformed address, would most likely repeat
    // and are final.
    switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
        return true;
    default:
        return false;
    }
}

// Statuses that say "try again later".
bool RetryableStatus(long status)
{
    // The other 4xx statuses, 404 for example, are final at the first answer.
    return status >= 500 || status == 408 || status == 429;
}

std::string TypeWithoutParameters(const char* contentType)
{
    if (contentType == nullptr) return std::string();
    std::string type = contentType;
    // Without a semicolon find gives npos and substr keeps the whole text. "video/mp2t ; x=1"
    // becomes "video/mp2t " here and loses its trailing space below.
    type = type.substr(0, type.find(';'));
    while (!type.empty() && type.back() == ' ') type.pop_back();
    return type;
}

// "128 MiB", or "1024 bytes".
std::string SizeText(std::size_t bytes)
{
    constexpr std::size_t kMiB = 1024 * 1024;
    // Only exact multiples are shown in MiB, so the text is never rounded: 1572864 stays "1572864
    // bytes".
    if (bytes >= kMiB && bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
    return std::to_string(bytes) + " bytes";
}

std::string RangeText(const ByteRange& range)
{
    // HTTP ranges name their last byte, hence the -1: offset 100 and length 50 give "100-149". The
    // length must not be 0 and the sum must not overflow; Fetch makes sure of both.
    return std::to_string(range.offset) + "-" + std::to_string(range.offset + range.length - 1);
}

}  // namespace

std::string DescribeAnswer(const FetchResult& answer)
{
    // The body is in the blocks or in the vector, depending on how it was asked for. A full text
    // reads "HTTP 200 with 512 bytes of text/html"; with a status of 0 the HTTP part is left out.
    const std::size_t size = answer.blocks.Size() != 0 ? answer.blocks.Size() : answer.body.size();
    std::string text = std::to_string(size) + (size == 1 ? " byte" : " bytes");
    if (!answer.contentType.empty()) text += " of " + answer.contentType;
    return answer.status != 0 ? "HTTP " + std::to_string(answer.status) + " with " + text : text;
}

bool InitializeCurl()
{
    static std::once_flag once;
    static bool ok = false;
    // Curl's global setup is done once for the process, whichever thread comes first; the others
    // wait for it. A failure is remembered and not tried again.
    std::call_once(once, [] { ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
    return ok;
}

Fetcher::Fetcher() : m_random(std::random_device()())
{
    // No exception on failure: Fetch looks at both handles and reports an error for HTTP
    // locations, while local files can still be read.
    if (!InitializeCurl()) return;
    m_curl = curl_easy_init();
    m_multi = curl_multi_init();
}

Fetcher::~Fetcher()
{
    // FetchOnce takes the easy handle out of the multi handle after each transfer, so the two can
    // be freed separately, the easy one first.
    if (m_curl != nullptr) curl_easy_cleanup(static_cast<CURL*>(m_curl));
    if (m_multi != nullptr) curl_multi_cleanup(static_cast<CURLM*>(m_multi));
}

HRESULT Fetcher::Fetch(const FetchRequest& request, FetchResult& result)
{
    // Clears what an earlier fetch left in a reused result. The location starts as the one asked
    // for and is replaced by the final address after redirects.
    result = FetchResult();
    result.location = request.location;
    if (request.range != nullptr) {
        const ByteRange& range = *request.range;
        if (range.length > request.maxBytes) {
            result.error = LocationForLog(request.location) + ": byte range of " + std::to_string(range.length) +
                           " bytes is too large";
            return ZDPLAYER_E_TOO_LARGE;
        }
        // Written as a subtraction so that the test itself cannot overflow. An offset 5 below the
        // largest value with a length of 10 is refused here.
        if (range.offset > UINT64_MAX - range.length) {
            result.error = LocationForLog(request.location) + ": byte range past the largest offset";
            return ZDPLAYER_E_TRANSFER;
        }
        // An empty range succeeds with an empty body, without a transfer and without the request's
        // check. It must not go further, as it has no last byte to name in a range header.
        if (range.length == 0) return S_OK;
    }
    const std::string shown = LocationForLog(request.location);
    // A check that fails is a failed attempt, with what came back.
    const auto judge = [&](HRESULT hr, bool& retry) {
        // A failed transfer keeps its own error and its own answer about retrying; the check sees
        // only complete results. It may change them in place, as the decryption in FetchSegment
        // does.
        if (FAILED(hr) || !request.check) return hr;
        std::string why;
        hr = request.check(result, why);
        if (FAILED(hr)) {
            result.error = shown + ": " + why;
            retry = true;
        }
        return hr;
    };
    if (IsLocalLocation(request.location)) {
        bool ignored = false;
        // A local file is read once: a failed check is reported at once, since the retry flag is
        // dropped here.
        return judge(FetchLocal(request, result), ignored);
    }

    Url url;
    std::string error;
    if (!ParseUrl(request.location, url, error) || (url.scheme != "http" && url.scheme != "https")) {
        result.error = LocationForLog(request.location) + ": not an http, https or file location";
        return E_INVALIDARG;
    }
    if (m_curl == nullptr || m_multi == nullptr) {
        result.error = "the transfer library could not be set up";
        return E_OUTOFMEMORY;
    }
    HRESULT hr = E_FAIL;
    // `retries` counts the attempts after the first: 3 allows 4 in all, and 0 or less allows one.
    const int attempts = (request.retries > 0 ? request.retries : 0) + 1;
    int backoff = kFirstBackoffMs;
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        if (Aborted(request)) return E_ABORT;
        bool retry = false;
        hr = judge(FetchOnce(request, result, retry), retry);
        if (SUCCEEDED(hr) || hr == E_ABORT || !retry) return hr;
        // Leaves before the wait, which would only delay the error after the last attempt.
        if (attempt == attempts) break;
        // From three quarters to five quarters of the nominal wait, so that
        // many clients failed together do not all come back at once.
        std::uniform_int_distribution<int> spread(backoff * 3 / 4, backoff * 5 / 4);
        // With a nominal wait of 1000 ms the draw lies between 750 and 1250 ms. The limit applies
        // to the draw as well, so no wait is longer than kMaxBackoffMs.
        if (!WaitUnlessAborted(request, std::min(spread(m_random), kMaxBackoffMs))) return E_ABORT;
        backoff = std::min(backoff * 2, kMaxBackoffMs);
    }
    // Reached only when each attempt failed in a way worth repeating; the error and the code are
    // those of the last one.
    if (attempts > 1) result.error += " (after " + std::to_string(attempts) + " attempts)";
    return hr;
}

HRESULT Fetcher::FetchLocal(const FetchRequest& request, FetchResult& result)
{
    std::string path;
    std::string error;
    if (!LocalPathFromLocation(request.location, path, error)) {
        result.error = LocationForLog(request.location) + ": " + error;
        return ZDPLAYER_E_FILE;
    }
    const std::string shown = LocationForLog(request.location);
    std::error_code code;
    const std::filesystem::path file(path);
    // This overload reports a missing or unreadable file through `code` instead of throwing.
    const std::uintmax_t size = std::filesystem::file_size(file, code);
    if (code) {
        result.error = shown + ": " + code.message();
        return ZDPLAYER_E_FILE;
    }
    std::uint64_t offset = 0;
    std::uint64_t length = size;
    if (request.range != nullptr) {
        offset = request.range->offset;
        length = request.range->length;
        // The offset is compared first so that size - offset cannot wrap. In a file of 100 bytes,
        // offset 80 with length 30 fails, as only 20 bytes are left.
        if (offset > size || length > size - offset) {
            result.error = shown + ": byte range past the end of the file";
            return ZDPLAYER_E_FILE;
        }
    }
    // Checked before anything is allocated; it is this test that bounds a read of the whole file,
    // which no range has limited.
    if (length > request.maxBytes) {
        result.error = shown + ": " + std::to_string(length) + " bytes is more than we read";
        return ZDPLAYER_E_TOO_LARGE;
    }
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        result.error = shown + ": cannot be opened";
        return ZDPLAYER_E_FILE;
    }
    in.seekg(static_cast<std::streamoff>(offset));
    if (request.block) {
        std::vector<std::uint8_t> chunk(kBodyBlockBytes);
        for (std::uint64_t left = length; left > 0;) {
            const std::size_t n = left < chunk.size() ? static_cast<std::size_t>(left) : chunk.size();
            in.read(reinterpret_cast<char*>(chunk.data()), static_cast<std::streamsize>(n));
            // The size was taken earlier, so a file that has shrunk since shows up here as a short
            // read. What was already collected is dropped rather than returned as a partial body.
            if (!in || static_cast<std::size_t>(in.gcount()) != n) {
                result.blocks.Clear();
                result.error = shown + ": read failed";
                return ZDPLAYER_E_FILE;
            }
            // `left` still includes the chunk in hand, so the giver learns all that the rest of
            // the file needs.
            const auto more = [&]() { return request.block(static_cast<std::size_t>(left)); };
            // No block was given, because of a cancellation or for want of memory. Both end as
            // E_ABORT here; WorkerLoop tells them apart by its own flag.
            if (!result.blocks.Append(chunk.data(), n, more)) return E_ABORT;
            left -= n;
        }
    } else {
        result.body.resize(static_cast<std::size_t>(length));
        in.read(reinterpret_cast<char*>(result.body.data()), static_cast<std::streamsize>(length));
        if (!in || static_cast<std::uint64_t>(in.gcount()) != length) {
            result.body.clear();
            result.error = shown + ": read failed";
            return ZDPLAYER_E_FILE;
        }
    }
    // Counted in one step once the read is complete, so a failed read adds nothing.
    if (request.received != nullptr) request.received->fetch_add(length, std::memory_order_relaxed);
    return S_OK;
}

// One HTTP attempt. `retry` must come in false: it is set only for failures that another attempt
// may mend.
HRESULT Fetcher::FetchOnce(const FetchRequest& request, FetchResult& result, bool& retry)
{
    CURL* curl = static_cast<CURL*>(m_curl);
    // The reset also clears every option, so all of them have to be set again below.
    curl_easy_reset(curl);  // keeps the open connections
    // Drops what a failed attempt left, which may be a partial body or one its check has already
    // changed.
    result.body.clear();
    result.blocks.Clear();
    result.status = 0;
    result.error.clear();

    TransferState state;
    state.curl = curl;
    state.body = &result.body;
    if (request.block) {
        state.blocks = &result.blocks;
        state.block = &request.block;
    }
    state.maxBytes = request.maxBytes;
    state.abort = &request.abort;
    state.received = request.received;
    // The window opens before the connection is made, so connecting and waiting for the first byte
    // count toward a stall.
    StallWatch stall(request.stallSeconds);
    state.stall = &stall;
    char message[CURL_ERROR_SIZE] = {0};

    Slist headers;
    if (request.headers != nullptr) {
        for (const std::string& header : *request.headers) {
            curl_slist* grown = curl_slist_append(headers.get(), header.c_str());
            if (grown == nullptr) return E_OUTOFMEMORY;
            // Appending normally returns the same head, so the old pointer is released first; a
            // plain reset would free the list just extended. When the append fails, the list so
            // far is still owned and gets freed.
            headers.release();
            headers.reset(grown);
        }
    }
    const std::string range = request.range != nullptr ? RangeText(*request.range) : std::string();

    curl_easy_setopt(curl, CURLOPT_URL, request.location.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    // Keeps a redirect from leading to another scheme, such as file.
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
    // Keeps curl from using signals for its time-outs, which does not go together with several
    // worker threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, 15000L);
    // Stalls are told by the progress function (see StallWatch).
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    // With 2 the certificate must also be issued for the host asked for.
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, message);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &state);
    // Curl calls the progress function only when this is 0; without it neither stalls nor
    // cancellations would be seen inside a transfer.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &state);
    // Curl keeps the pointer and does not copy the list, so `headers` has to live until the
    // transfer is over.
    if (headers) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
    if (request.range != nullptr) {
        // No compression is asked for with a range: the bytes received are compared with the
        // range's length, and decoded ones would not match it.
        curl_easy_setopt(curl, CURLOPT_RANGE, range.c_str());
    } else {
        curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");  // every encoding curl decodes
    }

    // Driven through the multi interface so that an abort is seen within a
    // tenth of a second even while nothing arrives.
    CURLM* multi = static_cast<CURLM*>(m_multi);
    CURLcode code = CURLE_OK;
    if (curl_multi_add_handle(multi, curl) != CURLM_OK) return E_OUTOFMEMORY;
    bool aborted = false;
    bool failed = false;
    for (;;) {
        int running = 0;
        // The callbacks run inside this call, on this thread, so the state and the result need no
        // lock.
        if (curl_multi_perform(multi, &running) != CURLM_OK) {
            failed = true;
            break;
        }
        // Looked at before the abort condition, so a transfer that has just finished is still
        // used.
        if (running == 0) break;
        if (Aborted(request)) {
            aborted = true;
            break;
        }
        if (curl_multi_poll(multi, nullptr, 0, kPollMs, nullptr) != CURLM_OK) {
            failed = true;
            break;
        }
    }
    int queued = 0;
    // Curl hands out the transfer's outcome only through this queue, and it must be read before
    // the handle is removed, which discards its messages.
    while (CURLMsg* done = curl_multi_info_read(multi, &queued)) {
        if (done->msg == CURLMSG_DONE && done->easy_handle == curl) code = done->data.result;
    }
    // Done on all outcomes, since the next attempt adds the same handle again.
    curl_multi_remove_handle(multi, curl);
    if (aborted) return E_ABORT;
    // The multi handle failed without an outcome for the transfer. Any code but CURLE_OK keeps it
    // from passing for a success, and this one is not retried.
    if (failed && code == CURLE_OK) code = CURLE_OUT_OF_MEMORY;
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    result.status = status;
    char* contentType = nullptr;
    if (curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &contentType) == CURLE_OK) {
        // The string belongs to the curl handle, so it is copied here, as is the address below.
        result.contentType = TypeWithoutParameters(contentType);
    }
    char* effective = nullptr;
    if (curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective != nullptr) {
        result.location = effective;
    }
    // The handle outlives this call but the message buffer and the header list do not, so it must
    // not keep pointing at them.
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    const std::string shown = LocationForLog(request.location);

    if (code != CURLE_OK) {
        // The flags come before the code, because curl reports a refused block and a body over the
        // limit as the same write error.
        if (state.refused) return E_ABORT;
        if (state.tooLarge) {
            result.error = shown + ": more than " + SizeText(request.maxBytes) + ", the most taken";
            return ZDPLAYER_E_TOO_LARGE;
        }
        // Has to precede the test for an aborted callback: OnProgress ends stalled and cancelled
        // transfers with the same curl code, but only a stall is retried.
        if (stall.HasStalled()) {
            result.error = shown + ": the transfer stalled (under " + std::to_string(kStallBytesPerSecond) +
                           " bytes a second for " + std::to_string(stall.Seconds()) + " s)";
            retry = true;
            return ZDPLAYER_E_TRANSFER;
        }
        if (code == CURLE_ABORTED_BY_CALLBACK) return E_ABORT;
        // A failing status (once the body was read) counts before a transfer error.
        if (status < 400 || status >= 600) {
            // Here no answer came (status 0), or one without a failing status broke off. A 503
            // whose body broke off goes on to the status test instead and is retried as a 503.
            result.error = shown + ": " + curl_easy_strerror(code);
            if (message[0] != 0) result.error += std::string(" (") + message + ")";
            retry = Retryable(code);
            return ZDPLAYER_E_TRANSFER;
        }
    }
    if (status >= 400) {
        result.error = shown + ": HTTP " + std::to_string(status);
        retry = RetryableStatus(status);
        return ZDPLAYER_E_HTTP_STATUS(status);
    }
    // A status outside 2xx that is no error either, such as a 304, brings no body to use and is
    // not retried.
    if (status < 200 || status >= 300) {
        result.error = shown + ": unexpected HTTP " + std::to_string(status);
        return ZDPLAYER_E_TRANSFER;
    }
    if (request.range != nullptr) {
        const ByteRange& wanted = *request.range;
        const std::size_t got = request.block ? result.blocks.Size() : result.body.size();
        // The size limit applied to the whole resource in this case, not just to the range. Offset
        // 100 and length 50 out of 1000 bytes received keep bytes 100 to 149.
        if (status == 200) {
            // The server ignored the range and sent the whole resource.
            if (wanted.offset > got || wanted.length > got - wanted.offset) {
                result.error = shown + ": byte range past the end of the resource";
                return ZDPLAYER_E_TRANSFER;
            }
            if (request.block) {
                result.blocks.Keep(static_cast<std::size_t>(wanted.offset), static_cast<std::size_t>(wanted.length));
            } else {
                const auto begin = result.body.begin() + static_cast<std::ptrdiff_t>(wanted.offset);
                // The part is copied out before the swap, so the whole resource is let go when
                // `part` ends.
                std::vector<std::uint8_t> part(begin, begin + static_cast<std::ptrdiff_t>(wanted.length));
                result.body.swap(part);
            }
        } else if (got != wanted.length) {
            // A partial answer must have exactly the length asked for; another count may come from
            // a transfer cut short, so it is tried again.
            result.error = shown + ": byte range answered with " + std::to_string(got) + " of " +
                           std::to_string(wanted.length) + " bytes";
            retry = true;
            return ZDPLAYER_E_TRANSFER;
        }
    }
    return S_OK;
}

}  // namespace zdplayer
