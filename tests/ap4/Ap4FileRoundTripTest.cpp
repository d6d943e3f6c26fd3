// Whole files made by ffmpeg: parsed and written again, the 'moov' box (and
// the file around it) must come out exactly as it went in.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ap4/file/Ap4File.h"
#include "tests/tools/Fixtures.h"
#include "tests/tools/TempDir.h"

namespace {

using Bytes = std::vector<AP4_UI08>;

// Holds one reference to a memory stream and gives it up at the end of the scope. Don't copy it:
// both copies would release the same reference.
struct Stream {
    explicit Stream(const Bytes& bytes)
        : stream(new AP4_MemoryByteStream(bytes.data(), static_cast<AP4_Size>(bytes.size())))
    {
    }
    Stream() : stream(new AP4_MemoryByteStream()) {}
    ~Stream() { stream->Release(); }
    Bytes Data() const { return Bytes(stream->GetData(), stream->GetData() + stream->GetDataSize()); }
    AP4_MemoryByteStream* stream;
};

// The size field of the box at `at` in the input (32-bit form; 0 when unknown).
AP4_UI64 InputSize(const Bytes& input, AP4_Position at)
{
    // A box header needs eight bytes. The 0 returned here gives the box an empty range in
    // BoxPathAt, so it is passed over.
    if (at + 8 > input.size()) return 0;
    return AP4_BytesToUInt32BE(&input[static_cast<size_t>(at)]);
}

// The path of the innermost parsed box whose input bytes hold `at`.
std::string BoxPathAt(const AP4_AtomParent& parent, const Bytes& input, AP4_Position at)
{
    for (auto* item = parent.GetChildren().FirstItem(); item; item = item->GetNext()) {
        AP4_Atom* atom = item->GetData();
        const AP4_Position start = atom->GetSourceOffset();
        if (at < start || at >= start + InputSize(input, start)) continue;
        std::string path = AP4_FormatFourCC(atom->GetType()) + "@" + std::to_string(start);
        // When `at` lies in the container's own header or fields, no child matches and the path
        // ends at the container.
        if (auto* children = dynamic_cast<AP4_AtomParent*>(atom)) {
            const std::string inner = BoxPathAt(*children, input, at);
            if (!inner.empty()) path += "/" + inner;
        }
        return path;
    }
    return "";
}

// "" when equal, else where they first differ.
std::string FirstDifference(const Bytes& expected, const Bytes& actual, AP4_Position base, const AP4_AtomParent& tree,
                            const Bytes& input)
{
    // If one side is a prefix of the other, the loop stops at `common` and the end of the shorter
    // one is reported as the difference.
    const size_t common = std::min(expected.size(), actual.size());
    size_t i = 0;
    while (i < common && expected[i] == actual[i]) ++i;
    if (i == common && expected.size() == actual.size()) return "";
    // `base` is where `expected` starts in the file, which turns the index into a file offset that
    // BoxPathAt can look up.
    return "first difference at file offset " + std::to_string(base + i) + " in " + BoxPathAt(tree, input, base + i) +
           " (input " + std::to_string(expected.size()) + " bytes, written " + std::to_string(actual.size()) + ")";
}

class Ap4FileRoundTrip : public testing::TestWithParam<testtools::FixtureInfo> {};

TEST_P(Ap4FileRoundTrip, MoovAndFileAreWrittenBackByteForByte)
{
    std::filesystem::path path;
    SUTURA_REQUIRE_FIXTURE(path, GetParam().fixture);
    const Bytes input = testtools::ReadFileBytes(path);
    ASSERT_FALSE(input.empty());

    // Declared before `file`, so it is destroyed after it and the stream outlives its reader.
    Stream in(input);
    AP4_File file(*in.stream);
    ASSERT_EQ(file.GetParseResult(), AP4_SUCCESS)
        << AP4_FormatFourCC(file.GetParseErrorType()) << " at " << file.GetParseErrorOffset();
    ASSERT_NE(file.GetMovie(), nullptr);
    AP4_ContainerAtom* moov = file.GetMovie()->GetMoovAtom();
    ASSERT_NE(moov, nullptr);

    // Makes sure this fixture really exercises 64-bit chunk offsets; a file with 'stco' would
    // round-trip too and prove nothing about 'co64'.
    if (GetParam().fixture == testtools::Fixture::Co64) {
        EXPECT_NE(moov->FindChild("trak/mdia/minf/stbl/co64"), nullptr);
        EXPECT_EQ(moov->FindChild("trak/mdia/minf/stbl/stco"), nullptr);
    }

    const AP4_Position at = moov->GetSourceOffset();
    // Taken from the input and not from the parsed box, so that GetSize() is checked against an
    // independent value.
    const AP4_UI64 size = InputSize(input, at);
    // Also stops on 0 and 1, the special values of the 32-bit size field, before they are used to
    // cut out a range.
    ASSERT_GT(size, 8u);
    const Bytes original(input.begin() + static_cast<std::ptrdiff_t>(at),
                         input.begin() + static_cast<std::ptrdiff_t>(at + size));
    Stream moov_out;
    ASSERT_EQ(moov->Write(*moov_out.stream), AP4_SUCCESS);
    EXPECT_EQ(moov->GetSize(), size);
    EXPECT_EQ(FirstDifference(original, moov_out.Data(), at, file, input), "");

    // Checked apart from 'moov' and with base 0, so a difference elsewhere in the file is still
    // found and located.
    Stream file_out;
    ASSERT_EQ(file.Write(*file_out.stream), AP4_SUCCESS);
    EXPECT_EQ(FirstDifference(input, file_out.Data(), 0, file, input), "");
}

INSTANTIATE_TEST_SUITE_P(Fixtures, Ap4FileRoundTrip, testing::ValuesIn(testtools::AllFixtures()),
                         [](const testing::TestParamInfo<testtools::FixtureInfo>& info) { return info.param.name; });

}  // namespace
