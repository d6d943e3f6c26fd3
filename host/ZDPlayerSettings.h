// Host settings of the core player engine. The system never calls these;
// a host (the command line, a test) sets them before it creates an engine.
// Each engine takes a copy of the settings when it is created.
#ifndef SUTURA_HOST_ZDPLAYERSETTINGS_H
#define SUTURA_HOST_ZDPLAYERSETTINGS_H

#include "host/ZDCorePlayer.h"

// Results the engine gives besides the usual ones (E_ABORT for a cancelled
// operation, E_INVALIDARG for a bad setting).
// An HTTP answer with a failing status: ZDPLAYER_E_HTTP_STATUS(404).
#define ZDPLAYER_E_HTTP_STATUS(status) (SUTURA_HRESULT(0x80190000u + static_cast<uint32_t>(status)))
// The transfer failed: no connection, time-out, connection dropped, short body.
#define ZDPLAYER_E_TRANSFER SUTURA_HRESULT(0xA0510001u)
// The playlist is malformed, empty or not a playlist.
#define ZDPLAYER_E_PLAYLIST SUTURA_HRESULT(0xA0510002u)
// The stream uses what the engine does not handle: EXT-X-MAP (fragmented MP4
// segments), SAMPLE-AES or another unknown encryption method or key format.
#define ZDPLAYER_E_UNSUPPORTED SUTURA_HRESULT(0xA0510003u)
// A key of the wrong size, or a segment that does not decrypt.
#define ZDPLAYER_E_DECRYPT SUTURA_HRESULT(0xA0510004u)
// A playlist, key or segment larger than the engine accepts.
#define ZDPLAYER_E_TOO_LARGE SUTURA_HRESULT(0xA0510005u)
// A local file that cannot be opened or read.
#define ZDPLAYER_E_FILE SUTURA_HRESULT(0xA0510006u)
// A segment's body is not what the playlist promises (an empty answer, a
// web page, bytes that are not a transport stream).
#define ZDPLAYER_E_NOT_MEDIA SUTURA_HRESULT(0xA0510007u)

extern "C" {

// Sets one option; E_INVALIDARG (and nothing changed) for an unknown name or
// a bad value. Options:
//   "variant"  which variant of a master playlist to export: "best" (the
//              highest BANDWIDTH, the default), "worst", "<index>" (0-based,
//              in playlist order), "<W>x<H>" (that resolution, the highest
//              BANDWIDTH among them) or "<N>bps" (the closest BANDWIDTH).
//   "jobs"     segments fetched ahead at once, "1" to "16" (default "4");
//              the engine holds at most that many segments in memory.
//   "prefetch-bytes"
//              bytes of segments the engine holds ahead of the reader,
//              "0" to "1073741824" (default "4194304", 4 MiB): a transfer
//              that would go past it waits until the reader has read
//              earlier segments, except the one the reader needs next, so
//              the engine holds at most this much and one segment.
//   "retries"  how often a failed request is tried again, "0" to "20"
//              (default "5": 6 attempts), waiting about 0.5 s, then twice
//              as long each time up to 10 s, give or take a quarter. A
//              connection that fails, a time-out, a 408, 429 or 5xx answer
//              and a segment whose body is not a transport stream are
//              retried; other answers fail at once.
//   "timeout"  seconds, "1" to "3600" (default "25"): a transfer that gets
//              fewer than 4096 bytes a second for that long has stalled,
//              which counts as a failed attempt. Time a transfer waits for
//              the prefetch budget does not count.
//   "header"   "Name: value", an extra header sent with every HTTP request
//              (cookies, a user agent); repeatable; "" forgets them all.
//   "audio-lang"
//              the audio rendition to fetch beside the variant: the one of
//              its AUDIO group with this LANGUAGE (e.g. "fr"; a tag of
//              the same primary language, "fr-CA", does when none is the
//              same); "" (the default): the group's DEFAULT=YES one, else
//              an AUTOSELECT=YES one, else the first. A rendition chosen
//              so replaces audio the variant's own segments carry.
//   "audio"    the same, by the rendition's NAME.
//   "video-only"
//              "1": the video alone: no audio rendition is fetched and the
//              variant's own audio is left out; "0" (the default).
//   "live-duration"
//              seconds, "0" (the default: until the playlist ends) to
//              "604800": a live playlist is recorded until this much media
//              is listed.
//   "live-edge"
//              "1": a live playlist is recorded from its live edge (the
//              last segment that starts at least three target durations
//              before its end) instead of its first segment; "0" (the
//              default).
//   "reset"    any value: every option back to its default.
// Proxies come from the usual environment variables (http_proxy,
// https_proxy, no_proxy).
ZDPLAYER_EXPORT HRESULT ZDPlayer_SetOption(const char* name, const char* value);

// The logger the engine writes its failures (and, at level 1, its requests)
// to; null: the common library's process-wide logger (ZDCommon_GetGlobalLogger).
// The engine keeps a reference.
ZDPLAYER_EXPORT HRESULT ZDPlayer_SetLogger(ZDCommon::ILogger* logger);

// What the engine has delivered of the current export, for a host's progress
// display (the system's own progress is silent with a key).
struct ZDPlayer_Progress {
    uint32_t segmentsDelivered;  // segments the system has read in full
    uint32_t segmentCount;
    uint64_t unitsDelivered;  // milliseconds of media in those segments
    uint64_t totalUnits;
    uint64_t bytesDelivered;   // bytes of those segments, after decryption
    uint64_t bytesDownloaded;  // bytes received so far, playlists and keys included
};
// Called on an engine thread each time a segment has been read in full.
// Must return quickly and must not call back into the engine.
typedef void (*ZDPlayer_ProgressCallback)(const ZDPlayer_Progress* progress, void* context);
// Null callback: none.
ZDPLAYER_EXPORT HRESULT ZDPlayer_SetProgressCallback(ZDPlayer_ProgressCallback callback, void* context);

// Ends every live recording of the process: its playlist is not reloaded
// again, and its segments end with those being fetched (reads past them
// end with S_NO_MORE_SEGMENTS), so that an export finishes its file with
// what was recorded. S_OK when an engine was recording a live playlist,
// S_FALSE when none was. Safe to call from any thread, a signal handler's
// own thread included.
ZDPLAYER_EXPORT HRESULT ZDPlayer_EndLiveRecordings();

// The message of the process's last engine failure (UTF-8, NUL-terminated,
// cut to fit): the location without its query string, the HTTP status or
// the transfer error, or what was wrong with the playlist. S_FALSE and ""
// when nothing failed yet; E_POINTER for a null buffer or a size of 0.
ZDPLAYER_EXPORT HRESULT ZDPlayer_GetLastErrorMessage(char* buffer, uint32_t size);
}

#endif
