#ifndef SUTURA_AP4_FILE_AP4_SAMPLE_H
#define SUTURA_AP4_FILE_AP4_SAMPLE_H

#include "ap4/core/Ap4ByteStream.h"
#include "ap4/core/Ap4DataBuffer.h"
#include "ap4/core/Ap4Types.h"

// One sample of a track: where its bytes are, how long it lasts, when it
// is decoded and shown. Holds a reference to its data stream.
class AP4_Sample {
public:
    AP4_Sample();
    AP4_Sample(AP4_ByteStream& data_stream, AP4_Position offset, AP4_Size size, AP4_UI32 duration,
               AP4_Ordinal description_index, AP4_UI64 dts, AP4_UI32 cts_delta, bool is_sync);
    AP4_Sample(const AP4_Sample& other);
    AP4_Sample& operator=(const AP4_Sample& other);
    ~AP4_Sample();

    // Reads the whole sample (size bytes at offset) into `data`.
    AP4_Result ReadData(AP4_DataBuffer& data);
    // Reads `size` bytes starting `offset` bytes into the sample.
    AP4_Result ReadData(AP4_DataBuffer& data, AP4_Size size, AP4_Size offset = 0);

    // Adds a reference the caller releases; null when there is none.
    AP4_ByteStream* GetDataStream();
    void SetDataStream(AP4_ByteStream& stream);
    AP4_Position GetOffset() const { return m_Offset; }
    void SetOffset(AP4_Position offset) { m_Offset = offset; }
    AP4_Size GetSize() const { return m_Size; }
    void SetSize(AP4_Size size) { m_Size = size; }
    AP4_Ordinal GetDescriptionIndex() const { return m_DescriptionIndex; }
    void SetDescriptionIndex(AP4_Ordinal index) { m_DescriptionIndex = index; }
    AP4_UI64 GetDts() const { return m_Dts; }
    void SetDts(AP4_UI64 dts) { m_Dts = dts; }
    AP4_UI64 GetCts() const { return m_Dts + m_CtsDelta; }
    // Stores cts - dts, or 0 when cts is not after dts.
    void SetCts(AP4_UI64 cts) { m_CtsDelta = cts > m_Dts ? static_cast<AP4_UI32>(cts - m_Dts) : 0; }
    AP4_UI32 GetCtsDelta() const { return m_CtsDelta; }
    void SetCtsDelta(AP4_UI32 delta) { m_CtsDelta = delta; }
    AP4_UI32 GetDuration() const { return m_Duration; }
    void SetDuration(AP4_UI32 duration) { m_Duration = duration; }
    bool IsSync() const { return m_IsSync; }
    void SetSync(bool is_sync) { m_IsSync = is_sync; }

private:
    AP4_ByteStream* m_DataStream = nullptr;
    AP4_Position m_Offset = 0;
    AP4_Size m_Size = 0;
    AP4_UI32 m_Duration = 0;
    AP4_Ordinal m_DescriptionIndex = 0;
    AP4_UI64 m_Dts = 0;
    AP4_UI32 m_CtsDelta = 0;
    bool m_IsSync = true;
};

#endif
