// The time line's side of a batch's packets: each packet is classified on
// the time line (the start of a section logged); one whose section's place
// is not known yet is held, and handed on, in the order the packets came,
// once it is. Also the lines that count the packets left out.
#ifndef SUTURA_HLS_HLS_TIME_LINE_PACKETS_H
#define SUTURA_HLS_HLS_TIME_LINE_PACKETS_H

#include <deque>

#include "avglue/AvHolders.h"
#include "hls/HLSTimeLine.h"
#include "support/Log.h"

class CHLSTimeLinePackets {
public:
    enum { kResultOutOfMemory = -19010 };

    // A packet whose place is known, with its entry on the time line.
    struct Ready {
        CAvPacketPtr packet;
        CHLSTimeLine::Track track = CHLSTimeLine::kVideo;
        CHLSTimeLine::Entry entry;
    };

    CHLSTimeLinePackets(CHLSTimeLine& timeLine, const sutura::CLoggerRef& logger);

    // Classifies a packet of the track (its clock `base`): `placeable` when
    // it can be placed now (after the held packets TakeReady gives), else
    // it is held (its bytes taken over). 0 or kResultOutOfMemory.
    int Offer(CHLSTimeLine::Track track, AVPacket* pkt, AVRational base, bool& placeable,
              CHLSTimeLine::Entry& entry);
    // The first held packet, when its place is known now.
    bool TakeReady(Ready& ready);

    // The level-2 lines that count the packets the time line left out.
    static void LogDropped(const CHLSTimeLine& timeLine, const sutura::CLoggerRef& logger);

private:
    CHLSTimeLine& m_timeLine;
    const sutura::CLoggerRef& m_logger;
    std::deque<Ready> m_aHeld;
};

#endif
