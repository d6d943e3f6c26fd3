// MPEG-4 descriptors inside 'esds': parsing, writing back byte for byte,
// the size field, and descriptors whose lengths do not fit.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "ap4/atoms/Ap4AtomFactory.h"
#include "ap4/atoms/Ap4Descriptors.h"
#include "ap4/atoms/Ap4SampleEntries.h"
#include "tests/tools/BoxBytes.h"

namespace {

using namespace testtools::box_bytes;
using testtools::box_bytes::WriteOut;

using Bytes = std::vector<AP4_UI08>;

// An 'esds' full box (version 0, flags 0) around `descriptors`.
Bytes Esds(const Bytes& descriptors)
{
    // Twelve bytes come before the descriptors: four of size, four of type, four of version and
    // flags. The 27-byte AAC example gives 39, written as 00 00 00 27.
    const AP4_UI32 size = static_cast<AP4_UI32>(12 + descriptors.size());
    Bytes out;
    out.reserve(size);
    out = {static_cast<AP4_UI08>(size >> 24), static_cast<AP4_UI08>(size >> 16), static_cast<AP4_UI08>(size >> 8),
           static_cast<AP4_UI08>(size), 'e', 's', 'd', 's', 0, 0, 0, 0};
    out.insert(out.end(), descriptors.begin(), descriptors.end());
    return out;
}

// A descriptor with a minimal one-byte size.
Bytes Desc(AP4_UI08 tag, const Bytes& payload)
{
    // One size byte carries seven bits, so the payload has to stay below 128 bytes. From 128 on
    // the top bit would be set, which in this format means that another size byte follows. The
    // longest payload built here is the nested case further down, at 51 bytes.
    return Cat({{tag, static_cast<AP4_UI08>(payload.size())}, payload});
}

struct Parsed {
    AP4_Result result = AP4_FAILURE;
    std::unique_ptr<AP4_Atom> atom;
};

// Parses a box as a child of an 'mp4a' entry.
Parsed ParseInEntry(const Bytes& bytes)
{
    Parsed parsed;
    parsed.result = ParseBox(bytes, parsed.atom, AP4_ATOM_TYPE_MP4A);
    return parsed;
}

// The AAC example: ES id 0, no flags; MPEG-4 audio, buffer 0x300, max
// 128000, average 96000; AudioSpecificConfig 12 10; SL predefined 2.
const Bytes kDecoderConfig = Desc(4, {0x40, 0x15, 0x00, 0x03, 0x00, 0x00, 0x01, 0xF4, 0x00, 0x00, 0x01, 0x77, 0x00,
                                      0x05, 0x02, 0x12, 0x10});
const Bytes kSlConfig = Desc(6, {0x02});
// The payload is 3 + 19 + 3 = 25 bytes, 27 with tag and size. Globals of one source file are
// initialised from top to bottom, so this constant has to stay below the two it joins.
const Bytes kEsExample = Desc(3, Cat({{0x00, 0x00, 0x00}, kDecoderConfig, kSlConfig}));

TEST(Ap4Descriptor, AacExampleParsesIntoItsFields)
{
    ASSERT_EQ(kEsExample.size(), 27u);
    Parsed parsed = ParseInEntry(Esds(kEsExample));
    ASSERT_EQ(parsed.result, AP4_SUCCESS);
    auto* esds = dynamic_cast<AP4_EsdsAtom*>(parsed.atom.get());
    ASSERT_NE(esds, nullptr);
    EXPECT_EQ(esds->GetSize(), 39u);
    const AP4_EsDescriptor* es = esds->GetEsDescriptor();
    ASSERT_NE(es, nullptr);
    EXPECT_EQ(es->GetEsId(), 0);
    const AP4_DecoderConfigDescriptor* config = es->GetDecoderConfigDescriptor();
    ASSERT_NE(config, nullptr);
    EXPECT_EQ(config->GetObjectTypeIndication(), AP4_OTI_MPEG4_AUDIO);
    // The byte 0x15 is 000101 0 1 in bits: stream type 5 (audio), the upstream bit clear, and a
    // reserved bit that is set.
    EXPECT_EQ(config->GetStreamType(), AP4_STREAM_TYPE_AUDIO);
    EXPECT_FALSE(config->GetUpStream());
    // The buffer size is a 24-bit field, 00 03 00. The two bit rates after it take 32 bits each:
    // 00 01 F4 00 is 128000 and 00 01 77 00 is 96000.
    EXPECT_EQ(config->GetBufferSize(), 0x300u);
    EXPECT_EQ(config->GetMaxBitrate(), 128000u);
    EXPECT_EQ(config->GetAvgBitrate(), 96000u);
    const AP4_DecoderSpecificInfoDescriptor* dsi = config->GetDecoderSpecificInfoDescriptor();
    ASSERT_NE(dsi, nullptr);
    EXPECT_EQ(Bytes(dsi->GetDecoderSpecificInfo().GetData(),
                    dsi->GetDecoderSpecificInfo().GetData() + dsi->GetDecoderSpecificInfo().GetDataSize()),
              (Bytes{0x12, 0x10}));
    auto* sl = dynamic_cast<AP4_SLConfigDescriptor*>(es->FindSubDescriptor(AP4_DESCRIPTOR_TAG_SL_CONFIG));
    ASSERT_NE(sl, nullptr);
    EXPECT_EQ(sl->GetPredefined(), 2);
}

TEST(Ap4Descriptor, EsdsRoundTripsByteForByte)
{
    struct Case {
        const char* name;
        Bytes descriptors;
    };
    // In the long case 0x22 is 34: 3 bytes of fields, 25 for the decoder config with its own long
    // header and child, and 6 for the SL config. A single stray zero cannot hold both a tag and a
    // size, so it has to survive as a leftover byte. An 'esds' with no descriptor at all still
    // parses.
    const Case cases[] = {
        {"aac example", kEsExample},
        // Sizes written in four 7-bit groups stay four groups.
        {"long size fields",
         Cat({{0x03, 0x80, 0x80, 0x80, 0x22, 0x00, 0x01, 0x00},
              {0x04, 0x80, 0x80, 0x80, 0x14, 0x40, 0x15, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
              {0x05, 0x80, 0x80, 0x80, 0x02, 0x11, 0x90},
              {0x06, 0x80, 0x80, 0x80, 0x01, 0x02}})},
        {"all optional es fields",
         Desc(3, Cat({{0x00, 0x07, 0xE4, 0x00, 0x09, 0x04, 'a', 'b', 'c', 'd', 0x00, 0x0B}, kDecoderConfig, kSlConfig}))},
        {"unknown sub-descriptors and custom sl config",
         Desc(3, Cat({{0x00, 0x01, 0x00},
                      Desc(4, Cat({{0x6B, 0x15, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, Desc(0x14, {0x01})})),
                      Desc(6, {0x00, 0xFF, 0x01, 0x02}), Desc(0x40, {9, 9})}))},
        {"one stray byte after the sub-descriptors", Desc(3, Cat({{0x00, 0x01, 0x00}, kSlConfig, {0x00}}))},
        {"padding after the es descriptor", Cat({kEsExample, {0x00, 0x00, 0x00}})},
        {"empty box", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes box = Esds(c.descriptors);
        Parsed parsed = ParseInEntry(box);
        ASSERT_EQ(parsed.result, AP4_SUCCESS);
        ASSERT_NE(dynamic_cast<AP4_EsdsAtom*>(parsed.atom.get()), nullptr);
        EXPECT_EQ(parsed.atom->GetSize(), box.size());
        EXPECT_EQ(WriteOut(*parsed.atom), box);
        // The copy is written out too, so a clone that lost the long size form or the leftover
        // bytes would show up here.
        std::unique_ptr<AP4_Atom> copy(parsed.atom->Clone());
        ASSERT_NE(copy, nullptr);
        EXPECT_EQ(WriteOut(*copy), box);
    }
}

TEST(Ap4Descriptor, EsFlagsSelectTheOptionalFields)
{
    Parsed parsed =
        ParseInEntry(Esds(Desc(3, {0x00, 0x07, 0xE4, 0x00, 0x09, 0x04, 'a', 'b', 'c', 'd', 0x00, 0x0B})));
    ASSERT_EQ(parsed.result, AP4_SUCCESS);
    const AP4_EsDescriptor* es = dynamic_cast<AP4_EsdsAtom&>(*parsed.atom).GetEsDescriptor();
    ASSERT_NE(es, nullptr);
    // The flag byte 0xE4 is 111 00100: the top three bits announce the depends-on id, the URL and
    // the OCR id, and the low five are priority 4. The optional fields follow in that order, the
    // URL with its length byte 4 in front.
    EXPECT_EQ(es->GetEsId(), 7);
    EXPECT_EQ(es->GetStreamPriority(), 4);
    EXPECT_EQ(es->GetDependsOn(), 9);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(es->GetUrl().GetData()), es->GetUrl().GetDataSize()), "abcd");
    EXPECT_EQ(es->GetOcrEsId(), 11);
}

TEST(Ap4Descriptor, SizeFieldIsMinimalUnlessReadLonger)
{
    // The payload sizes sit on both sides of the 7-bit borders. 16383 is fourteen set bits, hence
    // FF 7F; 16384 needs a fifteenth and becomes 81 80 00. A set top bit marks each group but the
    // last.
    const struct {
        AP4_UI32 payload;
        Bytes header;
    } sizes[] = {
        {0, {0x40, 0x00}},
        {127, {0x40, 0x7F}},
        {128, {0x40, 0x81, 0x00}},
        {16383, {0x40, 0xFF, 0x7F}},
        {16384, {0x40, 0x81, 0x80, 0x00}},
        {2097152, {0x40, 0x81, 0x80, 0x80, 0x00}},
    };
    for (const auto& size : sizes) {
        SCOPED_TRACE(size.payload);
        const Bytes payload(size.payload, 0xAA);
        AP4_UnknownDescriptor descriptor(0x40, payload.data(), size.payload);
        EXPECT_EQ(descriptor.GetSize(), size.header.size() + size.payload);
        const Bytes written = WriteOut(descriptor);
        ASSERT_EQ(written.size(), size.header.size() + size.payload);
        EXPECT_EQ(Bytes(written.begin(), written.begin() + static_cast<long>(size.header.size())), size.header);
    }

    // Read with two size bytes for a one-byte payload: written the same;
    // grown past what two bytes hold, it takes a third.
    const Bytes input = {0x03, 0x80, 0x03, 0x00, 0x01, 0x00};
    AP4_MemoryByteStream* stream = new AP4_MemoryByteStream(input.data(), static_cast<AP4_Size>(input.size()));
    // This is both input and output: it goes in as the 6 bytes on offer and must come back as 0
    // once the descriptor has been consumed.
    AP4_LargeSize available = input.size();
    AP4_Descriptor* parsed = nullptr;
    ASSERT_EQ(AP4_DescriptorFactory::CreateDescriptorFromStream(*stream, available, parsed), AP4_SUCCESS);
    stream->Release();
    std::unique_ptr<AP4_Descriptor> es(parsed);
    EXPECT_EQ(available, 0u);
    EXPECT_EQ(WriteOut(*es), input);
    const Bytes big(20000, 0x55);
    ASSERT_EQ(es->AddSubDescriptor(new AP4_UnknownDescriptor(0x40, big.data(), static_cast<AP4_Size>(big.size()))),
              AP4_SUCCESS);
    const Bytes grown = WriteOut(*es);
    // One tag byte, three size bytes, the three bytes of ES fields, then the child with its own
    // tag and three size bytes. The old two groups hold 16383 at most, too little for 20007.
    ASSERT_EQ(grown.size(), 1u + 3 + 3 + (1 + 3 + big.size()));
    EXPECT_EQ(grown[1], 0x81);  // 3 + 20004 = 20007 in three groups
    EXPECT_EQ(grown[2], 0x9C);
    EXPECT_EQ(grown[3], 0x27);
}

TEST(Ap4Descriptor, LengthsThatDoNotFitAreRejected)
{
    struct Case {
        const char* name;
        Bytes descriptors;
    };
    Bytes nested = {0x00, 0x01, 0x00};
    // Each round wraps the previous bytes in another ES descriptor and adds five bytes, 53 in the
    // end. The lengths all agree, so it is the depth alone that gets this case refused.
    for (int i = 0; i < 10; ++i) nested = Desc(3, Cat({{0x00, 0x01, 0x00}, nested}));
    // Each row breaks one length. The decoder config claims 16 bytes where 13 are left, the
    // specific info claims 9 where 1 is left, and the URL claims 9 where 2 are left. The
    // five-group size has a continuation bit in its fourth byte, one group more than the format
    // allows.
    const Case cases[] = {
        {"es descriptor longer than the box", {0x03, 0x20, 0x00, 0x01, 0x00}},
        {"decoder config longer than the es descriptor",
         Desc(3, {0x00, 0x01, 0x00, 0x04, 0x10, 0x40, 0x15, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
        {"decoder config fields cut short", Desc(3, Cat({{0x00, 0x01, 0x00}, Desc(4, {0x40, 0x15, 0x00})}))},
        {"decoder specific info longer than its parent",
         Desc(3, Cat({{0x00, 0x01, 0x00}, Desc(4, {0x40, 0x15, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x05, 0x09, 0x12})}))},
        {"size field of five groups", {0x03, 0x80, 0x80, 0x80, 0x80, 0x01, 0x00}},
        {"size field cut by the end of the box", {0x03, 0x80}},
        {"es fields cut short", Desc(3, {0x00})},
        {"url running past the descriptor", Desc(3, {0x00, 0x01, 0x40, 0x09, 'a', 'b'})},
        {"descriptors nested too deep", nested},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Parsed parsed = ParseInEntry(Esds(c.descriptors));
        // A bad length inside a nested descriptor has to fail the whole box, not leave a partly
        // filled 'esds' behind; hence the check for a null atom as well.
        EXPECT_EQ(parsed.result, AP4_ERROR_INVALID_FORMAT);
        EXPECT_EQ(parsed.atom, nullptr);
    }
}

}  // namespace
