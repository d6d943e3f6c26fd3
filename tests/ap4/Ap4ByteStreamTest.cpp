/*
 * Checks the transfer loops of the byte stream base class, the buffered input stream and the
 * memory stream. ScriptedStream answers the loops with short, failing or empty transfers and logs
 * each request, so the tests can compare both the bytes and the way they were asked for. The
 * memory stream is tested with storage of its own, storage lent by the caller and storage handed
 * over, since these differ in growth and in who deletes them. Several tests are tables of cases
 * run through one body, where a new case needs only a row.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "ap4/core/Ap4BufferedInputStream.h"
#include "ap4/core/Ap4ByteStream.h"

namespace {

// A stream whose partial transfers are scripted: at most max_per_call bytes
// per call, an optional failure once a byte count is reached, or a broken
// "success with nothing" answer. Lives on the stack (no reference count).
class ScriptedStream : public AP4_ByteStream {
public:
    explicit ScriptedStream(std::string bytes = std::string()) : data(std::move(bytes)) {}

    void AddReference() override {}
    void Release() override {}

    AP4_Result ReadPartial(void* buffer, AP4_Size bytes_to_read, AP4_Size& bytes_read) override
    {
        // Each call adds one entry here and one to read_answers, which starts at 0 and is
        // corrected once bytes are given, so the two lists stay in step on early returns as well.
        read_requests.push_back(bytes_to_read);
        bytes_read = 0;
        read_answers.push_back(0);
        if (bytes_to_read == 0 || answer_nothing) return AP4_SUCCESS;
        // Tested before the end of the data, so with both at the same offset the failure wins.
        if (position >= read_fail_at) return read_fail_result;
        if (position >= data.size()) return AP4_ERROR_EOS;
        // The last term stops a read exactly at the failure point: with 3 bytes per call and a
        // failure at 4, the calls give 3, then 1, then the error. The check above keeps the
        // subtraction from wrapping.
        const size_t count = std::min({static_cast<size_t>(bytes_to_read), max_per_call, data.size() - position,
                                       read_fail_at - position});
        std::memcpy(buffer, data.data() + position, count);
        position += count;
        bytes_read = static_cast<AP4_Size>(count);
        read_answers.back() = bytes_read;
        // A source that moves by what it gave and still reports the failure.
        if (fail_after_partial && position >= read_fail_at) return read_fail_result;
        return AP4_SUCCESS;
    }

    AP4_Result WritePartial(const void* buffer, AP4_Size bytes_to_write, AP4_Size& bytes_written) override
    {
        write_requests.push_back(bytes_to_write);
        bytes_written = 0;
        if (bytes_to_write == 0 || answer_nothing) return AP4_SUCCESS;
        // The limit counts bytes in total, not per call, and writes append to written whatever the
        // read position is.
        if (written.size() >= write_fail_at) return write_fail_result;
        const size_t count =
            std::min({static_cast<size_t>(bytes_to_write), max_per_call, write_fail_at - written.size()});
        written.append(static_cast<const char*>(buffer), count);
        bytes_written = static_cast<AP4_Size>(count);
        return AP4_SUCCESS;
    }

    AP4_Result Seek(AP4_Position p) override
    {
        if (p > data.size()) return AP4_FAILURE;
        position = static_cast<size_t>(p);
        return AP4_SUCCESS;
    }
    AP4_Result Tell(AP4_Position& p) override
    {
        p = position;
        return AP4_SUCCESS;
    }
    AP4_Result GetSize(AP4_LargeSize& size) override
    {
        size = data.size();
        return AP4_SUCCESS;
    }

    std::string data;
    size_t position = 0;
    // SIZE_MAX here and in the two failure points means no limit.
    size_t max_per_call = SIZE_MAX;
    // Makes both partial calls report success with 0 bytes, which a transfer loop must not retry
    // without end.
    bool answer_nothing = false;
    size_t read_fail_at = SIZE_MAX;
    bool fail_after_partial = false;
    AP4_Result read_fail_result = AP4_ERROR_READ_FAILED;
    size_t write_fail_at = SIZE_MAX;
    AP4_Result write_fail_result = AP4_ERROR_WRITE_FAILED;
    std::string written;
    std::vector<AP4_Size> read_requests;
    std::vector<AP4_Size> read_answers;
    std::vector<AP4_Size> write_requests;
};

// Owns one reference to a memory stream.
struct StreamRef {
    explicit StreamRef(AP4_MemoryByteStream* s) : stream(s) {}
    ~StreamRef() { stream->Release(); }
    // A copy would release the same reference twice.
    StreamRef(const StreamRef&) = delete;
    StreamRef& operator=(const StreamRef&) = delete;
    AP4_MemoryByteStream* operator->() const { return stream; }
    AP4_MemoryByteStream& operator*() const { return *stream; }
    AP4_MemoryByteStream* stream;
};

std::string Contents(const AP4_MemoryByteStream& stream)
{
    // The length is passed along because the data may contain zero bytes; the stream's position
    // plays no part.
    return std::string(reinterpret_cast<const char*>(stream.GetData()), stream.GetDataSize());
}

std::string Pattern(size_t size)
{
    std::string s(size, '\0');
    // The i / 251 term breaks the 256-byte period of i * 7: byte 256 is 1 where byte 0 is 0, so a
    // block copied to the wrong place shows. The pattern as a whole repeats after 64256 bytes.
    for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
    return s;
}

TEST(Ap4ByteStream, ReadLoopsOverPartialReads)
{
    struct Case {
        const char* name;
        std::string data;
        size_t max_per_call;
        bool answer_nothing;
        size_t fail_at;
        AP4_Size to_read;
        AP4_Result expected;
        std::string expected_prefix;  // what is in the buffer afterwards
    };
    // With a failure at 4 and 3 bytes per call, the last case asks for 10, 7 and 6 bytes and keeps
    // the 4 that came.
    const Case cases[] = {
        {"one byte per call", "0123456789", 1, false, SIZE_MAX, 10, AP4_SUCCESS, "0123456789"},
        {"three per call", "0123456789", 3, false, SIZE_MAX, 8, AP4_SUCCESS, "01234567"},
        {"zero bytes asked", "0123", 1, false, SIZE_MAX, 0, AP4_SUCCESS, ""},
        {"success with nothing", "0123", SIZE_MAX, true, SIZE_MAX, 4, AP4_ERROR_INTERNAL, ""},
        {"end of stream midway", "abc", 2, false, SIZE_MAX, 5, AP4_ERROR_EOS, "abc"},
        {"source error midway", "0123456789", 3, false, 4, 10, AP4_ERROR_READ_FAILED, "0123"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedStream stream(c.data);
        stream.max_per_call = c.max_per_call;
        stream.answer_nothing = c.answer_nothing;
        stream.read_fail_at = c.fail_at;
        std::string buffer(16, '.');
        EXPECT_EQ(c.expected, stream.Read(&buffer[0], c.to_read));
        EXPECT_EQ(c.expected_prefix, buffer.substr(0, c.expected_prefix.size()));
        EXPECT_EQ(c.expected_prefix.size(), stream.position);
        // Each call asks for exactly what is still missing.
        AP4_Size missing = c.to_read;
        for (size_t i = 0; i < stream.read_requests.size(); ++i) {
            EXPECT_EQ(missing, stream.read_requests[i]);
            // A call that failed answered 0, so it leaves the count unchanged.
            missing -= stream.read_answers[i];
        }
        if (c.answer_nothing) {
            EXPECT_EQ(1u, stream.read_requests.size());
        }
    }
}

TEST(Ap4ByteStream, WriteLoopsOverPartialWrites)
{
    ScriptedStream stream;
    stream.max_per_call = 2;
    EXPECT_EQ(AP4_SUCCESS, stream.Write("hello", 5));
    EXPECT_EQ("hello", stream.written);
    EXPECT_EQ((std::vector<AP4_Size>{5, 3, 1}), stream.write_requests);

    ScriptedStream broken;
    broken.answer_nothing = true;
    EXPECT_EQ(AP4_ERROR_INTERNAL, broken.Write("x", 1));
    EXPECT_EQ(1u, broken.write_requests.size());

    ScriptedStream full;
    full.max_per_call = 2;
    // Room for 3 bytes: the calls take 2 and then 1, and the third one fails.
    full.write_fail_at = 3;
    EXPECT_EQ(AP4_ERROR_WRITE_FAILED, full.Write("hello", 5));
    EXPECT_EQ("hel", full.written);
}

TEST(Ap4ByteStream, IntegersRoundTripBigEndian)
{
    StreamRef stream(new AP4_MemoryByteStream());
    // The integers have the top bit set in each byte written, so a sign-extended byte would spoil
    // the result.
    ASSERT_EQ(AP4_SUCCESS, stream->WriteUI08(0x81));
    ASSERT_EQ(AP4_SUCCESS, stream->WriteUI16(0x8283));
    ASSERT_EQ(AP4_SUCCESS, stream->WriteUI24(0xFF848586u));  // top byte dropped
    ASSERT_EQ(AP4_SUCCESS, stream->WriteUI32(0x8788898Au));
    ASSERT_EQ(AP4_SUCCESS, stream->WriteUI64(0x8B8C8D8E8F909192ull));
    ASSERT_EQ(AP4_SUCCESS, stream->WriteDouble(-1.5));
    // Strings are written without a terminator, so the empty and the null string add nothing.
    ASSERT_EQ(AP4_SUCCESS, stream->WriteString("ab"));
    ASSERT_EQ(AP4_SUCCESS, stream->WriteString(""));
    ASSERT_EQ(AP4_SUCCESS, stream->WriteString(nullptr));

    // The explicit length is needed because the double holds zero bytes: -1.5 is stored as BF F8
    // and six zeros. The text ab stands in a literal of its own, since both letters are hex digits
    // and would be read as part of the escape before them.
    const std::string expected("\x81"
                               "\x82\x83"
                               "\x84\x85\x86"
                               "\x87\x88\x89\x8A"
                               "\x8B\x8C\x8D\x8E\x8F\x90\x91\x92"
                               "\xBF\xF8\x00\x00\x00\x00\x00\x00"
                               "ab",
                               1 + 2 + 3 + 4 + 8 + 8 + 2);
    ASSERT_EQ(expected, Contents(*stream));

    ASSERT_EQ(AP4_SUCCESS, stream->Seek(0));
    AP4_UI08 v8 = 0;
    AP4_UI16 v16 = 0;
    AP4_UI32 v24 = 0, v32 = 0;
    AP4_UI64 v64 = 0;
    double d = 0;
    EXPECT_EQ(AP4_SUCCESS, stream->ReadUI08(v8));
    EXPECT_EQ(AP4_SUCCESS, stream->ReadUI16(v16));
    EXPECT_EQ(AP4_SUCCESS, stream->ReadUI24(v24));
    EXPECT_EQ(AP4_SUCCESS, stream->ReadUI32(v32));
    EXPECT_EQ(AP4_SUCCESS, stream->ReadUI64(v64));
    EXPECT_EQ(AP4_SUCCESS, stream->ReadDouble(d));
    EXPECT_EQ(0x81u, v8);
    EXPECT_EQ(0x8283u, v16);
    EXPECT_EQ(0x848586u, v24);
    EXPECT_EQ(0x8788898Au, v32);
    EXPECT_EQ(0x8B8C8D8E8F909192ull, v64);
    EXPECT_EQ(-1.5, d);
}

// Reads one value through reader (starting from a non-zero value) and
// tells whether the reader left 0 in it.
template <typename V, AP4_Result (AP4_ByteStream::*Reader)(V&)>
AP4_Result ReadLeavesZero(AP4_ByteStream& stream, bool& zero)
{
    // Non-zero, so a reader that does not touch the value on failure is noticed.
    V value = V(0x7F);
    const AP4_Result result = (stream.*Reader)(value);
    zero = value == V(0);
    return result;
}

TEST(Ap4ByteStream, ReadIntegerSetsZeroOnFailure)
{
    struct Case {
        const char* name;
        size_t width;
        // The reader is a template argument of ReadLeavesZero, so readers for different value
        // types share this one plain signature.
        AP4_Result (*read)(AP4_ByteStream&, bool&);
    };
    const Case cases[] = {
        {"UI08", 1, &ReadLeavesZero<AP4_UI08, &AP4_ByteStream::ReadUI08>},
        {"UI16", 2, &ReadLeavesZero<AP4_UI16, &AP4_ByteStream::ReadUI16>},
        {"UI24", 3, &ReadLeavesZero<AP4_UI32, &AP4_ByteStream::ReadUI24>},
        {"UI32", 4, &ReadLeavesZero<AP4_UI32, &AP4_ByteStream::ReadUI32>},
        {"UI64", 8, &ReadLeavesZero<AP4_UI64, &AP4_ByteStream::ReadUI64>},
        {"Double", 8, &ReadLeavesZero<double, &AP4_ByteStream::ReadDouble>},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // One byte fewer than needed.
        ScriptedStream short_stream(std::string(c.width - 1, '\x7F'));
        bool zero = false;
        EXPECT_EQ(AP4_ERROR_EOS, c.read(short_stream, zero));
        EXPECT_TRUE(zero);

        // Enough bytes for every width, so the error can come only from the source's failure at
        // offset 0.
        ScriptedStream failing(std::string(16, '\x7F'));
        failing.read_fail_at = 0;
        zero = false;
        EXPECT_EQ(AP4_ERROR_READ_FAILED, c.read(failing, zero));
        EXPECT_TRUE(zero);
    }
}

// The size counts the terminator: a size of 3 on "abcdef" stores "ab" and a NUL. A NUL in the
// source is consumed when it is reached (4 bytes for "abc"), but stays unread when the buffer is
// full first, as in "exactly fills". At the end of the stream the text read so far is still
// terminated.
TEST(Ap4ByteStream, ReadStringStopsAtNulOrSizeAndTerminates)
{
    struct Case {
        const char* name;
        std::string data;
        AP4_Size size;
        AP4_Result expected;
        std::string text;
        size_t consumed;
    };
    const Case cases[] = {
        {"stops after NUL", std::string("abc\0def", 7), 10, AP4_SUCCESS, "abc", 4},
        {"size - 1 characters", "abcdef", 3, AP4_SUCCESS, "ab", 2},
        {"exactly fills", std::string("ab\0", 3), 3, AP4_SUCCESS, "ab", 2},
        {"room for NUL only", "abc", 1, AP4_SUCCESS, "", 0},
        {"end of stream", "ab", 10, AP4_ERROR_EOS, "ab", 2},
        {"size 0", "ab", 0, AP4_ERROR_INVALID_PARAMETERS, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedStream stream(c.data);
        char buffer[16];
        std::memset(buffer, 'X', sizeof(buffer));
        EXPECT_EQ(c.expected, stream.ReadString(buffer, c.size));
        // With size 0 the buffer is not terminated and must not be read as a string.
        if (c.size) {
            EXPECT_EQ(c.text, std::string(buffer));
        }
        EXPECT_EQ(c.consumed, stream.position);
    }
    ScriptedStream stream("ab");
    EXPECT_EQ(AP4_ERROR_INVALID_PARAMETERS, stream.ReadString(nullptr, 4));
}

TEST(Ap4ByteStream, CopyToMovesChunksOfAtMost1MiB)
{
    const std::string source_bytes = Pattern(2500000);
    struct Case {
        const char* name;
        size_t source_max_per_call;
        size_t read_fail_at;
        size_t write_fail_at;
        AP4_LargeSize size;
        AP4_Result expected;
        size_t copied;
    };
    // Bytes the source gave before failing must still reach the destination: 70000 of 150000 in
    // the fourth case, 2500000 of 2600000 in the fifth.
    const Case cases[] = {
        {"whole chunks and a tail", SIZE_MAX, SIZE_MAX, SIZE_MAX, 2300000, AP4_SUCCESS, 2300000},
        {"short partial reads", 40000, SIZE_MAX, SIZE_MAX, 150000, AP4_SUCCESS, 150000},
        {"nothing to copy", SIZE_MAX, SIZE_MAX, SIZE_MAX, 0, AP4_SUCCESS, 0},
        {"source fails midway", SIZE_MAX, 70000, SIZE_MAX, 150000, AP4_ERROR_READ_FAILED, 70000},
        {"source ends early", SIZE_MAX, SIZE_MAX, SIZE_MAX, 2600000, AP4_ERROR_EOS, 2500000},
        {"destination fails midway", SIZE_MAX, SIZE_MAX, 100000, 150000, AP4_ERROR_WRITE_FAILED, 100000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const bool first = &c == &cases[0];
        ScriptedStream source(source_bytes);
        source.max_per_call = c.source_max_per_call;
        source.read_fail_at = c.read_fail_at;
        ScriptedStream dest;
        dest.write_fail_at = c.write_fail_at;

        EXPECT_EQ(c.expected, source.CopyTo(dest, c.size));
        EXPECT_EQ(source_bytes.substr(0, c.copied), dest.written);
        for (AP4_Size asked : source.read_requests) EXPECT_LE(asked, 1048576u);
        // Checked only on success, because a failing destination may leave the source ahead of
        // what was written.
        if (c.expected == AP4_SUCCESS) {
            EXPECT_EQ(c.size, source.position);
        }
        if (first) {
            // 2300000 is two chunks of 1048576 and a rest of 202848.
            EXPECT_EQ((std::vector<AP4_Size>{1048576, 1048576, 202848}), source.read_requests);
        }
    }

    ScriptedStream broken(source_bytes);
    broken.answer_nothing = true;
    ScriptedStream dest;
    EXPECT_EQ(AP4_ERROR_INTERNAL, broken.CopyTo(dest, 10));
    // ScriptedStream has no Flush of its own, so this is the base class answering.
    EXPECT_EQ(AP4_SUCCESS, broken.Flush());
}

// A source read that fails after giving some bytes moved the source all
// the same: a seek back must reach it, through the buffer or straight into
// the caller's memory.
TEST(Ap4BufferedInputStream, AFailedReadKeepsTrackOfTheSource)
{
    // 100 is below the 4096-byte buffer and 8192 above it, so the sizes take the two ways named
    // above.
    for (const AP4_Size request : {AP4_Size{100}, AP4_Size{8192}}) {
        SCOPED_TRACE(request);
        ScriptedStream source(Pattern(20000));
        // The source hands out 50 bytes and moves to 50, yet returns the error with the same call.
        source.read_fail_at = 50;
        source.fail_after_partial = true;
        AP4_BufferedInputStream* buffered = new AP4_BufferedInputStream(source, 4096, 0);
        std::vector<AP4_UI08> bytes(request);
        AP4_Size got = 77;
        EXPECT_EQ(buffered->ReadPartial(bytes.data(), request, got), AP4_ERROR_READ_FAILED);
        EXPECT_EQ(got, 0u);
        source.read_fail_at = SIZE_MAX;
        // The caller has got nothing and still stands at 0, while the source stands at 50. A
        // stream that skipped the seek as needless would return bytes from 50 on.
        ASSERT_EQ(buffered->Seek(0), AP4_SUCCESS);
        ASSERT_EQ(buffered->Read(bytes.data(), 4), AP4_SUCCESS);
        EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), Pattern(4));
        // The buffered stream lives on the heap and goes by its count; the source is a local whose
        // AddReference and Release do nothing.
        buffered->Release();
    }
}

TEST(Ap4MemoryByteStream, ReadsClampToTheDataAndEndWithEos)
{
    StreamRef stream(new AP4_MemoryByteStream(reinterpret_cast<const AP4_UI08*>("0123456789"), 10));
    char buffer[16] = {};
    AP4_Size got = 99;

    EXPECT_EQ(AP4_SUCCESS, stream->ReadPartial(buffer, 4, got));
    EXPECT_EQ(4u, got);
    EXPECT_EQ("0123", std::string(buffer, got));

    // Two bytes remain at 8, so a request for 5 succeeds with 2; the end is reported only once
    // nothing is left.
    ASSERT_EQ(AP4_SUCCESS, stream->Seek(8));
    EXPECT_EQ(AP4_SUCCESS, stream->ReadPartial(buffer, 5, got));
    EXPECT_EQ(2u, got);
    EXPECT_EQ("89", std::string(buffer, got));

    got = 99;
    EXPECT_EQ(AP4_ERROR_EOS, stream->ReadPartial(buffer, 5, got));
    EXPECT_EQ(0u, got);
    EXPECT_EQ(AP4_SUCCESS, stream->ReadPartial(buffer, 0, got));
    EXPECT_EQ(0u, got);

    ASSERT_EQ(AP4_SUCCESS, stream->Seek(7));
    // Read wants all 5 bytes, so 3 are not enough for success, but they are in the buffer.
    EXPECT_EQ(AP4_ERROR_EOS, stream->Read(buffer, 5));
    EXPECT_EQ("789", std::string(buffer, 3));
}

TEST(Ap4MemoryByteStream, SeekUpToTheEndOnly)
{
    // The size constructor gives 10 zero bytes that count as data, which is why seeking to 10
    // works.
    StreamRef stream(new AP4_MemoryByteStream(10));
    EXPECT_EQ(std::string(10, '\0'), Contents(*stream));
    // The cases run in order on one stream: after a refused seek the position is still 10 from the
    // case before. ~0ull is the largest position and checks that the comparison does not wrap.
    const struct {
        AP4_Position target;
        AP4_Result expected;
        AP4_Position after;
    } cases[] = {{0, AP4_SUCCESS, 0},   {4, AP4_SUCCESS, 4},   {10, AP4_SUCCESS, 10},
                 {11, AP4_FAILURE, 10}, {~0ull, AP4_FAILURE, 10}, {3, AP4_SUCCESS, 3}};
    for (const auto& c : cases) {
        EXPECT_EQ(c.expected, stream->Seek(c.target)) << c.target;
        AP4_Position position = 99;
        EXPECT_EQ(AP4_SUCCESS, stream->Tell(position));
        EXPECT_EQ(c.after, position) << c.target;
    }
    AP4_LargeSize size = 0;
    EXPECT_EQ(AP4_SUCCESS, stream->GetSize(size));
    EXPECT_EQ(10u, size);
}

TEST(Ap4MemoryByteStream, WritesOverwriteAndGrow)
{
    StreamRef stream(new AP4_MemoryByteStream());
    EXPECT_EQ(AP4_SUCCESS, stream->Write("abcdef", 6));
    ASSERT_EQ(AP4_SUCCESS, stream->Seek(2));
    // Starting at 2, four bytes replace cdef and two more extend the data to 8.
    EXPECT_EQ(AP4_SUCCESS, stream->Write("XYZWVU", 6));
    EXPECT_EQ("abXYZWVU", Contents(*stream));
    AP4_Position position = 0;
    AP4_LargeSize size = 0;
    stream->Tell(position);
    stream->GetSize(size);
    EXPECT_EQ(8u, position);
    EXPECT_EQ(8u, size);

    // Many small writes: each lands where it should across reallocations.
    const std::string big = Pattern(100000);
    ASSERT_EQ(AP4_SUCCESS, stream->Seek(0));
    // 128 writes of 777 bytes and a last one of 544. The first also covers the 8 bytes from above.
    for (size_t i = 0; i < big.size(); i += 777) {
        const AP4_Size count = static_cast<AP4_Size>(std::min<size_t>(777, big.size() - i));
        ASSERT_EQ(AP4_SUCCESS, stream->Write(big.data() + i, count));
    }
    EXPECT_EQ(big, Contents(*stream));
}

TEST(Ap4MemoryByteStream, WriteLimitAt64MiB)
{
    const AP4_Size limit = 0x4000000;
    ASSERT_EQ(limit, AP4_MEMORY_BYTE_STREAM_MAX_SIZE);
    // Allocated once at full size and shared by the cases, so each only sets how much of it counts
    // as data.
    AP4_DataBuffer storage(limit);
    ASSERT_EQ(limit, storage.GetBufferSize());

    struct Case {
        const char* name;
        AP4_Size data_size;
        AP4_Position position;
        AP4_Size count;
        AP4_Result expected;
    };
    const Case cases[] = {
        {"ends exactly at the limit", limit - 4, limit - 4, 4, AP4_SUCCESS},
        {"one byte past the limit", limit - 4, limit - 4, 5, AP4_ERROR_OUT_OF_RANGE},
        {"at the limit", limit, limit, 1, AP4_ERROR_OUT_OF_RANGE},
        {"overwrite crossing the limit", limit, limit - 2, 3, AP4_ERROR_OUT_OF_RANGE},
        {"overwrite below the limit", limit, limit - 3, 3, AP4_SUCCESS},
    };
    const std::string bytes(8, '\xAB');
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what an earlier case left in the last 8 bytes.
        std::memset(storage.UseData() + limit - 8, 0, 8);
        ASSERT_EQ(AP4_SUCCESS, storage.SetDataSize(c.data_size));
        StreamRef stream(new AP4_MemoryByteStream(storage));
        ASSERT_EQ(AP4_SUCCESS, stream->Seek(c.position));

        AP4_Size written = 99;
        EXPECT_EQ(c.expected, stream->WritePartial(bytes.data(), c.count, written));
        const bool ok = c.expected == AP4_SUCCESS;
        // A write that crosses the limit is refused whole and not cut to what fits.
        EXPECT_EQ(ok ? c.count : 0u, written);
        EXPECT_EQ(ok ? std::max<AP4_Size>(c.data_size, static_cast<AP4_Size>(c.position) + c.count) : c.data_size,
                  storage.GetDataSize());
        const std::string tail(reinterpret_cast<const char*>(storage.GetData()) + limit - 8, 8);
        const size_t touched = ok ? c.count : 0;
        // The last 8 bytes of storage as they should be: zeros up to the position, then the
        // written bytes, then zeros. Writing 4 at limit - 4 gives four zeros and four AB bytes; a
        // refused write at limit - 2 gives 6 + 0 + 2 zeros.
        EXPECT_EQ(std::string(8 - (limit - c.position), '\0') + std::string(touched, '\xAB') +
                      std::string(limit - c.position - touched, '\0'),
                  tail);
        if (!ok) {
            EXPECT_EQ(c.expected, stream->Write(bytes.data(), c.count));
            AP4_Position position = 0;
            stream->Tell(position);
            EXPECT_EQ(c.position, position);
        }
    }
}

TEST(Ap4MemoryByteStream, WorksOnTheCallersBuffer)
{
    AP4_DataBuffer buffer(reinterpret_cast<const AP4_Byte*>("hello"), 5);
    {
        // This constructor takes the buffer by reference and leaves it to the caller, so the
        // buffer must outlive the stream.
        StreamRef stream(new AP4_MemoryByteStream(buffer));
        char text[5];
        ASSERT_EQ(AP4_SUCCESS, stream->Read(text, 5));
        EXPECT_EQ("hello", std::string(text, 5));
        ASSERT_EQ(AP4_SUCCESS, stream->Seek(4));
        ASSERT_EQ(AP4_SUCCESS, stream->Write("O world", 7));
    }
    // The stream is gone; the buffer is ours and holds what it wrote.
    EXPECT_EQ("hellO world", std::string(reinterpret_cast<const char*>(buffer.GetData()), buffer.GetDataSize()));
}

TEST(Ap4MemoryByteStream, StorageThatCannotGrowTakesWhatFits)
{
    AP4_Byte storage[8] = {};
    AP4_DataBuffer buffer;
    // The buffer works on storage that belongs to the test, so it cannot be enlarged.
    ASSERT_EQ(AP4_SUCCESS, buffer.SetBuffer(storage, sizeof(storage)));
    StreamRef stream(new AP4_MemoryByteStream(buffer));

    AP4_Size written = 0;
    EXPECT_EQ(AP4_SUCCESS, stream->WritePartial("abcde", 5, written));
    EXPECT_EQ(5u, written);
    // Only 3 bytes are free, so the write succeeds in part; AP4_ERROR_EOS comes once no byte fits.
    EXPECT_EQ(AP4_SUCCESS, stream->WritePartial("fghij", 5, written));
    EXPECT_EQ(3u, written);
    EXPECT_EQ(AP4_ERROR_EOS, stream->WritePartial("k", 1, written));
    EXPECT_EQ(0u, written);
    EXPECT_EQ(8u, buffer.GetDataSize());
    EXPECT_EQ("abcdefgh", std::string(reinterpret_cast<const char*>(storage), 8));

    ASSERT_EQ(AP4_SUCCESS, stream->Seek(6));
    EXPECT_EQ(AP4_ERROR_EOS, stream->Write("XYZ", 3));  // two fit, then the end
    EXPECT_EQ("abcdefXY", std::string(reinterpret_cast<const char*>(storage), 8));
}

// Records its own destruction, to observe who deletes it and when.
class TrackedBuffer : public AP4_DataBuffer {
public:
    // Clears the flag too, so one left true by an earlier buffer does not count. The flag must
    // outlive the buffer, as only a reference is kept.
    explicit TrackedBuffer(bool& destroyed) : m_Destroyed(destroyed) { m_Destroyed = false; }
    ~TrackedBuffer() override { m_Destroyed = true; }

private:
    bool& m_Destroyed;
};

TEST(Ap4MemoryByteStream, LastReleaseDeletesStreamAndOwnedBuffer)
{
    bool destroyed = false;
    // Passing a pointer hands the buffer over, unlike passing a reference. The count starts at 1,
    // so after two AddReference calls it takes three releases to delete both.
    AP4_MemoryByteStream* stream = new AP4_MemoryByteStream(new TrackedBuffer(destroyed));
    ASSERT_EQ(AP4_SUCCESS, stream->Write("data", 4));
    stream->AddReference();
    stream->AddReference();
    stream->Release();
    stream->Release();
    EXPECT_FALSE(destroyed);
    EXPECT_EQ(4u, stream->GetDataSize());  // still alive with one reference
    stream->Release();
    EXPECT_TRUE(destroyed);

    // Handing over a null buffer gives a working empty stream.
    StreamRef empty(new AP4_MemoryByteStream(static_cast<AP4_DataBuffer*>(nullptr)));
    EXPECT_EQ(0u, empty->GetDataSize());
    EXPECT_EQ(AP4_SUCCESS, empty->Write("x", 1));
    EXPECT_EQ("x", Contents(*empty));
}

}  // namespace
