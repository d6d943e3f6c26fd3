#ifndef SUTURA_STREAMS_HLS_RELEASABLE_STREAM_H
#define SUTURA_STREAMS_HLS_RELEASABLE_STREAM_H

// A batch stream that can let go of the bytes read from it. The writer asks
// for that once it will not read the batch again, so that the memory a
// batch takes shrinks as it is demultiplexed.
class IHLSReleasableStream {
public:
    // From now on (until the batch is emptied), bytes once read are let go.
    virtual void ReleaseReadBytes() = 0;

protected:
    ~IHLSReleasableStream() = default;
};

#endif
