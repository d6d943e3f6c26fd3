/*
 * Sorts packets into those that can be placed at once and those that must wait for their section's
 * offset. Offer classifies each packet and queues it when the offset is still open; TakeReady
 * later hands the queue out from its front. The caller drains TakeReady before placing the packet
 * Offer just passed, or decoding order within a track is lost.
 */
#include "hls/HLSTimeLinePackets.h"

#include <new>

CHLSTimeLinePackets::CHLSTimeLinePackets(CHLSTimeLine& timeLine, const sutura::CLoggerRef& logger)
    : m_timeLine(timeLine), m_logger(logger)
{
}

int CHLSTimeLinePackets::Offer(CHLSTimeLine::Track track, AVPacket* pkt, AVRational base, bool& placeable,
                               CHLSTimeLine::Entry& entry)
{
    CHLSTimeLine::Stamps raw;
    raw.dts = pkt->dts;
    raw.pts = pkt->pts;
    raw.duration = pkt->duration;
    CHLSTimeLine::Event event;
    entry = m_timeLine.Classify(track, raw, &event);
    const char* name = track == CHLSTimeLine::kVideo ? "video" : "audio";
    if (event.opened && event.tagged) {
        // Sections count from 0 in the entry and from 1 in the log.
        SUTURA_LOG(m_logger, sutura::LOG_TRACE, L"a discontinuity tag: section %u of the time line starts\r\n",
                   static_cast<unsigned int>(entry.section + 1));
    } else if (event.opened) {
        // The step is in ticks of `base`: -180000 at 1/90000 gives -2.0, logged as "go back by
        // 2.000 s".
        const double seconds = static_cast<double>(event.step) * av_q2d(base);
        SUTURA_LOG(m_logger, sutura::LOG_WARNING,
                   L"the %hs time stamps %hs by %.3f s without a discontinuity tag: section %u of the time line "
                   L"starts\r\n",
                   name, seconds < 0 ? "go back" : "jump forward", seconds < 0 ? -seconds : seconds,
                   static_cast<unsigned int>(entry.section + 1));
    }
    placeable = m_timeLine.IsPlaceable(entry);
    // The packet stays with the caller here; only a held one is emptied.
    if (placeable) return 0;
    Ready held;
    held.packet.reset(av_packet_alloc());
    if (!held.packet) return kResultOutOfMemory;
    // From here `pkt` is blank, so the caller cannot offer it again, even when the queueing below
    // fails.
    av_packet_move_ref(held.packet.get(), pkt);
    held.track = track;
    held.entry = entry;
    try {
        m_aHeld.push_back(std::move(held));
    } catch (const std::bad_alloc&) {
        return kResultOutOfMemory;
    }
    return 0;
}

bool CHLSTimeLinePackets::TakeReady(Ready& ready)
{
    // Only the front is tested: a waiting front keeps back all behind it, which preserves arrival
    // order.
    if (m_aHeld.empty() || !m_timeLine.IsPlaceable(m_aHeld.front().entry)) return false;
    ready = std::move(m_aHeld.front());
    m_aHeld.pop_front();
    return true;
}

void CHLSTimeLinePackets::LogDropped(const CHLSTimeLine& timeLine, const sutura::CLoggerRef& logger)
{
    struct Reason {
        CHLSTimeLine::DropReason reason;
        const wchar_t* line;
    };
    static const Reason kReasons[] = {
        {CHLSTimeLine::kDropRepeated, L"%u video and %u audio packets repeated earlier time stamps and were left out\r\n"},
        {CHLSTimeLine::kDropUntimed, L"%u video and %u audio packets had no time stamps and were left out\r\n"},
        {CHLSTimeLine::kDropUnreadable, L"%u video and %u audio packets could not be read and were left out\r\n"},
    };
    for (const Reason& reason : kReasons) {
        const unsigned int video = timeLine.Dropped(CHLSTimeLine::kVideo, reason.reason);
        const unsigned int audio = timeLine.Dropped(CHLSTimeLine::kAudio, reason.reason);
        // The arguments follow the order in the format strings, video first; a reason with no
        // packets logs nothing.
        if (video + audio > 0) SUTURA_LOG(logger, sutura::LOG_WARNING, reason.line, video, audio);
    }
}
