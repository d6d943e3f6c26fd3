// libFuzzer target: the input as an MP4 file, taken as every piece of a
// merge, as a host's untrusted pieces would be: each parsed and checked
// against the first, the merged movie built over them, laid out as one
// stream and read back whole, and (when small) encrypted with a key for
// every track, as the merge export does.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "ap4/atoms/Ap4AtomFactory.h"
#include "ap4/atoms/Ap4MetaData.h"
#include "ap4/file/Ap4File.h"
#include "ap4/file/Ap4Movie.h"
#include "ap4/processor/Ap4OmaDcfProcessors.h"
#include "merge/FileObjectByteStream.h"
#include "merge/MergedFile.h"
#include "support/RefPtr.h"

namespace {

// The virtual file can claim far more than the input holds; what is read
// of it is capped.
const AP4_UI64 kMaxRead = 16 << 20;
// The encrypting processor runs over merged files up to this size.
const AP4_UI64 kMaxEncrypted = 1 << 20;

// Writes nothing anywhere, counting what it is given.
class NullStream : public AP4_ByteStream {
public:
    void AddReference() override {}
    void Release() override {}
    AP4_Result ReadPartial(void*, AP4_Size, AP4_Size& bytes_read) override
    {
        bytes_read = 0;
        return AP4_ERROR_EOS;
    }
    AP4_Result WritePartial(const void*, AP4_Size bytes_to_write, AP4_Size& bytes_written) override
    {
        bytes_written = bytes_to_write;
        m_Position += bytes_to_write;
        return AP4_SUCCESS;
    }
    AP4_Result Seek(AP4_Position position) override
    {
        m_Position = position;
        return AP4_SUCCESS;
    }
    AP4_Result Tell(AP4_Position& position) override
    {
        position = m_Position;
        return AP4_SUCCESS;
    }
    AP4_Result GetSize(AP4_LargeSize& size) override
    {
        size = m_Position;
        return AP4_SUCCESS;
    }

private:
    AP4_Position m_Position = 0;
};

void ReadWhole(AP4_FileObjectByteStream& stream)
{
    AP4_LargeSize size = 0;
    if (AP4_FAILED(stream.GetSize(size)) || AP4_FAILED(stream.Seek(0))) return;
    std::vector<AP4_UI08> buffer(65536);
    for (AP4_UI64 done = 0; done < size && done < kMaxRead;) {
        AP4_Size got = 0;
        const AP4_Result result = stream.ReadPartial(buffer.data(), static_cast<AP4_Size>(buffer.size()), got);
        done += got;
        if (AP4_FAILED(result) || got == 0) break;
    }
    // A seek back into the middle, then a read across a range's end.
    if (size > 2 && AP4_SUCCEEDED(stream.Seek(size / 2))) {
        AP4_Size got = 0;
        stream.ReadPartial(buffer.data(), static_cast<AP4_Size>(buffer.size()), got);
    }
}

void Encrypt(AP4_FileObjectByteStream& stream, AP4_File& merged)
{
    static const AP4_UI08 kKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    AP4_OmaDcfEncryptingProcessor processor;
    for (auto* item = merged.GetMovie()->GetTracks().FirstItem(); item; item = item->GetNext()) {
        processor.GetKeyMap().SetKey(item->GetData()->GetId(), kKey, sizeof(kKey));
    }
    if (AP4_FAILED(stream.Seek(0))) return;
    NullStream output;
    AP4_DefaultAtomFactory factory;
    processor.Process(stream, output, nullptr, &factory);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > AP4_MEMORY_BYTE_STREAM_MAX_SIZE) return 0;
    // The pieces' streams outlive the merged file, as a host's do.
    std::vector<sutura::CAP4Ptr<AP4_MemoryByteStream>> streams;
    AP4_MergedFile merged{sutura::CLoggerRef()};
    for (int piece = 0; piece < 2; ++piece) {
        streams.push_back(sutura::CAP4Ptr<AP4_MemoryByteStream>::Adopt(
            new AP4_MemoryByteStream(data, static_cast<AP4_Size>(size))));
        AP4_DefaultAtomFactory factory;
        std::unique_ptr<AP4_MetaDataAtomTypeHandler> metadata(new AP4_MetaDataAtomTypeHandler(&factory));
        if (AP4_SUCCEEDED(factory.AddTypeHandler(metadata.get()))) static_cast<void>(metadata.release());
        std::unique_ptr<AP4_File> file(new AP4_File(*streams.back().Get(), factory, false));
        if (file->GetMovie() == nullptr || file->GetMovie()->GetTracks().ItemCount() == 0) return 0;
        if (merged.AddFile(file.get(), AP4_MergedFile::kAppend) != 0) return 0;
        static_cast<void>(file.release());  // the merged file's now
    }
    AP4_File* movie = merged.Merge();
    if (movie == nullptr || movie->GetMovie() == nullptr) return 0;
    sutura::CAP4Ptr<AP4_FileObjectByteStream> stream =
        sutura::CAP4Ptr<AP4_FileObjectByteStream>::Adopt(AP4_FileObjectByteStream::CreateInstance(movie, sutura::CLoggerRef()));
    if (!stream || stream->Init() != 0) return 0;
    ReadWhole(*stream.Get());
    AP4_LargeSize total = 0;
    if (AP4_SUCCEEDED(stream->GetSize(total)) && total <= kMaxEncrypted) Encrypt(*stream.Get(), *movie);
    return 0;
}
