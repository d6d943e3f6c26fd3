// The two adapters between the host's byte streams (IWeftByteStream) and the
// media layer's (AP4_ByteStream), one for each direction.
#ifndef SUTURA_STREAMS_BYTE_STREAM_H
#define SUTURA_STREAMS_BYTE_STREAM_H

#include "ap4/core/Ap4ByteStream.h"
#include "support/Log.h"
#include "support/Referenceable.h"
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

// Presents a media-layer stream as a host byte stream; holds a reference.
class CByteStream : public IWeftByteStream {
public:
    explicit CByteStream(AP4_ByteStream* stream);
    ~CByteStream() override;
    CByteStream(const CByteStream&) = delete;
    CByteStream& operator=(const CByteStream&) = delete;

    int32_t Read(void* buffer, uint32_t count, uint32_t* read, bool returnCount) override;
    int32_t Write(const void* buffer, uint32_t count, uint32_t* written) override;
    int32_t Seek(uint64_t position) override;
    uint64_t Tell() override;
    uint64_t GetSize() override;

private:
    AP4_ByteStream* m_pStream;
};

#endif
