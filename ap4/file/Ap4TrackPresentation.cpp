#include "ap4/file/Ap4TrackPresentation.h"

#include "ap4/atoms/Ap4MovieAtoms.h"
#include "ap4/core/Ap4Utils.h"
#include "ap4/file/Ap4TimeHelpers.h"

AP4_TrackPresentation AP4_TrackPresentation::Of(AP4_Track& track)
{
    AP4_TrackPresentation presentation;
    const AP4_UI32 movieScale = track.GetMovieTimeScale();
    const AP4_UI32 mediaScale = track.GetMediaTimeScale();
    const AP4_UI64 mediaDuration = track.GetMediaDuration();
    AP4_TrakAtom* trak = track.GetTrakAtom();
    auto* elst = trak ? dynamic_cast<AP4_ElstAtom*>(trak->FindChild("edts/elst")) : nullptr;
    bool media = false;
    if (elst != nullptr) {
        for (const AP4_ElstEntry& entry : elst->GetEntries()) {
            if (entry.m_MediaTime < 0) {
                if (!media) presentation.empty = AP4_SaturatingAdd(presentation.empty, entry.m_SegmentDuration);
                presentation.duration = AP4_SaturatingAdd(presentation.duration, entry.m_SegmentDuration);
                continue;
            }
            const AP4_UI64 from = static_cast<AP4_UI64>(entry.m_MediaTime);
            if (!media) presentation.media_start = from;
            media = true;
            // A segment of no duration shows the rest of the media.
            const AP4_UI64 shown = entry.m_SegmentDuration != 0
                                       ? AP4_ConvertTime(entry.m_SegmentDuration, movieScale, mediaScale)
                                       : (mediaDuration > from ? mediaDuration - from : 0);
            presentation.shown = AP4_SaturatingAdd(presentation.shown, shown);
            presentation.duration =
                AP4_SaturatingAdd(presentation.duration, entry.m_SegmentDuration != 0
                                                        ? entry.m_SegmentDuration
                                                        : AP4_ConvertTime(shown, mediaScale, movieScale));
        }
    }
    if (!media) {
        // All the media, after the empty edits if there are some.
        presentation.media_start = 0;
        presentation.shown = mediaDuration;
        presentation.duration =
            AP4_SaturatingAdd(presentation.duration, AP4_ConvertTime(mediaDuration, mediaScale, movieScale));
    }
    // The track's own duration where it gives one: the edits' sum as its
    // muxer worked it out.
    if (track.GetDuration() != 0) presentation.duration = track.GetDuration();
    return presentation;
}
