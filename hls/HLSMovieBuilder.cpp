/*
 * Gathers the chunks of every batch in one sample table per track and at the end turns the tables
 * into a movie. AddChunk records each chunk's file offset, the chunk itself and, where needed, a
 * new sample description. Build then moves each table that has samples into a track, sets that
 * track's offsets, has the video entry protected if asked, and aligns the two tracks by edit
 * lists. The tables must exist for both steps, and Build gives them away, so every AddChunk comes
 * before the one Build.
 */
#include "hls/HLSMovieBuilder.h"

#include <algorithm>
#include <new>

extern "C" {
#include <libavutil/mathematics.h>
}

#include "ap4/atoms/Ap4SampleEntries.h"
#include "ap4/atoms/Ap4SampleTableAtoms.h"
#include "ap4/file/Ap4ParameterSets.h"
#include "ap4/file/Ap4Track.h"
#include "hls/TrackEncrypter.h"

namespace {

// The same value as CHLSMediaDataWriter::kResultWrite, so a chunk that cannot be recorded reaches
// the caller like a failed write.
const int kResultWrite = -19711;

// A movie-timescale duration of a media-timescale one.
AP4_UI64 ToMovieTime(AP4_UI64 duration, AP4_UI32 media_time_scale, AP4_UI32 movie_time_scale)
{
    // A zero timescale gives duration 0, since av_rescale needs a positive divisor.
    if (media_time_scale == 0) return 0;
    // Rounds to the nearest unit: 3003 units at 90000 become 1471 at 44100 (1471.47 before
    // rounding).
    return av_rescale(static_cast<int64_t>(duration), movie_time_scale, media_time_scale);
}

// An E-AC-3 entry that serves a later batch too gives the stream's highest
// data rate, as FFmpeg's muxer writes it.
void TakeHigherRate(AP4_SampleDescription* kept, const AP4_SampleDescription& later)
{
    // For entries of other codecs the casts give null, and nothing changes.
    auto* entry = dynamic_cast<AP4_Eac3SampleDescription*>(kept);
    const auto* next = dynamic_cast<const AP4_Eac3SampleDescription*>(&later);
    if (entry != nullptr && next != nullptr) entry->UseDec3Atom().RaiseDataRate(next->GetDec3Atom().GetDataRate());
}

}  // namespace

CHLSMovieBuilder::CHLSMovieBuilder(const sutura::CLoggerRef& logger) : m_logger(logger)
{
    // A failed allocation leaves null instead of throwing. AddChunk and Build use the tables
    // unchecked, so HasTables has to be true before either is called.
    m_pVideoSampleTable = new (std::nothrow) AP4_HLSSmapleTable("Video_SampleTable", m_logger);
    m_pAudioSampleTable = new (std::nothrow) AP4_HLSSmapleTable("Audio_SampleTable", m_logger);
}

CHLSMovieBuilder::~CHLSMovieBuilder()
{
    DropTables();
}

void CHLSMovieBuilder::DropTables()
{
    m_aAudioChunkOffsets.Clear();
    m_aVideoChunkOffsets.Clear();
    delete m_pVideoSampleTable;
    delete m_pAudioSampleTable;
    // Null pointers make a second call harmless, such as the destructor's after an explicit one.
    m_pVideoSampleTable = nullptr;
    m_pAudioSampleTable = nullptr;
}

int CHLSMovieBuilder::AddChunk(CHLSTimeLine::Track track, std::unique_ptr<HLSChunkInfo> chunk,
                               const AP4_SampleDescription* description)
{
    const bool video = track == CHLSTimeLine::kVideo;
    AP4_HLSSmapleTable* table = video ? m_pVideoSampleTable : m_pAudioSampleTable;
    AP4_Array<AP4_UI64>& offsets = video ? m_aVideoChunkOffsets : m_aAudioChunkOffsets;
    // Offsets and chunks are matched by position, so both are appended in this one call, in the
    // same order.
    AP4_Result result = offsets.Append(chunk->ullOffset);
    SUTURA_ASSERT(result == AP4_SUCCESS);
    // A description that decodes like the last one is not repeated: one
    // entry serves every chunk that has it. Encrypted video keeps its one
    // entry, its pictures carrying the new parameter sets.
    std::unique_ptr<AP4_SampleDescription>& last = m_apLastDescription[track];
    const bool alike = description != nullptr && last && AP4_DescriptionsDecodeAlike(*description, *last);
    if (AP4_SUCCEEDED(result) && description != nullptr && !alike) {
        // Only the last description is compared. Batches described A, A, B, A give clear video
        // three entries, with chunk indexes 0, 0, 1, 2; encrypted video keeps entry 0 for all four
        // and turns in-band at B.
        if (table->GetSampleDescriptionCount() == 0 || !(video && m_bVideoEncrypted)) {
            AP4_SampleDescription* copy = description->Clone();
            result = copy ? table->AddSampleDescription(copy) : AP4_ERROR_OUT_OF_MEMORY;
        } else {
            m_bVideoInBand = true;
        }
        // Updated in the in-band case too, so that the next batch is compared with the one before
        // it and not with the entry in the table.
        if (AP4_SUCCEEDED(result)) last.reset(description->Clone());
        if (!last) result = AP4_ERROR_OUT_OF_MEMORY;
    }
    // Without an entry there is no index a chunk could refer to.
    if (description == nullptr || table->GetSampleDescriptionCount() == 0) result = AP4_ERROR_INVALID_STATE;
    if (AP4_SUCCEEDED(result)) {
        // The newest entry is the right one in each case: just added, matched by the last
        // description, or the single entry of encrypted video.
        chunk->uiDescriptionIndex = table->GetSampleDescriptionCount() - 1;
        if (alike) TakeHigherRate(table->GetSampleDescription(chunk->uiDescriptionIndex), *description);
    }
    // The chunk is released only if every step before succeeded; otherwise the unique_ptr deletes
    // it on return.
    if (AP4_FAILED(result) || AP4_FAILED(table->AddChunk(chunk.release()))) {
        SUTURA_LOG(m_logger, sutura::LOG_FAILURE, L"recording the chunk in %hs failed\r\n", table->GetName().c_str());
        return kResultWrite;
    }
    return 0;
}

// Makes AddChunk's comparison without recording anything. A track's first description is not
// reported as new. For encrypted video, true means that AddChunk would switch to in-band parameter
// sets and add no entry.
bool CHLSMovieBuilder::IsNewDescription(CHLSTimeLine::Track track, const AP4_SampleDescription& description) const
{
    AP4_HLSSmapleTable* table = track == CHLSTimeLine::kVideo ? m_pVideoSampleTable : m_pAudioSampleTable;
    if (table == nullptr || table->GetSampleDescriptionCount() == 0) return false;
    const AP4_SampleDescription* last = m_apLastDescription[track].get();
    return last == nullptr || !AP4_DescriptionsDecodeAlike(description, *last);
}

// The units differ: empty_duration is in the movie timescale, media_time and shown_media are in
// the track's media timescale, and only shown_media is converted here.
AP4_Result CHLSMovieBuilder::_AddEditList(AP4_Track& track, AP4_UI64 empty_duration, AP4_UI64 media_time,
                                          AP4_UI64 shown_media, AP4_UI32 movie_time_scale)
{
    const AP4_UI64 shown = ToMovieTime(shown_media, track.GetMediaTimeScale(), movie_time_scale);
    AP4_TrakAtom* trak = track.GetTrakAtom();
    // With no delay and no media to skip, an edit list would say nothing; the track header's
    // duration is enough.
    if (empty_duration == 0 && media_time == 0) {
        return trak->GetTkhdAtom() ? trak->GetTkhdAtom()->SetDuration(shown) : AP4_SUCCESS;
    }
    return trak->AddEditList(empty_duration, media_time, shown);
}

AP4_Result CHLSMovieBuilder::_SetChunkOffsets(AP4_Track& track, const AP4_Array<AP4_UI64>& offsets)
{
    AP4_TrakAtom* trak = track.GetTrakAtom();
    bool large = false;
    // One offset past the limit switches the whole track. By default 4294967295 still fits 32
    // bits, 4294967296 does not.
    for (AP4_Ordinal i = 0; i < offsets.ItemCount(); ++i) large = large || offsets[i] > m_ullChunkOffsetLimit;
    if (large) AP4_CHECK(trak->UseLargeChunkOffsets());
    return trak->SetChunkOffsets(offsets);
}

// The result code alone tells whether `movie` is usable: it is replaced early and holds an
// incomplete one after most failures. Tables already moved into tracks do not come back, so a
// failed Build cannot be repeated.
int CHLSMovieBuilder::Build(const HLSTimeLineState& state, AP4_ByteStream* dataStream, AP4_TrackEncrypter* encrypter,
                            std::unique_ptr<AP4_Movie>& movie)
{
    const CHLSTimeLine& timeLine = state.m_timeLine;
    m_pVideoSampleTable->SetByteStream(dataStream);
    m_pAudioSampleTable->SetByteStream(dataStream);

    const bool haveAudio = m_pAudioSampleTable->GetSampleCount() > 0 && state.m_uiAudioTimeScale != 0;
    const bool haveVideo = m_pVideoSampleTable->GetSampleCount() > 0 && state.m_uiVideoTimeScale != 0;
    // Taking the audio timescale keeps audio durations exact; only video times are rounded.
    const AP4_UI32 movieTimeScale = haveAudio ? state.m_uiAudioTimeScale : state.m_uiVideoTimeScale;

    movie.reset(new AP4_Movie(0, 0));
    // A track lasts what its samples' durations add up to, which a gap in
    // its time stamps makes longer than the packets' own durations. The
    // video track is track 2 with or without audio.
    auto makeTrack = [&](CHLSTimeLine::Track kind, AP4_UI32 timeScale, AP4_UI32 id, AP4_UI32 width,
                         AP4_UI32 height) -> std::unique_ptr<AP4_Track> {
        const bool video = kind == CHLSTimeLine::kVideo;
        const AP4_UI64 duration = static_cast<AP4_UI64>(timeLine.DecodeSpan(kind));
        AP4_HLSSmapleTable*& table = video ? m_pVideoSampleTable : m_pAudioSampleTable;
        std::unique_ptr<AP4_Track> track(new AP4_Track(
            video ? AP4_Track::TYPE_VIDEO : AP4_Track::TYPE_AUDIO, table, id, movieTimeScale,
            ToMovieTime(duration, timeScale, movieTimeScale), timeScale, duration, "und", width, height));
        // `table` refers to the member, so this clears the builder's own pointer and DropTables
        // will not delete what the track now holds.
        table = nullptr;
        const AP4_Result offsets = _SetChunkOffsets(*track, video ? m_aVideoChunkOffsets : m_aAudioChunkOffsets);
        if (AP4_FAILED(offsets)) {
            SUTURA_LOG(m_logger, sutura::LOG_FAILURE, L"WriteMoov--> the %hs chunk offsets cannot be set: %d\r\n",
                       video ? "video" : "audio", static_cast<int>(offsets));
            track.reset();
        }
        return track;
    };
    std::unique_ptr<AP4_Track> audioTrack;
    std::unique_ptr<AP4_Track> videoTrack;
    if (haveAudio) {
        audioTrack = makeTrack(CHLSTimeLine::kAudio, state.m_uiAudioTimeScale, 0, 0, 0);
        if (!audioTrack) return -1;
    }
    if (haveVideo) {
        // Id 0 leaves the numbering to AddTrack, which gets audio first. The width and height
        // below are 16.16 fixed point: 1920 becomes 125829120.
        videoTrack = makeTrack(CHLSTimeLine::kVideo, state.m_uiVideoTimeScale, haveAudio ? 0 : 2,
                               state.m_uiVideoWidth << 16, state.m_uiVideoHeight << 16);
        if (!videoTrack) return -1;
        // Comes before ProcessTrack, while the entry can still be found by its clear type.
        if (m_bVideoInBand) {
            auto* stsd = dynamic_cast<AP4_StsdAtom*>(videoTrack->GetTrakAtom()->FindChild("mdia/minf/stbl/stsd"));
            AP4_Atom* entry = stsd ? stsd->GetChild(AP4_ATOM_TYPE_AVC1) : nullptr;
            if (entry != nullptr) entry->SetType(AP4_GetInBandFormat(entry->GetType()));
        }
        // The samples are encrypted: a track whose entries stay clear would
        // claim what it does not hold, so it is no movie at all.
        if (encrypter != nullptr) {
            const AP4_Result processed = encrypter->ProcessTrack(videoTrack->GetTrakAtom());
            if (AP4_FAILED(processed)) {
                SUTURA_LOG(m_logger, sutura::LOG_FAILURE,
                           L"WriteMoov--> ProcessTrack of the video track failed: %d\r\n", static_cast<int>(processed));
                return -1;
            }
        }
    }

    // Where each track's presentation starts, against the earliest.
    const AVRational movieBase = {1, static_cast<int>(movieTimeScale)};
    const int64_t minVideoPts = timeLine.MinPts(CHLSTimeLine::kVideo);
    const int64_t firstVideoDts = timeLine.FirstDts(CHLSTimeLine::kVideo);
    const int64_t videoPresentationEnd = timeLine.PresentationEnd(CHLSTimeLine::kVideo);
    int64_t videoStart = 0;
    int64_t audioStart = 0;
    if (haveVideo) {
        videoStart = av_rescale_q(minVideoPts, AVRational{1, static_cast<int>(state.m_uiVideoTimeScale)}, movieBase);
    }
    if (haveAudio) {
        audioStart = av_rescale_q(timeLine.MinPts(CHLSTimeLine::kAudio),
                                  AVRational{1, static_cast<int>(state.m_uiAudioTimeScale)}, movieBase);
    }
    // An absent track's start stays 0 and must not enter the minimum. With audio from 96000 at
    // 48000 and video from 189000 at 90000, videoStart is 100800, start is 96000, and video gets
    // an empty edit of 4800.
    const int64_t start = haveAudio && haveVideo ? std::min(videoStart, audioStart) : (haveVideo ? videoStart : audioStart);
    AP4_Result result = AP4_SUCCESS;
    if (audioTrack) {
        result = _AddEditList(*audioTrack, static_cast<AP4_UI64>(audioStart - start), 0,
                              audioTrack->GetMediaDuration(), movieTimeScale);
    }
    if (videoTrack && AP4_SUCCEEDED(result)) {
        // Decoding may start before the first shown frame: a first DTS of 183000 and a lowest PTS
        // of 189000 skip 6000 units. The clamp to 0 keeps a negative difference from wrapping in
        // the unsigned cast.
        const int64_t mediaTime = minVideoPts > firstVideoDts ? minVideoPts - firstVideoDts : 0;
        // Shown: from the first frame shown to the end of the last.
        const int64_t shown = videoPresentationEnd > minVideoPts ? videoPresentationEnd - minVideoPts : 0;
        result = _AddEditList(*videoTrack, static_cast<AP4_UI64>(videoStart - start), static_cast<AP4_UI64>(mediaTime),
                              static_cast<AP4_UI64>(shown), movieTimeScale);
    }
    if (audioTrack && AP4_SUCCEEDED(result)) {
        result = movie->AddTrack(audioTrack.get());
        // Ownership passes only once AddTrack succeeded; until then the unique_ptr deletes the
        // track.
        if (AP4_SUCCEEDED(result)) audioTrack.release();
    }
    if (videoTrack && AP4_SUCCEEDED(result)) {
        result = movie->AddTrack(videoTrack.get());
        if (AP4_SUCCEEDED(result)) videoTrack.release();
    }
    // Ids 1 and 2 are reserved for audio and video, so 3 is the next free one even with a single
    // track.
    if (AP4_SUCCEEDED(result) && movie->GetMvhdAtom() != nullptr) movie->GetMvhdAtom()->SetNextTrackId(3);
    if (AP4_FAILED(result) || movie->GetMoovAtom() == nullptr) {
        SUTURA_LOG(m_logger, sutura::LOG_FAILURE, L"WriteMoov--> the movie cannot be built: %d\r\n",
                   static_cast<int>(result));
        return -1;
    }
    return 0;
}
