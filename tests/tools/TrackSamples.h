// Every sample of a track read into memory, for tests that compare tracks.
#ifndef SUTURA_TESTS_TOOLS_TRACK_SAMPLES_H
#define SUTURA_TESTS_TOOLS_TRACK_SAMPLES_H

#include <gtest/gtest.h>

#include <vector>

#include "ap4/file/Ap4Track.h"

namespace testtools {

inline std::vector<std::vector<AP4_UI08>> ReadTrackSamples(AP4_Track& track)
{
    std::vector<std::vector<AP4_UI08>> samples;
    for (AP4_Ordinal i = 0; i < track.GetSampleCount(); ++i) {
        AP4_Sample sample;
        AP4_DataBuffer data;
        EXPECT_EQ(track.ReadSample(i, sample, data), AP4_SUCCESS) << "sample " << i;
        samples.emplace_back(data.GetData(), data.GetData() + data.GetDataSize());
    }
    return samples;
}

}  // namespace testtools

#endif
