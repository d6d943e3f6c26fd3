// The engine's process-wide host settings, its logger, its progress hook
// and the last failure message.
#ifndef SUTURA_HOSTLIB_PLAYER_SETTINGS_H
#define SUTURA_HOSTLIB_PLAYER_SETTINGS_H

#include <cstddef>
#include <string>
#include <vector>

#include "host/ZDPlayerSettings.h"
#include "hostlib/player/Fetch.h"
#include "hostlib/player/Playlist.h"

namespace zdplayer {

inline constexpr std::size_t kDefaultJobs = 4;
inline constexpr std::size_t kMaxJobs = 16;
// Bytes of segment bodies an engine holds ahead of the reader (the segment
// the reader needs next is always fetched, whatever its size).
inline constexpr std::size_t kDefaultPrefetchBytes = 4u * 1024 * 1024;
inline constexpr std::size_t kMaxPrefetchBytes = 1024u * 1024 * 1024;
inline constexpr int kMaxRetries = 20;
inline constexpr int kMaxStallSeconds = 3600;
// Most extra headers, and the longest one.
inline constexpr std::size_t kMaxHeaders = 64;
inline constexpr std::size_t kMaxHeaderBytes = 8 * 1024;
// The longest live recording a host may ask for, in seconds (a week).
inline constexpr std::size_t kMaxLiveSeconds = 7 * 24 * 3600;
// The longest rendition language or name a host may give.
inline constexpr std::size_t kMaxRenditionText = 256;

struct Settings {
    VariantChoice variant;
    std::size_t jobs = kDefaultJobs;
    std::size_t prefetchBytes = kDefaultPrefetchBytes;
    int retries = kDefaultRetries;
    int stallSeconds = kDefaultStallSeconds;
    std::vector<std::string> headers;  // "Name: value"
    // The audio rendition to take, by LANGUAGE or NAME (empty: the group's
    // default); the video alone.
    std::string audioLanguage;
    std::string audioName;
    bool videoOnly = false;
    // A live playlist: recorded for at most this long (0: until it ends),
    // from its live edge rather than its first segment.
    uint64_t liveDurationMs = 0;
    bool liveEdge = false;
    ZDPlayer_ProgressCallback progress = nullptr;
    void* progressContext = nullptr;
};

// A copy of the current settings.
Settings CurrentSettings();
HRESULT SetOption(const char* name, const char* value);
void SetProgressCallback(ZDPlayer_ProgressCallback callback, void* context);

// The logger to use now, with a reference the caller releases, or null.
ZDCommon::ILogger* AcquireLogger();
void SetLogger(ZDCommon::ILogger* logger);

// Remembers `message` as the last failure and writes it to the logger at
// level 4 (without a line break; UTF-8).
void ReportFailure(ZDCommon::ILogger* logger, const std::string& message);
// Writes a level-1 line, or a level-2 one.
void Trace(ZDCommon::ILogger* logger, const std::string& message);
void Warn(ZDCommon::ILogger* logger, const std::string& message);
std::string LastErrorMessage();

}  // namespace zdplayer

#endif
