#ifndef AP4_PROCESSOR_H
#define AP4_PROCESSOR_H

#include "ap4/atoms/Ap4Atom.h"
#include "ap4/core/Ap4ByteStream.h"
#include "ap4/core/Ap4DataBuffer.h"
#include "ap4/core/Ap4Results.h"
#include "ap4/core/Ap4Types.h"

class AP4_AtomFactory;
class AP4_Sample;
class AP4_TrakAtom;

// Rewrites a file track by track: every top-level box is kept (the media
// data box is written anew, last), each track's handler may rewrite its
// sample descriptions and its samples, and the sample sizes and chunk
// offsets of the new 'moov' follow. Offsets past 32 bits get a 'co64' and
// a payload past 32 bits a 64-bit 'mdat' header.
//
// When Process fails (a read or write error, a sample its handler refuses,
// a listener asking to stop) the output is left incomplete: it is not a
// finished file. Callers write to a temporary name and rename it only when
// Process succeeded.
class AP4_Processor {
public:
    class ProgressListener {
    public:
        virtual ~ProgressListener() {}
        virtual AP4_Result OnProgress(unsigned int step, unsigned int total) = 0;
    };

    // Rewrites the samples (and sample descriptions) of one track.
    class TrackHandler {
    public:
        virtual ~TrackHandler() {}
        // Called once, after every sample size is known and before the
        // boxes are written: the place to change the sample entries.
        virtual AP4_Result ProcessTrack() { return AP4_SUCCESS; }
        // The size ProcessSample will give this sample.
        virtual AP4_Size GetProcessedSampleSize(AP4_Sample& sample);
        virtual AP4_Result ProcessSample(AP4_DataBuffer& data_in, AP4_DataBuffer& data_out) = 0;
    };

    AP4_Processor() = default;
    virtual ~AP4_Processor() {}
    AP4_Processor(const AP4_Processor&) = delete;
    AP4_Processor& operator=(const AP4_Processor&) = delete;

    // Reads the file at input's position and writes the new one to output.
    // The listener hears OnProgress(n, total) after each sample; an answer
    // other than AP4_SUCCESS stops Process, which returns that answer.
    // factory null: a default box factory. Fragmented files are not
    // handled (AP4_ERROR_NOT_SUPPORTED, nothing written).
    AP4_Result Process(AP4_ByteStream& input, AP4_ByteStream& output, ProgressListener* listener = nullptr,
                       AP4_AtomFactory* factory = nullptr);

    // After parsing, before anything else (a failure is returned by Process
    // before anything is written).
    virtual AP4_Result Initialize(AP4_AtomParent& top_level, AP4_ByteStream& stream,
                                  ProgressListener* listener = nullptr);
    // After every handler's ProcessTrack, before the offsets are final.
    virtual AP4_Result Finalize(AP4_AtomParent& top_level, ProgressListener* listener = nullptr);
    // The handler of a track (owned by the processor); null copies it.
    virtual TrackHandler* CreateTrackHandler(AP4_TrakAtom* trak);

    // Offsets and media data sizes above this need 64-bit fields
    // (0xFFFFFFFF; lowered by tests to reach the 64-bit forms with small files).
    void SetLargeOffsetThreshold(AP4_UI64 threshold) { m_LargeOffsetThreshold = threshold; }

private:
    AP4_UI64 m_LargeOffsetThreshold = 0xFFFFFFFFULL;
};

#endif
