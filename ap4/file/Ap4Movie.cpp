/*
 * Ties a 'moov' box to the track objects that work on its 'trak' children. A movie starts either
 * empty, with a fresh 'moov' and 'mvhd', or from a parsed box, with one track made per 'trak';
 * AddTrack then extends both the track list and the box, keeping them in step. Timescale and
 * duration are not stored here but read from 'mvhd' on each call. The 'moov' is deleted with the
 * movie only while the movie owns it and no parent holds it.
 */
#include "ap4/file/Ap4Movie.h"

#include <memory>

#include "ap4/file/Ap4TimeHelpers.h"

AP4_Movie::AP4_Movie(AP4_UI32 time_scale, AP4_UI64 duration)
    : m_OwnedMoovAtom(std::make_unique<AP4_ContainerAtom>(AP4_ATOM_TYPE_MOOV))
{
    m_MoovAtom = m_OwnedMoovAtom.get();
    auto mvhd = std::make_unique<AP4_MvhdAtom>(0, 0, time_scale, duration);
    // Released only once 'moov' has taken it; on failure the box is deleted, m_MvhdAtom stays null
    // and the getters return 0.
    if (AP4_SUCCEEDED(m_MoovAtom->AddChild(mvhd.get()))) m_MvhdAtom = mvhd.release();
}

AP4_Movie::AP4_Movie(AP4_ContainerAtom* moov, AP4_ByteStream& sample_stream, bool transfer_moov_ownership)
    : m_MoovAtom(moov)
{
    if (transfer_moov_ownership && moov && moov->GetParent() == nullptr) m_OwnedMoovAtom.reset(moov);
    if (m_MoovAtom == nullptr) return;
    m_MvhdAtom = dynamic_cast<AP4_MvhdAtom*>(m_MoovAtom->GetChild(AP4_ATOM_TYPE_MVHD));
    // Read after m_MvhdAtom is set, since GetTimeScale returns 0 without it; every track gets this
    // value.
    const AP4_UI32 time_scale = GetTimeScale();
    for (AP4_List<AP4_Atom>::Item* item = m_MoovAtom->GetChildren().FirstItem(); item; item = item->GetNext()) {
        auto* trak = dynamic_cast<AP4_TrakAtom*>(item->GetData());
        if (trak == nullptr) continue;
        auto track = std::make_unique<AP4_Track>(*trak, sample_stream, time_scale);
        // A track that cannot be listed is deleted by its unique_ptr, and the loop goes on with
        // the next one.
        if (AP4_SUCCEEDED(m_Tracks.Add(track.get()))) track.release();
    }
}

AP4_Movie::~AP4_Movie()
{
    // The tracks refer to boxes inside 'moov', so they go while it still exists.
    m_Tracks.DeleteReferences();
    // A box held by a parent (the file's top level) belongs to it.
    if (m_OwnedMoovAtom && m_OwnedMoovAtom->GetParent() != nullptr) static_cast<void>(m_OwnedMoovAtom.release());
}

AP4_Track* AP4_Movie::GetTrack(AP4_UI32 track_id)
{
    for (AP4_List<AP4_Track>::Item* item = m_Tracks.FirstItem(); item; item = item->GetNext()) {
        if (item->GetData()->GetId() == track_id) return item->GetData();
    }
    return nullptr;
}

// index counts down over matching tracks only: index 1 passes the first track of the type and
// returns the second.
AP4_Track* AP4_Movie::GetTrack(AP4_Track::Type type, AP4_Ordinal index)
{
    for (AP4_List<AP4_Track>::Item* item = m_Tracks.FirstItem(); item; item = item->GetNext()) {
        if (item->GetData()->GetType() != type) continue;
        if (index == 0) return item->GetData();
        --index;
    }
    return nullptr;
}

// Ownership passes only on success; after an error the caller still owns the track, though its id
// and timescale, and the 'mvhd' values, may already have changed.
AP4_Result AP4_Movie::AddTrack(AP4_Track* track)
{
    if (track == nullptr || track->GetTrakAtom() == nullptr) return AP4_ERROR_INVALID_PARAMETERS;
    if (m_MoovAtom == nullptr) return AP4_ERROR_INVALID_STATE;
    AP4_TrakAtom* trak = track->GetTrakAtom();
    // A 'trak' that already sits in a parent is refused, as a box can belong to only one.
    if (trak->GetParent() != nullptr) return AP4_ERROR_INVALID_PARAMETERS;

    if (track->GetId() == 0) AP4_CHECK(track->SetId(m_Tracks.ItemCount() + 1));
    if (m_MvhdAtom) {
        if (m_MvhdAtom->GetTimeScale() == 0) AP4_CHECK(m_MvhdAtom->SetTimeScale(track->GetMediaTimeScale()));
        // Must precede the duration test, so that both durations are in the same units: at
        // timescale 1000, a 5000 track raises a 3000 movie to 5000.
        AP4_CHECK(track->SetMovieTimeScale(m_MvhdAtom->GetTimeScale()));
        if (track->GetDuration() > m_MvhdAtom->GetDuration()) AP4_CHECK(m_MvhdAtom->SetDuration(track->GetDuration()));
    }
    AP4_CHECK(m_Tracks.Add(track));
    const AP4_Result result = m_MoovAtom->AddChild(trak);
    if (AP4_FAILED(result)) {
        // Takes the track out again, so the list never holds one whose 'trak' is not in 'moov'.
        static_cast<void>(m_Tracks.Remove(track));
        return result;
    }
    return AP4_SUCCESS;
}

AP4_UI32 AP4_Movie::GetTimeScale() const
{
    return m_MvhdAtom ? m_MvhdAtom->GetTimeScale() : 0;
}

AP4_UI64 AP4_Movie::GetDuration() const
{
    return m_MvhdAtom ? m_MvhdAtom->GetDuration() : 0;
}

AP4_UI64 AP4_Movie::GetDurationMs() const
{
    return m_MvhdAtom ? m_MvhdAtom->GetDurationMs() : 0;
}

// An 'mvex' box in 'moov' announces movie fragments. It is looked up on each call, so one added
// later is seen.
bool AP4_Movie::HasFragments() const
{
    return m_MoovAtom && m_MoovAtom->GetChild(AP4_ATOM_TYPE_MVEX) != nullptr;
}
