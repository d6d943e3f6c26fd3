#ifndef SUTURA_STREAMS_BYTE_STREAM_H
#define SUTURA_STREAMS_BYTE_STREAM_H

#include "ap4/core/Ap4ByteStream.h"
#include "streams/Log.h"
#include "streams/Referenceable.h"
#include "sutura/Sutura.h"

// Presents a host byte stream to the media layer. The wrapped stream is not
// owned and must outlive the adapter. The adapter keeps its own position:
// when something else has moved the stream (another adapter over the same
// stream, say), it is sought back before the next read or write.
class CAP4_ByteStream : public AP4_ByteStream, public CReferenceable {
public:
    CAP4_ByteStream(IWeftByteStream* stream, const sutura::CLoggerRef& logger);

    void AddReference() override { CReferenceable::AddRef(); }
    void Release() override { CReferenceable::Release(); }

    AP4_Result ReadPartial(void* buffer, AP4_Size bytes_to_read, AP4_Size& bytes_read) override;
    AP4_Result WritePartial(const void* buffer, AP4_Size bytes_to_write, AP4_Size& bytes_written) override;
    AP4_Result Seek(AP4_Position position) override;
    AP4_Result Tell(AP4_Position& position) override;
    AP4_Result GetSize(AP4_LargeSize& size) override;

protected:
    ~CAP4_ByteStream() override = default;

private:
    // Moves the stream back to this adapter's position if it is elsewhere.
    bool _Reposition();

    IWeftByteStream* m_pStream;
    sutura::CLoggerRef m_logger;
    uint64_t m_position = 0;
};

#endif
