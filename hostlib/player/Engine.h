// The engine's COM objects: the service, the HLS engine, its source stream,
// the segmented stream and the segments' byte streams.
//
// Threads: initialisation runs on a thread of its own; segments are fetched
// ahead by `jobs` worker threads, in playback order, holding at most `jobs`
// segments (fetched, being fetched or handed out and not yet read in full);
// a segment's memory goes as soon as its last byte is read. The bodies
// share a byte budget (the "prefetch-bytes" setting): a transfer whose body
// would go past it waits, its request sent and the rest of its answer left
// in the socket, until the reader has read earlier segments; the segment
// the reader needs next never waits (and takes what its announced length
// needs at once), so the engine holds at most the budget and one segment,
// and with segments larger than the budget, one segment ahead. A recorded
// transport stream is not fetched ahead: its segment streams read the file
// on the reader's thread, as much as each read asks, and hold nothing.
// Completions store their result and call the callback on the thread that
// finished the work; a Begin call whose result is already there calls the
// callback before it returns.
//
// An audio rendition of its own is a second list of segments with workers
// of its own, fetched ahead the same way within the same budget (each
// list's next segment going ahead of it, so the engine holds at most the
// budget and one segment of each). A live playlist (no EXT-X-ENDLIST) is
// reloaded on a thread of its own until it ends; its new segments join the
// list under the lock, and a read of a segment it does not list yet waits
// for it.
//
// EngineCore.h says which file holds which part of the engine's work.
#ifndef SUTURA_HOSTLIB_PLAYER_ENGINE_H
#define SUTURA_HOSTLIB_PLAYER_ENGINE_H

#include "host/ZDCorePlayer.h"

namespace zdplayer {

// Process-wide set-up of the transfer library; safe to call many times.
HRESULT InitializeTransfers();

// Ends every live recording of the process (ZDPlayer_EndLiveRecordings).
HRESULT EndLiveRecordings();

// The process-wide service; never destroyed. No reference is added.
ZDCorePlayer::ICorePlayerService* CorePlayerService();

}  // namespace zdplayer

#endif
