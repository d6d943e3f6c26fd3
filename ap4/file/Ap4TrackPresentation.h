// How a track shows its media, as its edit list says: the reading side of
// AP4_TrakAtom::AddEditList.
#ifndef SUTURA_AP4_FILE_AP4_TRACK_PRESENTATION_H
#define SUTURA_AP4_FILE_AP4_TRACK_PRESENTATION_H

#include "ap4/file/Ap4Track.h"

// How one track shows its media, from its edit list: the empty edits
// before the media, then the media shown from media_start on. Without an
// edit list, all of its media from the start.
struct AP4_TrackPresentation {
    AP4_UI64 empty = 0;        // movie time scale
    AP4_UI64 media_start = 0;  // media time scale
    AP4_UI64 shown = 0;        // media time scale: how much of the media is shown
    AP4_UI64 duration = 0;     // movie time scale: the whole, empty edits included (the track's own)

    static AP4_TrackPresentation Of(AP4_Track& track);
};

#endif
