#ifndef AP4_PROCESSOR_H
#define AP4_PROCESSOR_H

#include "ap4/core/Ap4Types.h"
#include "ap4/core/Ap4Results.h"

// Rewrites a file track by track. The listener hears how far the work is
// and can ask it to stop by answering a failure.
class AP4_Processor {
public:
    class ProgressListener {
    public:
        virtual ~ProgressListener() {}
        virtual AP4_Result OnProgress(unsigned int step, unsigned int total) = 0;
    };

    virtual ~AP4_Processor() {}
};

#endif
