// A read-only window on another stream: `size` bytes from `offset`.
#ifndef SUTURA_AP4_CORE_AP4_SUB_STREAM_H
#define SUTURA_AP4_CORE_AP4_SUB_STREAM_H

#include "ap4/core/Ap4ByteStream.h"

// Positions are relative to the window; reads never pass its end (nor the
// container's). The container is referenced for the window's life and
// positioned before every read, so windows on one stream can be read in
// turn. Created with a reference count of 1.
class AP4_SubStream : public AP4_ByteStream {
public:
    AP4_SubStream(AP4_ByteStream& container, AP4_Position offset, AP4_LargeSize size);
    AP4_SubStream(const AP4_SubStream&) = delete;
    AP4_SubStream& operator=(const AP4_SubStream&) = delete;

    void AddReference() override;
    void Release() override;
    // At the end of the window: AP4_ERROR_EOS.
    AP4_Result ReadPartial(void* buffer, AP4_Size bytes_to_read, AP4_Size& bytes_read) override;
    // AP4_ERROR_NOT_SUPPORTED.
    AP4_Result WritePartial(const void* buffer, AP4_Size bytes_to_write, AP4_Size& bytes_written) override;
    // Past the end of the window: AP4_FAILURE (the end itself is allowed).
    AP4_Result Seek(AP4_Position position) override;
    AP4_Result Tell(AP4_Position& position) override;
    AP4_Result GetSize(AP4_LargeSize& size) override;

protected:
    ~AP4_SubStream() override;

private:
    AP4_ByteStream& m_Container;
    AP4_Position m_Offset;
    AP4_LargeSize m_Size;
    AP4_Position m_Position = 0;
    AP4_Cardinal m_ReferenceCount = 1;
};

#endif
