/*
 * Joins a 'trak' box and a sample table behind one set of accessors. A new track has its box tree
 * built from the constructor arguments, while a parsed track uses a tree that already exists; both
 * then cache pointers to the header boxes. The getters read through these pointers and give 0 or
 * an empty string when a box is absent, and the sample calls are passed on to the table. The
 * cached pointers lead into the 'trak' box, so they are good only while that box lives.
 */
#include "ap4/file/Ap4Track.h"

#include <memory>

#include "ap4/file/Ap4AtomSampleTable.h"
#include "ap4/file/Ap4TimeHelpers.h"

namespace {

// Hands `child` to `parent`; on failure it is deleted with the holder.
AP4_Result Attach(AP4_AtomParent& parent, std::unique_ptr<AP4_Atom> child)
{
    AP4_CHECK(parent.AddChild(child.get()));
    child.release();
    return AP4_SUCCESS;
}

struct HandlerInfo {
    AP4_UI32 handler_type;
    const char* name;
};

// Covers fewer types than TypeFromHandler: TYPE_SYSTEM, for one, gets handler type 0 and an empty
// name.
HandlerInfo HandlerFor(AP4_Track::Type type)
{
    switch (type) {
        case AP4_Track::TYPE_AUDIO:
            return {AP4_HANDLER_TYPE_SOUN, "Bento4 Sound Handler"};
        case AP4_Track::TYPE_VIDEO:
            return {AP4_HANDLER_TYPE_VIDE, "Bento4 Video Handler"};
        case AP4_Track::TYPE_HINT:
            return {AP4_HANDLER_TYPE_HINT, "Bento4 Hint Handler"};
        case AP4_Track::TYPE_TEXT:
            return {AP4_HANDLER_TYPE_TEXT, "Bento4 Text Handler"};
        case AP4_Track::TYPE_SUBTITLES:
            return {AP4_HANDLER_TYPE_SUBT, "Bento4 Subtitle Handler"};
        default:
            return {0, ""};
    }
}

// A type without a case of its own gets the null media header, so 'minf' is not built without a
// media header.
std::unique_ptr<AP4_Atom> MediaHeaderFor(AP4_Track::Type type)
{
    switch (type) {
        case AP4_Track::TYPE_AUDIO:
            return std::make_unique<AP4_SmhdAtom>();
        case AP4_Track::TYPE_VIDEO:
            return std::make_unique<AP4_VmhdAtom>();
        case AP4_Track::TYPE_SUBTITLES:
            return std::make_unique<AP4_SthdAtom>();
        default:
            return std::make_unique<AP4_NmhdAtom>();
    }
}

// Builds tkhd, mdia/(mdhd, hdlr, minf/(media header, dinf/dref/url, stbl))
// into `trak`.
AP4_Result BuildTrak(AP4_TrakAtom& trak, AP4_Track::Type type, AP4_SampleTable* table, AP4_UI32 track_id,
                     AP4_UI64 track_duration, AP4_UI32 media_time_scale, AP4_UI64 media_duration,
                     const char* language, AP4_UI32 width, AP4_UI32 height)
{
    // The volume is 8.8 fixed point, so 0x0100 is 1.0, full volume; tracks other than audio get 0.
    const AP4_UI16 volume = type == AP4_Track::TYPE_AUDIO ? 0x0100 : 0;
    AP4_CHECK(Attach(trak, std::make_unique<AP4_TkhdAtom>(0, 0, track_id, track_duration, volume, width, height)));

    // Each container is filled while its holder still owns it and is attached afterwards, so a
    // failure on the way deletes the unfinished branch. As 'mdia' joins 'trak' last, a failed
    // build leaves at most 'tkhd' in place.
    auto mdia = std::make_unique<AP4_ContainerAtom>(AP4_ATOM_TYPE_MDIA);
    AP4_CHECK(Attach(*mdia, std::make_unique<AP4_MdhdAtom>(0, 0, media_time_scale, media_duration, language)));
    const HandlerInfo handler = HandlerFor(type);
    AP4_CHECK(Attach(*mdia, std::make_unique<AP4_HdlrAtom>(handler.handler_type, handler.name)));

    auto minf = std::make_unique<AP4_ContainerAtom>(AP4_ATOM_TYPE_MINF);
    AP4_CHECK(Attach(*minf, MediaHeaderFor(type)));
    auto dinf = std::make_unique<AP4_ContainerAtom>(AP4_ATOM_TYPE_DINF);
    auto dref = std::make_unique<AP4_DrefAtom>();
    // Sample descriptions name their data source by an index into 'dref', so it needs an entry.
    AP4_CHECK(Attach(*dref, std::make_unique<AP4_UrlAtom>()));
    AP4_CHECK(Attach(*dinf, std::move(dref)));
    AP4_CHECK(Attach(*minf, std::move(dinf)));

    if (table) {
        AP4_ContainerAtom* stbl = nullptr;
        // A table that cannot produce its boxes does not stop the build: the track then has its
        // headers but no 'stbl'.
        if (AP4_SUCCEEDED(table->GenerateStblAtom(stbl)) && stbl) {
            AP4_CHECK(Attach(*minf, std::unique_ptr<AP4_Atom>(stbl)));
        } else {
            delete stbl;
        }
    }
    AP4_CHECK(Attach(*mdia, std::move(minf)));
    return Attach(trak, std::move(mdia));
}

}  // namespace

AP4_Track::AP4_Track(Type type, AP4_SampleTable* sample_table, AP4_UI32 track_id, AP4_UI32 movie_time_scale,
                     AP4_UI64 track_duration, AP4_UI32 media_time_scale, AP4_UI64 media_duration,
                     const char* language, AP4_UI32 width, AP4_UI32 height)
    : m_OwnedTrakAtom(std::make_unique<AP4_TrakAtom>()),
      m_Type(type),
      m_SampleTable(sample_table),
      m_MovieTimeScale(movie_time_scale ? movie_time_scale : AP4_TRACK_DEFAULT_MOVIE_TIMESCALE)
{
    m_TrakAtom = m_OwnedTrakAtom.get();
    // Only running out of memory stops the build; what was built stays.
    static_cast<void>(BuildTrak(*m_TrakAtom, type, sample_table, track_id, track_duration, media_time_scale,
                                media_duration, language, width, height));
    // Looked up after the build, since the boxes exist only then. A box that was not built leaves
    // a null pointer, which the getters check for.
    m_TkhdAtom = m_TrakAtom->GetTkhdAtom();
    m_MdhdAtom = m_TrakAtom->GetMdhdAtom();
    m_HdlrAtom = m_TrakAtom->GetHdlrAtom();
}

AP4_Track::AP4_Track(AP4_TrakAtom& atom, AP4_ByteStream& sample_stream, AP4_UI32 movie_time_scale)
    : m_TrakAtom(&atom), m_MovieTimeScale(movie_time_scale)
{
    m_TkhdAtom = atom.GetTkhdAtom();
    m_MdhdAtom = atom.GetMdhdAtom();
    m_HdlrAtom = atom.GetHdlrAtom();
    // Without 'hdlr' the type stays TYPE_UNKNOWN.
    if (m_HdlrAtom) m_Type = TypeFromHandler(m_HdlrAtom->GetHandlerType());
    // If this path is not there, the track has no table: it reports 0 samples and GetSample fails.
    if (auto* stbl = dynamic_cast<AP4_ContainerAtom*>(atom.FindChild("mdia/minf/stbl"))) {
        m_SampleTable = std::make_unique<AP4_AtomSampleTable>(stbl, sample_stream);
    }
}

// A new track's box is deleted by its holder while it has no parent; otherwise the holder lets go
// of it, as deleting it twice would corrupt memory. Asking for the parent needs a live box, so a
// new track has to be destroyed before the tree that took its box.
AP4_Track::~AP4_Track()
{
    m_SampleTable.reset();
    // Once attached, the box belongs to its parent.
    if (m_OwnedTrakAtom && m_OwnedTrakAtom->GetParent() != nullptr) static_cast<void>(m_OwnedTrakAtom.release());
}

// Several handler types share a track type, so the way back is not exact: AP4_HANDLER_TYPE_TX3G
// gives TYPE_TEXT, for which HandlerFor gives AP4_HANDLER_TYPE_TEXT.
AP4_Track::Type AP4_Track::TypeFromHandler(AP4_UI32 handler_type)
{
    switch (handler_type) {
        case AP4_HANDLER_TYPE_SOUN:
            return TYPE_AUDIO;
        case AP4_HANDLER_TYPE_VIDE:
            return TYPE_VIDEO;
        case AP4_HANDLER_TYPE_HINT:
            return TYPE_HINT;
        case AP4_HANDLER_TYPE_ODSM:
        case AP4_HANDLER_TYPE_SDSM:
            return TYPE_SYSTEM;
        case AP4_HANDLER_TYPE_TEXT:
        case AP4_HANDLER_TYPE_TX3G:
            return TYPE_TEXT;
        case AP4_HANDLER_TYPE_JPEG:
            return TYPE_JPEG;
        case AP4_HANDLER_TYPE_SUBT:
        case AP4_HANDLER_TYPE_SBTL:
            return TYPE_SUBTITLES;
        default:
            return TYPE_UNKNOWN;
    }
}

AP4_UI32 AP4_Track::GetHandlerType() const
{
    return m_HdlrAtom ? m_HdlrAtom->GetHandlerType() : 0;
}

AP4_UI32 AP4_Track::GetId() const
{
    return m_TkhdAtom ? m_TkhdAtom->GetTrackId() : 0;
}

AP4_Result AP4_Track::SetId(AP4_UI32 track_id)
{
    if (m_TkhdAtom == nullptr) return AP4_ERROR_INVALID_STATE;
    m_TkhdAtom->SetTrackId(track_id);
    return AP4_SUCCESS;
}

AP4_UI64 AP4_Track::GetDuration() const
{
    return m_TkhdAtom ? m_TkhdAtom->GetDuration() : 0;
}

// The movie timescale applies because the duration comes from 'tkhd', not 'mdhd'. A duration of
// 1500 at timescale 600 gives 2500 ms; a timescale of 0 gives 0.
AP4_UI64 AP4_Track::GetDurationMs() const
{
    return AP4_DurationMsFromUnits(GetDuration(), m_MovieTimeScale);
}

AP4_Result AP4_Track::SetMovieTimeScale(AP4_UI32 time_scale)
{
    if (m_TkhdAtom == nullptr) return AP4_ERROR_INVALID_STATE;
    if (m_MovieTimeScale != 0) {
        // The conversion needs the old timescale, so m_MovieTimeScale is replaced only afterwards:
        // 5000 at 1000 becomes 3000 at 600. If SetDuration fails, the old timescale stays with the
        // old duration.
        AP4_CHECK(m_TkhdAtom->SetDuration(AP4_ConvertTime(m_TkhdAtom->GetDuration(), m_MovieTimeScale, time_scale)));
    }
    m_MovieTimeScale = time_scale;
    return AP4_SUCCESS;
}

AP4_UI64 AP4_Track::GetMediaDuration() const
{
    return m_MdhdAtom ? m_MdhdAtom->GetDuration() : 0;
}

AP4_UI32 AP4_Track::GetMediaTimeScale() const
{
    return m_MdhdAtom ? m_MdhdAtom->GetTimeScale() : 0;
}

AP4_UI32 AP4_Track::GetWidth() const
{
    return m_TkhdAtom ? m_TkhdAtom->GetWidth() : 0;
}

AP4_UI32 AP4_Track::GetHeight() const
{
    return m_TkhdAtom ? m_TkhdAtom->GetHeight() : 0;
}

std::string AP4_Track::GetTrackLanguage() const
{
    return m_MdhdAtom ? m_MdhdAtom->GetLanguage() : std::string();
}

AP4_Cardinal AP4_Track::GetSampleCount() const
{
    return m_SampleTable ? m_SampleTable->GetSampleCount() : 0;
}

AP4_Result AP4_Track::GetSample(AP4_Ordinal index, AP4_Sample& sample)
{
    if (!m_SampleTable) return AP4_FAILURE;
    return m_SampleTable->GetSample(index, sample);
}

AP4_Result AP4_Track::ReadSample(AP4_Ordinal index, AP4_Sample& sample, AP4_DataBuffer& data)
{
    // The sample is looked up before its data is read, so it can be filled in even when the read
    // fails.
    AP4_CHECK(GetSample(index, sample));
    return sample.ReadData(data);
}

AP4_Result AP4_Track::GetSampleIndexForTimeStampMs(AP4_UI64 ts_ms, AP4_Ordinal& index)
{
    if (!m_SampleTable) return AP4_FAILURE;
    // The table searches in media units, so the time is converted first and rounded to the nearest
    // unit: 33 ms at timescale 90000 becomes 2970. Without 'mdhd' the timescale is 0 and the
    // search is for time 0.
    return m_SampleTable->GetSampleIndexForTimeStamp(AP4_ConvertTime(ts_ms, 1000, GetMediaTimeScale()), index);
}

AP4_Ordinal AP4_Track::GetNearestSyncSampleIndex(AP4_Ordinal index, bool before)
{
    // With nothing to search, the index comes back unchanged.
    if (!m_SampleTable) return index;
    return m_SampleTable->GetNearestSyncSampleIndex(index, before);
}

AP4_SampleDescription* AP4_Track::GetSampleDescription(AP4_Ordinal index)
{
    return m_SampleTable ? m_SampleTable->GetSampleDescription(index) : nullptr;
}

AP4_Cardinal AP4_Track::GetSampleDescriptionCount() const
{
    return m_SampleTable ? m_SampleTable->GetSampleDescriptionCount() : 0;
}
