// How the merge export stops when its host cancels: the exporter holds a
// cancellation source of the host's common library (which a host stopping
// cancels, ZDCommon_CancelAll), and these streams stand between the merge
// and what it reads and writes, failing once it is cancelled. Reads and
// writes are where a merge spends its time, so it stops within one of them.
#ifndef SUTURA_EXPORTER_CANCELLATION_H
#define SUTURA_EXPORTER_CANCELLATION_H

#include "ap4/core/Ap4ByteStream.h"
#include "host/ZDCommon.h"
#include "support/RefPtr.h"
#include "sutura/Sutura.h"

// A token, or none (never cancelled).
class CCancellation {
public:
    CCancellation() = default;
    explicit CCancellation(ZDCommon::ICancellationToken* token) : m_spToken(token) {}
    bool IsCancelled() const { return m_spToken && m_spToken->IsCancellationRequested() != FALSE; }

private:
    sutura::CComPtr<ZDCommon::ICancellationToken> m_spToken;
};

// A host's input stream whose reads fail once the merge is cancelled. The
// wrapped stream is not owned.
class CCancellableWeftStream final : public IWeftByteStream {
public:
    CCancellableWeftStream(IWeftByteStream* stream, const CCancellation& cancellation)
        : m_pStream(stream), m_cancellation(cancellation)
    {
    }
    int32_t Read(void* buffer, uint32_t count, uint32_t* read, bool returnCount) override
    {
        if (m_cancellation.IsCancelled()) {
            if (read != nullptr) *read = 0;
            return E_ABORT;
        }
        return m_pStream->Read(buffer, count, read, returnCount);
    }
    int32_t Write(const void* buffer, uint32_t count, uint32_t* written) override
    {
        return m_pStream->Write(buffer, count, written);
    }
    int32_t Seek(uint64_t position) override { return m_pStream->Seek(position); }
    uint64_t Tell() override { return m_pStream->Tell(); }
    uint64_t GetSize() override { return m_pStream->GetSize(); }

private:
    IWeftByteStream* m_pStream;
    CCancellation m_cancellation;
};

// The output as the merge writes it: writes fail once it is cancelled. The
// wrapped stream is not owned; this one lives on its user's stack.
class CCancellableOutput final : public AP4_ByteStream {
public:
    CCancellableOutput(AP4_ByteStream& output, const CCancellation& cancellation)
        : m_output(output), m_cancellation(cancellation)
    {
    }
    ~CCancellableOutput() override = default;

    void AddReference() override {}
    void Release() override {}
    AP4_Result ReadPartial(void* buffer, AP4_Size bytes_to_read, AP4_Size& bytes_read) override
    {
        return m_output.ReadPartial(buffer, bytes_to_read, bytes_read);
    }
    AP4_Result WritePartial(const void* buffer, AP4_Size bytes_to_write, AP4_Size& bytes_written) override
    {
        bytes_written = 0;
        if (m_cancellation.IsCancelled()) return AP4_FAILURE;
        return m_output.WritePartial(buffer, bytes_to_write, bytes_written);
    }
    AP4_Result Seek(AP4_Position position) override { return m_output.Seek(position); }
    AP4_Result Tell(AP4_Position& position) override { return m_output.Tell(position); }
    AP4_Result GetSize(AP4_LargeSize& size) override { return m_output.GetSize(size); }
    AP4_Result Flush() override { return m_output.Flush(); }

private:
    AP4_ByteStream& m_output;
    CCancellation m_cancellation;
};

#endif
