/*
 * Keeps one process-wide set of options, the host's logger and the last failure message, all
 * behind a single mutex. SetOption turns a name and a text value into a checked setting, and
 * CurrentSettings hands out a copy, so a later change does not reach a snapshot already taken. Log
 * lines go to whichever logger the caller passes in, and the lock is not held while they are
 * written. The state is created on first use, so no set-up call has to come first.
 */
#include "hostlib/player/Settings.h"

#include <charconv>
#include <cstring>
#include <mutex>

#include "platform/CodePage.h"

namespace zdplayer {
namespace {

struct Global {
    std::mutex mutex;
    Settings settings;
    // Holds a reference of its own; null means AcquireLogger falls back to the global logger.
    ZDCommon::ILogger* logger = nullptr;
    std::string lastError;
};

// The function-local static is constructed once even when several threads make the first call
// together.
Global& State()
{
    static Global* global = new Global;  // intentionally never freed: used during exit
    return *global;
}

// Wants a non-empty name of printable ASCII without spaces before the first colon: "X-A: b"
// passes, "X A: b" fails on the space and ": b" on the colon at 0.
bool ValidHeader(const std::string& header)
{
    if (header.size() > kMaxHeaderBytes) return false;
    const std::size_t colon = header.find(':');
    if (colon == 0 || colon == std::string::npos) return false;
    for (std::size_t i = 0; i < colon; ++i) {
        const unsigned char c = static_cast<unsigned char>(header[i]);
        if (c <= ' ' || c >= 0x7F) return false;
    }
    // A CR or LF would end the header line early and turn the rest of the value into another
    // header.
    for (char c : header) {
        if (c == '\r' || c == '\n' || c == 0) return false;
    }
    return true;
}

// A decimal number within [low, high], nothing else.
bool ParseCount(const std::string& text, std::size_t low, std::size_t high, std::size_t& out)
{
    std::size_t value = 0;
    const char* end = text.data() + text.size();
    const auto parsed = std::from_chars(text.data(), end, value);
    // Reaching `end` is what rejects trailing text: "8x" parses as 8 but stops at the x. A sign, a
    // leading space or an overflow fails too, and `out` is then left untouched.
    if (text.empty() || parsed.ec != std::errc() || parsed.ptr != end || value < low || value > high) return false;
    out = value;
    return true;
}

void WriteLine(ZDCommon::ILogger* logger, int level, const std::string& message)
{
    // Asking IsEnabled first spares the conversion to wide text for levels nobody listens to.
    if (logger == nullptr || !logger->IsEnabled(level)) return;
    const std::wstring wide = platform::Utf8ToWide(message);
    // The message goes in as an argument, not as the format, so a percent sign in a URL is printed
    // as it is.
    logger->Log(level, L"Engine.cpp", 0, L"zdplayer", L"[zdplayer] %s\r\n", wide.c_str());
}

}  // namespace

Settings CurrentSettings()
{
    Global& global = State();
    std::lock_guard<std::mutex> lock(global.mutex);
    return global.settings;
}

// Names are matched exactly, case included. A refused value leaves the stored setting as it was,
// and the reason is not kept in lastError.
HRESULT SetOption(const char* name, const char* value)
{
    if (name == nullptr || value == nullptr) return E_POINTER;
    Global& global = State();
    const std::string text = value;
    std::string error;
    if (std::strcmp(name, "variant") == 0) {
        VariantChoice choice;
        if (!ParseVariantChoice(text, choice, error)) return E_INVALIDARG;
        std::lock_guard<std::mutex> lock(global.mutex);
        global.settings.variant = choice;
        return S_OK;
    }
    if (std::strcmp(name, "jobs") == 0) {
        std::size_t jobs = 0;
        if (!ParseCount(text, 1, kMaxJobs, jobs)) return E_INVALIDARG;
        std::lock_guard<std::mutex> lock(global.mutex);
        global.settings.jobs = jobs;
        return S_OK;
    }
    if (std::strcmp(name, "prefetch-bytes") == 0) {
        std::size_t bytes = 0;
        if (!ParseCount(text, 0, kMaxPrefetchBytes, bytes)) return E_INVALIDARG;
        std::lock_guard<std::mutex> lock(global.mutex);
        global.settings.prefetchBytes = bytes;
        return S_OK;
    }
    if (std::strcmp(name, "retries") == 0) {
        std::size_t retries = 0;
        if (!ParseCount(text, 0, kMaxRetries, retries)) return E_INVALIDARG;
        std::lock_guard<std::mutex> lock(global.mutex);
        global.settings.retries = static_cast<int>(retries);
        return S_OK;
    }
    if (std::strcmp(name, "timeout") == 0) {
        std::size_t seconds = 0;
        if (!ParseCount(text, 1, kMaxStallSeconds, seconds)) return E_INVALIDARG;
        std::lock_guard<std::mutex> lock(global.mutex);
        global.settings.stallSeconds = static_cast<int>(seconds);
        return S_OK;
    }
    if (std::strcmp(name, "header") == 0) {
        // Locked before the checks, unlike the numeric options, because the number of headers
        // already stored is one of them. Each call appends; an empty value clears the list.
        std::lock_guard<std::mutex> lock(global.mutex);
        if (text.empty()) {
            global.settings.headers.clear();
            return S_OK;
        }
        if (!ValidHeader(text) || global.settings.headers.size() >= kMaxHeaders) return E_INVALIDARG;
        global.settings.headers.push_back(text);
        return S_OK;
    }
    if (std::strcmp(name, "audio-lang") == 0 || std::strcmp(name, "audio") == 0) {
        // The explicit length 4 keeps the NUL in the set; built from the bare literal, the string
        // would end before it.
        if (text.size() > kMaxRenditionText || text.find_first_of(std::string("\"\r\n\0", 4)) != std::string::npos) {
            return E_INVALIDARG;
        }
        std::lock_guard<std::mutex> lock(global.mutex);
        if (std::strcmp(name, "audio") == 0) {
            global.settings.audioName = text;
        } else {
            global.settings.audioLanguage = text;
        }
        return S_OK;
    }
    if (std::strcmp(name, "video-only") == 0 || std::strcmp(name, "live-edge") == 0) {
        if (text != "0" && text != "1") return E_INVALIDARG;
        std::lock_guard<std::mutex> lock(global.mutex);
        bool& flag = std::strcmp(name, "video-only") == 0 ? global.settings.videoOnly : global.settings.liveEdge;
        flag = text == "1";
        return S_OK;
    }
    if (std::strcmp(name, "live-duration") == 0) {
        std::size_t seconds = 0;
        if (!ParseCount(text, 0, kMaxLiveSeconds, seconds)) return E_INVALIDARG;
        std::lock_guard<std::mutex> lock(global.mutex);
        // Widened before multiplying, so the product is 64-bit even where size_t has 32 bits; "90"
        // is stored as 90000.
        global.settings.liveDurationMs = static_cast<uint64_t>(seconds) * 1000;
        return S_OK;
    }
    // Restores field by field so that the progress callback and its context survive; a new option
    // has to be added here as well. The value is ignored but must not be null.
    if (std::strcmp(name, "reset") == 0) {
        std::lock_guard<std::mutex> lock(global.mutex);
        const Settings fresh;
        global.settings.variant = fresh.variant;
        global.settings.jobs = fresh.jobs;
        global.settings.prefetchBytes = fresh.prefetchBytes;
        global.settings.retries = fresh.retries;
        global.settings.stallSeconds = fresh.stallSeconds;
        global.settings.headers.clear();
        global.settings.audioLanguage = fresh.audioLanguage;
        global.settings.audioName = fresh.audioName;
        global.settings.videoOnly = fresh.videoOnly;
        global.settings.liveDurationMs = fresh.liveDurationMs;
        global.settings.liveEdge = fresh.liveEdge;
        return S_OK;
    }
    return E_INVALIDARG;
}

void SetProgressCallback(ZDPlayer_ProgressCallback callback, void* context)
{
    Global& global = State();
    std::lock_guard<std::mutex> lock(global.mutex);
    global.settings.progress = callback;
    // Snapshots taken earlier still carry the old callback and context, so clearing it here does
    // not stop a holder of such a copy from using them.
    global.settings.progressContext = callback != nullptr ? context : nullptr;
}

ZDCommon::ILogger* AcquireLogger()
{
    Global& global = State();
    {
        std::lock_guard<std::mutex> lock(global.mutex);
        if (global.logger != nullptr) {
            // Taken under the lock; otherwise SetLogger on another thread could drop the last
            // reference before the caller has its own.
            global.logger->AddRef();
            return global.logger;
        }
    }
    ZDCommon::ILogger* logger = nullptr;
    if (FAILED(ZDCommon_GetGlobalLogger(&logger))) return nullptr;
    return logger;
}

void SetLogger(ZDCommon::ILogger* logger)
{
    Global& global = State();
    ZDCommon::ILogger* old = nullptr;
    {
        std::lock_guard<std::mutex> lock(global.mutex);
        // Taken before the old reference is released, so setting the same logger again cannot
        // destroy it.
        if (logger != nullptr) logger->AddRef();
        old = global.logger;
        global.logger = logger;
    }
    // Released outside the lock: a logger's destructor that called back into these functions would
    // otherwise deadlock on the mutex.
    if (old != nullptr) old->Release();
}

// The message is stored even when the logger is null or has the level switched off, so
// LastErrorMessage can still return it.
void ReportFailure(ZDCommon::ILogger* logger, const std::string& message)
{
    {
        Global& global = State();
        std::lock_guard<std::mutex> lock(global.mutex);
        global.lastError = message;
    }
    WriteLine(logger, ZDCommon::kLogFailure, message);
}

void Trace(ZDCommon::ILogger* logger, const std::string& message)
{
    WriteLine(logger, ZDCommon::kLogTrace, message);
}

void Warn(ZDCommon::ILogger* logger, const std::string& message)
{
    WriteLine(logger, ZDCommon::kLogWarning, message);
}

// Empty until the first failure, then kept until the next one replaces it; neither a success nor
// "reset" clears it.
std::string LastErrorMessage()
{
    Global& global = State();
    std::lock_guard<std::mutex> lock(global.mutex);
    return global.lastError;
}

}  // namespace zdplayer
