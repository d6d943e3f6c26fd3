// A track: its 'trak' box and its samples, read from a parsed file or
// built new around a sample table.
#ifndef SUTURA_AP4_FILE_AP4_TRACK_H
#define SUTURA_AP4_FILE_AP4_TRACK_H

#include <memory>
#include <string>

#include "ap4/atoms/Ap4MovieAtoms.h"
#include "ap4/core/Ap4ByteStream.h"
#include "ap4/core/Ap4DataBuffer.h"
#include "ap4/file/Ap4Sample.h"
#include "ap4/file/Ap4SampleTable.h"

class AP4_SampleDescription;

const AP4_UI32 AP4_TRACK_DEFAULT_MOVIE_TIMESCALE = 1000;

class AP4_Track {
public:
    enum Type {
        TYPE_UNKNOWN = 0,
        TYPE_AUDIO = 1,
        TYPE_VIDEO = 2,
        TYPE_SYSTEM = 3,
        TYPE_HINT = 4,
        TYPE_TEXT = 5,
        TYPE_JPEG = 6,
        TYPE_RTP = 7,
        TYPE_SUBTITLES = 8,
    };

    // A new track: builds the whole 'trak' box (tkhd, mdia with mdhd, hdlr,
    // minf with the media header, dinf/dref/url and the 'stbl' generated
    // once from `sample_table`). The track owns the table. A movie
    // timescale of 0 means 1000. width/height are 16.16. Durations are in
    // the movie and the media timescale.
    AP4_Track(Type type, AP4_SampleTable* sample_table, AP4_UI32 track_id, AP4_UI32 movie_time_scale,
              AP4_UI64 track_duration, AP4_UI32 media_time_scale, AP4_UI64 media_duration, const char* language,
              AP4_UI32 width, AP4_UI32 height);
    // A parsed track over its 'trak' box (not owned while it has a parent),
    // reading samples from `sample_stream`.
    AP4_Track(AP4_TrakAtom& atom, AP4_ByteStream& sample_stream, AP4_UI32 movie_time_scale);
    // Deletes the sample table, and the 'trak' box when no box holds it.
    ~AP4_Track();
    AP4_Track(const AP4_Track&) = delete;
    AP4_Track& operator=(const AP4_Track&) = delete;

    Type GetType() const { return m_Type; }
    AP4_UI32 GetHandlerType() const;
    AP4_UI32 GetId() const;
    AP4_Result SetId(AP4_UI32 track_id);

    // tkhd duration, in the movie timescale.
    AP4_UI64 GetDuration() const;
    // That in milliseconds (truncated).
    AP4_UI64 GetDurationMs() const;
    AP4_UI32 GetMovieTimeScale() const { return m_MovieTimeScale; }
    // Converts the tkhd duration to the new movie timescale (nothing to
    // convert when the old one was 0).
    AP4_Result SetMovieTimeScale(AP4_UI32 time_scale);
    AP4_UI64 GetMediaDuration() const;
    AP4_UI32 GetMediaTimeScale() const;
    // 16.16 fixed point.
    AP4_UI32 GetWidth() const;
    AP4_UI32 GetHeight() const;
    std::string GetTrackLanguage() const;

    AP4_Cardinal GetSampleCount() const;
    AP4_Result GetSample(AP4_Ordinal index, AP4_Sample& sample);
    AP4_Result ReadSample(AP4_Ordinal index, AP4_Sample& sample, AP4_DataBuffer& data);
    AP4_Result GetSampleIndexForTimeStampMs(AP4_UI64 ts_ms, AP4_Ordinal& index);
    AP4_Ordinal GetNearestSyncSampleIndex(AP4_Ordinal index, bool before = true);
    AP4_SampleDescription* GetSampleDescription(AP4_Ordinal index);
    AP4_Cardinal GetSampleDescriptionCount() const;
    // Null when the track has no sample table.
    AP4_SampleTable* GetSampleTable() const { return m_SampleTable.get(); }
    AP4_TrakAtom* GetTrakAtom() const { return m_TrakAtom; }

    // The handler type's track type.
    static Type TypeFromHandler(AP4_UI32 handler_type);

private:
    AP4_TrakAtom* m_TrakAtom = nullptr;
    // A new track's box, until a box (the movie's 'moov') takes it.
    std::unique_ptr<AP4_TrakAtom> m_OwnedTrakAtom;
    Type m_Type = TYPE_UNKNOWN;
    std::unique_ptr<AP4_SampleTable> m_SampleTable;
    AP4_UI32 m_MovieTimeScale;
    AP4_TkhdAtom* m_TkhdAtom = nullptr;
    AP4_MdhdAtom* m_MdhdAtom = nullptr;
    AP4_HdlrAtom* m_HdlrAtom = nullptr;
};

#endif
