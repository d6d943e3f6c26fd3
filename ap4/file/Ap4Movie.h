// A movie: its 'moov' box and its tracks.
#ifndef SUTURA_AP4_FILE_AP4_MOVIE_H
#define SUTURA_AP4_FILE_AP4_MOVIE_H

#include <memory>

#include "ap4/atoms/Ap4MovieAtoms.h"
#include "ap4/core/Ap4ByteStream.h"
#include "ap4/core/Ap4List.h"
#include "ap4/file/Ap4Track.h"

class AP4_Movie {
public:
    // A new movie: a 'moov' holding one 'mvhd' with this timescale and
    // duration.
    explicit AP4_Movie(AP4_UI32 time_scale = 0, AP4_UI64 duration = 0);
    // A parsed movie: one track per 'trak' child, in order, reading samples
    // from `sample_stream`. The movie owns the box when asked to and the
    // box has no parent (a box with a parent belongs to it).
    AP4_Movie(AP4_ContainerAtom* moov, AP4_ByteStream& sample_stream, bool transfer_moov_ownership = true);
    // Deletes the tracks, and the 'moov' box when it owns it.
    ~AP4_Movie();
    AP4_Movie(const AP4_Movie&) = delete;
    AP4_Movie& operator=(const AP4_Movie&) = delete;

    AP4_List<AP4_Track>& GetTracks() { return m_Tracks; }
    // By track id; null when there is none.
    AP4_Track* GetTrack(AP4_UI32 track_id);
    // The index-th track of a type; null when there is none.
    AP4_Track* GetTrack(AP4_Track::Type type, AP4_Ordinal index = 0);

    // A track id of 0 becomes (tracks so far) + 1; an 'mvhd' timescale of
    // 0 takes the track's media timescale; the track's duration moves to
    // the movie timescale and the movie's duration grows to cover it; the
    // 'trak' box is appended to 'moov'. The movie then owns the track.
    AP4_Result AddTrack(AP4_Track* track);

    // From 'mvhd' (0 when there is none).
    AP4_UI32 GetTimeScale() const;
    AP4_UI64 GetDuration() const;
    // Rounded to the nearest millisecond.
    AP4_UI64 GetDurationMs() const;
    bool HasFragments() const;

    AP4_ContainerAtom* GetMoovAtom() const { return m_MoovAtom; }
    AP4_MvhdAtom* GetMvhdAtom() const { return m_MvhdAtom; }

private:
    AP4_ContainerAtom* m_MoovAtom = nullptr;
    // The box when the movie owns it, until a parent (the file) takes it.
    std::unique_ptr<AP4_ContainerAtom> m_OwnedMoovAtom;
    AP4_MvhdAtom* m_MvhdAtom = nullptr;
    AP4_List<AP4_Track> m_Tracks;
};

#endif
