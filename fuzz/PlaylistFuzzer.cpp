// Parses arbitrary text as an HLS playlist fetched from a web address and
// from a local path, and walks what it gives: no crash, no hang, and the
// variant choice and key lookups stay within what was parsed.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "hostlib/player/Playlist.h"
#include "hostlib/player/Url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    for (const char* location : {"https://example.com/live/index.m3u8?token=1", "/media/recordings/index.m3u8"}) {
        zdplayer::Playlist playlist;
        std::string error;
        if (!zdplayer::ParsePlaylist(text, location, playlist, error)) continue;
        // The notes are capped, then one line counts the rest, one the
        // master playlist tags a media playlist ignores.
        if (playlist.notes.size() > zdplayer::kMaxPlaylistNotes + 2) __builtin_trap();
        if (playlist.kind == zdplayer::PlaylistKind::Master) {
            zdplayer::VariantChoice choice;
            std::size_t index = 0;
            if (zdplayer::ChooseVariant(playlist.master, choice, index, error) &&
                index >= playlist.master.variants.size()) {
                __builtin_trap();
            }
            for (const zdplayer::Variant& variant : playlist.master.variants) {
                static_cast<void>(zdplayer::AudioRenditionFor(playlist.master, variant));
            }
        } else {
            for (const zdplayer::Segment& segment : playlist.media.segments) {
                const zdplayer::Key* key = zdplayer::KeyOf(playlist.media, segment);
                if (key != nullptr && key->inlineData && !zdplayer::IsDataUri(key->uri)) __builtin_trap();
            }
        }
    }
    return 0;
}
