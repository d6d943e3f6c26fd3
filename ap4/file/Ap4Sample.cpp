/*
 * Keeps the place, timing and description index of one sample, and reads its bytes from a shared,
 * reference-counted stream. Each sample that points to a stream holds one reference to it: the
 * constructors, assignment and SetDataStream add it, and the destructor or a replacement gives it
 * back. ReadData checks the requested range against the sample and then the stream before it
 * resizes the caller's buffer, seeks and reads.
 */
#include "ap4/file/Ap4Sample.h"

#include "ap4/core/Ap4Limits.h"
#include "ap4/core/Ap4Utils.h"

AP4_Sample::AP4_Sample() = default;

AP4_Sample::AP4_Sample(AP4_ByteStream& data_stream, AP4_Position offset, AP4_Size size, AP4_UI32 duration,
                       AP4_Ordinal description_index, AP4_UI64 dts, AP4_UI32 cts_delta, bool is_sync)
    : m_DataStream(&data_stream),
      m_Offset(offset),
      m_Size(size),
      m_Duration(duration),
      m_DescriptionIndex(description_index),
      m_Dts(dts),
      m_CtsDelta(cts_delta),
      m_IsSync(is_sync)
{
    m_DataStream->AddReference();
}

AP4_Sample::AP4_Sample(const AP4_Sample& other)
    : m_DataStream(other.m_DataStream),
      m_Offset(other.m_Offset),
      m_Size(other.m_Size),
      m_Duration(other.m_Duration),
      m_DescriptionIndex(other.m_DescriptionIndex),
      m_Dts(other.m_Dts),
      m_CtsDelta(other.m_CtsDelta),
      m_IsSync(other.m_IsSync)
{
    // Both samples now point to the same stream, and each destructor releases once, so the copy
    // needs a reference of its own.
    if (m_DataStream) m_DataStream->AddReference();
}

AP4_Sample& AP4_Sample::operator=(const AP4_Sample& other)
{
    if (this == &other) return *this;
    // Reference the new stream first: it may be the one held now.
    if (other.m_DataStream) other.m_DataStream->AddReference();
    if (m_DataStream) m_DataStream->Release();
    m_DataStream = other.m_DataStream;
    m_Offset = other.m_Offset;
    m_Size = other.m_Size;
    m_Duration = other.m_Duration;
    m_DescriptionIndex = other.m_DescriptionIndex;
    m_Dts = other.m_Dts;
    m_CtsDelta = other.m_CtsDelta;
    m_IsSync = other.m_IsSync;
    return *this;
}

AP4_Sample::~AP4_Sample()
{
    if (m_DataStream) m_DataStream->Release();
}

AP4_ByteStream* AP4_Sample::GetDataStream()
{
    if (m_DataStream) m_DataStream->AddReference();
    return m_DataStream;
}

void AP4_Sample::SetDataStream(AP4_ByteStream& stream)
{
    // Referenced before the old one is released: if both are the same stream, its count cannot
    // fall to zero in between.
    stream.AddReference();
    if (m_DataStream) m_DataStream->Release();
    m_DataStream = &stream;
}

AP4_Result AP4_Sample::ReadData(AP4_DataBuffer& data)
{
    return ReadData(data, m_Size, 0);
}

AP4_Result AP4_Sample::ReadData(AP4_DataBuffer& data, AP4_Size size, AP4_Size offset)
{
    if (m_DataStream == nullptr) return AP4_FAILURE;
    // Summed in 64 bits so that a large size plus offset does not wrap. In a sample of 100 bytes,
    // offset 90 with size 20 gives 110 and is refused.
    const AP4_UI64 wanted = static_cast<AP4_UI64>(size) + offset;
    if (wanted > m_Size) return AP4_FAILURE;
    AP4_LargeSize stream_size = 0;
    AP4_CHECK(m_DataStream->GetSize(stream_size));
    if (wanted > stream_size) return AP4_ERROR_OUT_OF_RANGE;
    // An empty read empties the buffer and leaves the stream position alone.
    if (size == 0) return data.SetDataSize(0);
    // The range itself must lie in the stream too.
    AP4_UI64 start = 0;
    AP4_UI64 end = 0;
    // With m_Offset 1000, offset 10 and size 20, start is 1010 and end 1030, so the stream must
    // hold at least 1030 bytes. The checked additions refuse positions that would wrap to a small
    // number and pass the comparison.
    if (!AP4_CheckedAdd(m_Offset, offset, start) || !AP4_CheckedAdd(start, size, end) || end > stream_size) {
        return AP4_ERROR_OUT_OF_RANGE;
    }
    if (size > AP4_MAX_SAMPLE_SIZE) return AP4_ERROR_OUT_OF_RANGE;
    if (AP4_FAILED(data.SetDataSize(size))) return AP4_ERROR_OUT_OF_MEMORY;
    // The buffer already has its new size here, so after a failed seek or read its size does not
    // tell how much is valid; go by the result.
    AP4_CHECK(m_DataStream->Seek(start));
    return m_DataStream->Read(data.UseData(), size);
}
