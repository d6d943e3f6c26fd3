// Where the audio track of an HLS export comes from: what the writer is
// asked for (the segments' own audio first, the separate rendition first,
// or none), and what the first batch with video settles for the export.
#ifndef SUTURA_HLS_HLS_AUDIO_SOURCE_H
#define SUTURA_HLS_HLS_AUDIO_SOURCE_H

enum HLSAudioChoice { kHLSAudioMuxedFirst, kHLSAudioSeparateFirst, kHLSAudioNone };
enum HLSAudioSource { kHLSSourceUndecided, kHLSSourceMuxed, kHLSSourceSeparate, kHLSSourceNone };

#endif
