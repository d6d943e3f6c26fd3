/*
 * Checks that the track encrypter writes exactly the expected bytes, and that it refuses what it
 * cannot protect without changing it. Expected values are built apart from the code under test:
 * sample ciphers come from OpenSSL, and the protection box is spelled out byte by byte. An
 * encrypter is set up in a fixed order, SetKeyMap before CreateSampleEncrypter, and only then
 * given tracks or samples. Its key must be stored under track 2, as a key under another id is not
 * found. The parameterized tests run for both CTR and CBC, the plain ones with CTR.
 */
#include "hls/TrackEncrypter.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <initializer_list>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "ap4/atoms/Ap4ProtectionAtoms.h"
#include "ap4/atoms/Ap4SampleEntries.h"
#include "ap4/atoms/Ap4SampleTableAtoms.h"
#include "ap4/file/Ap4File.h"
#include "ap4/file/Ap4Movie.h"
#include "ap4/file/Ap4Track.h"
#include "tests/tools/Fixtures.h"
#include "tests/tools/LogCapture.h"
#include "tests/tools/TempDir.h"

namespace {

using Bytes = std::vector<AP4_UI08>;

// Sixteen bytes, as AES-128 needs. Tests that don't care about the plaintext also use it as the
// sample, and the short key case passes only its first 8 bytes.
const AP4_UI08 kKey[16] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                           0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};
// Only the first 8 bytes (the salt) reach the samples.
const AP4_UI08 kIv[16] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                          0xee, 0xee, 0xee, 0xee, 0xee, 0xee, 0xee, 0xee};

// Holds one reference to a memory stream and gives it back in the destructor. Copying is disabled
// because two holders of the same pointer would release it twice.
struct MemoryStream {
    explicit MemoryStream(const Bytes& bytes)
        : stream(new AP4_MemoryByteStream(bytes.data(), static_cast<AP4_Size>(bytes.size())))
    {
    }
    MemoryStream() : stream(new AP4_MemoryByteStream()) {}
    ~MemoryStream() { stream->Release(); }
    MemoryStream(const MemoryStream&) = delete;
    MemoryStream& operator=(const MemoryStream&) = delete;
    // Returns a copy, so the bytes stay valid after the stream is released; Written depends on
    // this.
    Bytes Data() const { return Bytes(stream->GetData(), stream->GetData() + stream->GetDataSize()); }
    AP4_MemoryByteStream* stream;
};

// Serializes an atom so that tests can compare whole boxes byte for byte. The check is an EXPECT
// because gtest's ASSERT macros need a function that returns void.
Bytes Written(AP4_Atom& atom)
{
    MemoryStream out;
    EXPECT_EQ(atom.Write(*out.stream), AP4_SUCCESS);
    return out.Data();
}

// AES-128 of data under key, with OpenSSL alone: CTR from the counter block
// iv, or CBC from iv with PKCS#7 (RFC 2630) padding.
Bytes OpenSslEncrypt(bool cbc, const AP4_UI08* key, const Bytes& iv, const Bytes& data)
{
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    // CBC padding adds 1 to 16 bytes, so 32 spare bytes are enough. They also keep the buffer from
    // being empty when data is.
    Bytes out(data.size() + 32);
    int written = 0;
    int last = 0;
    // EncryptUpdate may hold back an incomplete block, which EncryptFinal then pads and writes
    // behind it. For 17 bytes under CBC, 16 come from the first call and 16 from the second. Under
    // CTR the final call adds nothing.
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), cbc ? EVP_aes_128_cbc() : EVP_aes_128_ctr(), nullptr, key,
                                   iv.data()) != 1 ||
        EVP_EncryptUpdate(ctx.get(), out.data(), &written, data.data(), static_cast<int>(data.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), out.data() + written, &last) != 1) {
        ADD_FAILURE() << "OpenSSL failed";
        return Bytes();
    }
    // Cuts the buffer to the real length: 40 bytes stay 40 under CTR and become 48 under CBC,
    // while empty data gives 0 and 16.
    out.resize(static_cast<size_t>(written + last));
    return out;
}

// Test bytes that rise by 7 modulo 256, for example 1, 8, 15 for seed 1. As 7 and 256 share no
// factor, no value repeats within 256 bytes, so swapped or repeated blocks would show in the
// cipher.
Bytes Pattern(size_t size, AP4_UI08 seed)
{
    Bytes bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<AP4_UI08>(seed + i * 7);
    return bytes;
}

// One cipher mode with what is expected of it: cbc picks the OpenSSL reference cipher, while
// method and padding are the two bytes expected in the protection box. The name ends up in the
// test's name, so it may hold only letters, digits and underscores.
struct ModeCase {
    const char* name;
    AP4_UI32 mode;
    bool cbc;
    AP4_UI08 method;   // written into 'ohdr'
    AP4_UI08 padding;
};

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of ModeCase.
// Without it a failure would show the parameter as raw bytes.
void PrintTo(const ModeCase& mode, std::ostream* out)
{
    *out << mode.name;
}

const ModeCase kModes[] = {
    {"Ctr", AP4_TrackEncrypter::kCipherModeCtr, false, 2, 0},
    {"Cbc", AP4_TrackEncrypter::kCipherModeCbc, true, 1, 1},
};

class TrackEncrypterMode : public testing::TestWithParam<ModeCase> {
protected:
    // An encrypter ready to encrypt with kKey/kIv stored under track 2.
    std::unique_ptr<AP4_TrackEncrypter> MakeEncrypter(const sutura::CLoggerRef& logger = sutura::CLoggerRef())
    {
        std::unique_ptr<AP4_TrackEncrypter> encrypter(new AP4_TrackEncrypter(GetParam().mode, nullptr, logger));
        AP4_ProtectionKeyMap keys;
        // Passes all 16 bytes of the IV although only the salt half is used; the 0xee bytes would
        // show up in a sample if the rest leaked into it.
        keys.SetKey(2, kKey, sizeof(kKey), kIv, sizeof(kIv));
        encrypter->SetKeyMap(keys);
        EXPECT_EQ(encrypter->CreateSampleEncrypter(), AP4_SUCCESS);
        return encrypter;
    }
};

// Each sample is 0x80, salt, the blocks of the samples before it, then the
// sample under AES with that IV; the counter moves by whole blocks, also when
// a sample is encrypted in place.
TEST_P(TrackEncrypterMode, SamplesMatchOpenSslAndAdvanceTheBlockCounter)
{
    struct SampleCase {
        size_t size;
        bool inPlace;
        AP4_UI64 counter;  // blocks before it
    };
    // Each counter is the sum of the clear sizes before it, each rounded up to 16-byte blocks: 1,
    // 16, 17 and 40 bytes add 1, 1, 2 and 3, giving 1, 2, 4 and 7. CBC padding doesn't count: 16
    // bytes become 32 in the output but still move the counter by one.
    const SampleCase samples[] = {{1, false, 0}, {16, false, 1}, {17, true, 2}, {40, false, 4}, {0, false, 7}};

    auto encrypter = MakeEncrypter();
    for (const SampleCase& sample : samples) {
        SCOPED_TRACE("sample of " + std::to_string(sample.size) + " bytes");
        // Kept apart from the buffer handed to the encrypter, since encrypting in place overwrites
        // that one and the reference cipher still needs the clear bytes.
        const Bytes clear = Pattern(sample.size, static_cast<AP4_UI08>(sample.size));
        AP4_DataBuffer in(clear.data(), static_cast<AP4_Size>(clear.size()));
        AP4_DataBuffer separate;
        // For the in-place case both arguments of ProcessSample are the same buffer.
        AP4_DataBuffer& out = sample.inPlace ? in : separate;
        ASSERT_EQ(encrypter->ProcessSample(in, out), AP4_SUCCESS);

        Bytes iv(kIv, kIv + 8);
        // Appends the counter as 8 bytes, highest first, behind the 8 salt bytes. Counter 4 gives
        // seven zero bytes and then 0x04.
        for (int shift = 56; shift >= 0; shift -= 8) iv.push_back(static_cast<AP4_UI08>(sample.counter >> shift));
        Bytes expected{0x80};
        expected.insert(expected.end(), iv.begin(), iv.end());
        const Bytes cipher = OpenSslEncrypt(GetParam().cbc, kKey, iv, clear);
        expected.insert(expected.end(), cipher.begin(), cipher.end());
        EXPECT_EQ(Bytes(out.GetData(), out.GetData() + out.GetDataSize()), expected);
    }
}

// The 103-byte 'sinf' of an OMA DCF entry, for an entry that was `format`.
Bytes ExpectedSinf(AP4_UI32 format, AP4_UI08 method, AP4_UI08 padding)
{
    // The sizes nest: odkm is 12 + 15 + 28 = 55 (0x37), schi adds its 8-byte header for 63 (0x3F),
    // and sinf is 8 + 12 + 20 + 63 = 103 (0x67). A change to an inner box must be carried into
    // each size around it.
    Bytes sinf = {0x00, 0x00, 0x00, 0x67, 's',  'i',  'n',  'f',                                      // sinf
                  0x00, 0x00, 0x00, 0x0C, 'f',  'r',  'm',  'a',  0, 0, 0, 0,                           // frma
                  0x00, 0x00, 0x00, 0x14, 's',  'c',  'h',  'm',  0, 0, 0, 0, 'o', 'd', 'k', 'm',       // schm
                  0x00, 0x00, 0x02, 0x00,                                                              //
                  0x00, 0x00, 0x00, 0x3F, 's',  'c',  'h',  'i',                                      // schi
                  0x00, 0x00, 0x00, 0x37, 'o',  'd',  'k',  'm',  0, 0, 0, 0,                           // odkm
                  0x00, 0x00, 0x00, 0x0F, 'o',  'd',  'a',  'f',  0, 0, 0, 0, 0x80, 0x00, 0x10,         // odaf
                  0x00, 0x00, 0x00, 0x1C, 'o',  'h',  'd',  'r',  0, 0, 0, 0, method, padding,          // ohdr
                  0,    0,    0,    0,    0,    0,    0,    0,    0, 0, 0, 0, 0,    0};
    // Offset 16 is the payload of frma: 8 bytes of sinf header, then 8 of frma header. It keeps
    // the entry type that encv replaces.
    AP4_BytesFromUInt32BE(&sinf[16], format);
    return sinf;
}

TEST_P(TrackEncrypterMode, ProcessTrackProtectsTheFixturesVideoEntry)
{
    std::filesystem::path path;
    SUTURA_REQUIRE_FIXTURE(path, testtools::Fixture::H264Aac);
    const Bytes input = testtools::ReadFileBytes(path);
    MemoryStream in(input);
    AP4_File file(*in.stream);
    ASSERT_EQ(file.GetParseResult(), AP4_SUCCESS);
    ASSERT_NE(file.GetMovie(), nullptr);
    AP4_ContainerAtom* moov = file.GetMovie()->GetMoovAtom();
    AP4_Track* video = file.GetMovie()->GetTrack(AP4_Track::TYPE_VIDEO);
    AP4_Track* audio = file.GetMovie()->GetTrack(AP4_Track::TYPE_AUDIO);
    ASSERT_TRUE(moov && video && audio);
    AP4_TrakAtom* trak = video->GetTrakAtom();
    auto* stsd = dynamic_cast<AP4_StsdAtom*>(trak->FindChild("mdia/minf/stbl/stsd"));
    ASSERT_NE(stsd, nullptr);
    ASSERT_EQ(stsd->GetSampleDescriptionCount(), 1u);
    AP4_SampleEntry* entry = stsd->GetSampleEntry(0);
    ASSERT_NE(entry, nullptr);
    ASSERT_EQ(entry->GetType(), AP4_ATOM_TYPE_AVC1);

    // Every box from the movie down to the entry encloses the new protection box, so each must
    // grow by the same 103 bytes. The sizes are taken now because ProcessTrack changes these very
    // objects.
    const std::vector<AP4_Atom*> chain = {moov, trak, trak->FindChild("mdia"), trak->FindChild("mdia/minf"),
                                          trak->FindChild("mdia/minf/stbl"), stsd, entry};
    std::vector<AP4_UI64> before;
    for (AP4_Atom* atom : chain) before.push_back(atom->GetSize());
    const AP4_UI64 audioSize = audio->GetTrakAtom()->GetSize();
    const Bytes entryBefore = Written(*entry);

    // Set up before the encrypter so that a failed assertion in its setup or in ProcessTrack would
    // be seen; success must log nothing.
    testtools::LogCapture global(true);
    auto encrypter = MakeEncrypter();
    ASSERT_EQ(encrypter->ProcessTrack(trak), AP4_SUCCESS);
    EXPECT_TRUE(global.Lines().empty());

    EXPECT_EQ(entry->GetType(), AP4_ATOM_TYPE_ENCV);
    for (size_t i = 0; i < chain.size(); ++i)
        EXPECT_EQ(chain[i]->GetSize(), before[i] + 103) << AP4_FormatFourCC(chain[i]->GetType());
    EXPECT_EQ(audio->GetTrakAtom()->GetSize(), audioSize);

    // The entry is the old one with its type changed and the 'sinf' appended.
    const Bytes entryAfter = Written(*entry);
    ASSERT_EQ(entryAfter.size(), entryBefore.size() + 103);
    Bytes expected = entryBefore;
    // A box starts with its 4-byte size and 4-byte type. Only these 8 bytes of the old entry may
    // differ, and its other bytes must come out unchanged in front of the appended box.
    AP4_BytesFromUInt32BE(&expected[0], static_cast<AP4_UI32>(entryAfter.size()));
    AP4_BytesFromUInt32BE(&expected[4], AP4_ATOM_TYPE_ENCV);
    const Bytes sinf = ExpectedSinf(AP4_ATOM_TYPE_AVC1, GetParam().method, GetParam().padding);
    expected.insert(expected.end(), sinf.begin(), sinf.end());
    EXPECT_EQ(entryAfter, expected);

    // What is written reads back as a protected 'avc1' entry.
    const Bytes moovBytes = Written(*moov);
    ASSERT_EQ(moovBytes.size(), moov->GetSize());
    MemoryStream reread(moovBytes);
    AP4_File parsed(*reread.stream, true);
    ASSERT_EQ(parsed.GetParseResult(), AP4_SUCCESS);
    ASSERT_NE(parsed.GetMovie(), nullptr);
    AP4_Track* parsedVideo = parsed.GetMovie()->GetTrack(AP4_Track::TYPE_VIDEO);
    ASSERT_NE(parsedVideo, nullptr);
    // The path passes through encv and sinf, so it resolves only if the parser takes the renamed
    // entry as a container and finds the protection box in it.
    auto* frma = dynamic_cast<AP4_FrmaAtom*>(
        parsedVideo->GetTrakAtom()->FindChild("mdia/minf/stbl/stsd/encv/sinf/frma"));
    ASSERT_NE(frma, nullptr);
    EXPECT_EQ(frma->GetOriginalFormat(), AP4_ATOM_TYPE_AVC1);
    // Writing the parsed movie again must give the same bytes, which shows that the reader kept
    // everything the writer put there.
    EXPECT_EQ(Written(*parsed.GetMovie()->GetMoovAtom()), moovBytes);
}

// The generator appends the mode's name to each test, as in
// SamplesMatchOpenSslAndAdvanceTheBlockCounter/Ctr, in place of gtest's running index.
INSTANTIATE_TEST_SUITE_P(Modes, TrackEncrypterMode, testing::ValuesIn(kModes),
                         [](const testing::TestParamInfo<ModeCase>& info) { return info.param.name; });

// A track box holding mdia/minf/stbl, with an 'stsd' of `entries` when
// withStsd.
std::unique_ptr<AP4_TrakAtom> MakeTrak(bool withStsd, std::vector<std::unique_ptr<AP4_Atom>> entries)
{
    // The tree is put together from the inside out. Each box stays in a unique_ptr until its
    // parent has taken it, and is then released so that it has one owner. Without withStsd the
    // entries are never attached and are freed with the parameter.
    std::unique_ptr<AP4_TrakAtom> trak(new AP4_TrakAtom());
    std::unique_ptr<AP4_ContainerAtom> mdia(new AP4_ContainerAtom(AP4_ATOM_TYPE('m', 'd', 'i', 'a')));
    std::unique_ptr<AP4_ContainerAtom> minf(new AP4_ContainerAtom(AP4_ATOM_TYPE('m', 'i', 'n', 'f')));
    std::unique_ptr<AP4_ContainerAtom> stbl(new AP4_ContainerAtom(AP4_ATOM_TYPE_STBL));
    if (withStsd) {
        std::unique_ptr<AP4_StsdAtom> stsd(new AP4_StsdAtom());
        for (auto& entry : entries) {
            EXPECT_EQ(stsd->AddChild(entry.get()), AP4_SUCCESS);
            entry.release();
        }
        EXPECT_EQ(stbl->AddChild(stsd.get()), AP4_SUCCESS);
        stsd.release();
    }
    EXPECT_EQ(minf->AddChild(stbl.get()), AP4_SUCCESS);
    stbl.release();
    EXPECT_EQ(mdia->AddChild(minf.get()), AP4_SUCCESS);
    minf.release();
    EXPECT_EQ(trak->AddChild(mdia.get()), AP4_SUCCESS);
    mdia.release();
    return trak;
}

// Takes ownership of freshly allocated atoms. They arrive as raw pointers because an initializer
// list gives only const access to its elements, so unique_ptrs could not be moved out of one.
std::vector<std::unique_ptr<AP4_Atom>> Entries(std::initializer_list<AP4_Atom*> atoms)
{
    std::vector<std::unique_ptr<AP4_Atom>> entries;
    for (AP4_Atom* atom : atoms) entries.emplace_back(atom);
    return entries;
}

// Stops before CreateSampleEncrypter so that each test can check that call's result itself. No IV
// is given, so tests using this helper compare no whole encrypted samples. keySize must not exceed
// the 16 bytes of kKey.
std::unique_ptr<AP4_TrackEncrypter> CtrEncrypterWithKey(AP4_UI32 trackId, AP4_Size keySize,
                                                        const sutura::CLoggerRef& logger = sutura::CLoggerRef())
{
    std::unique_ptr<AP4_TrackEncrypter> encrypter(
        new AP4_TrackEncrypter(AP4_TrackEncrypter::kCipherModeCtr, nullptr, logger));
    AP4_ProtectionKeyMap keys;
    keys.SetKey(trackId, kKey, keySize);
    encrypter->SetKeyMap(keys);
    return encrypter;
}

// Unlike the encrypting processor, the track encrypter protects every entry.
TEST(TrackEncrypter, ProcessTrackProtectsEveryEntry)
{
    auto trak = MakeTrak(true, Entries({new AP4_VisualSampleEntry(AP4_ATOM_TYPE_AVC1, 64, 48),
                                        new AP4_VisualSampleEntry(AP4_ATOM_TYPE_HEV1, 64, 48)}));
    const AP4_UI64 before = trak->GetSize();
    auto encrypter = CtrEncrypterWithKey(2, 16);
    ASSERT_EQ(encrypter->CreateSampleEncrypter(), AP4_SUCCESS);
    ASSERT_EQ(encrypter->ProcessTrack(trak.get()), AP4_SUCCESS);

    // Two entries, each with its own 103-byte box: the track grows by 206.
    EXPECT_EQ(trak->GetSize(), before + 2 * 103);
    auto* stsd = dynamic_cast<AP4_StsdAtom*>(trak->FindChild("mdia/minf/stbl/stsd"));
    ASSERT_NE(stsd, nullptr);
    const AP4_UI32 originals[] = {AP4_ATOM_TYPE_AVC1, AP4_ATOM_TYPE_HEV1};
    for (AP4_Ordinal i = 0; i < 2; ++i) {
        AP4_SampleEntry* entry = stsd->GetSampleEntry(i);
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->GetType(), AP4_ATOM_TYPE_ENCV);
        ASSERT_NE(entry->GetChildren().LastItem(), nullptr);
        // The protection box is appended, so it is the last child of the entry whatever other
        // children it has.
        AP4_Atom* sinf = entry->GetChildren().LastItem()->GetData();
        EXPECT_EQ(Written(*sinf), ExpectedSinf(originals[i], 2, 0)) << "entry " << i;
    }
}

// A track that cannot be protected is reported by the assertion line, left
// as it was, and refused.
TEST(TrackEncrypter, TracksWithoutStsdOrEntryAreRefused)
{
    struct BrokenCase {
        const char* name;
        bool nullTrak;
        bool withStsd;
        const char* condition;
    };
    // A null track fails at the same condition as a missing stsd. In that case the complete track
    // is still built, but only to be compared with itself.
    const BrokenCase cases[] = {
        {"null track box", true, false, "stsd != NULL"},
        {"no stsd", false, false, "stsd != NULL"},
        {"stsd child that is not a sample entry", false, true, "entry != NULL"},
    };
    for (const BrokenCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A good entry first: it must not be changed either.
        auto trak = MakeTrak(c.withStsd, Entries({new AP4_VisualSampleEntry(AP4_ATOM_TYPE_AVC1, 64, 48),
                                                  new AP4_UnknownAtom(AP4_ATOM_TYPE('f', 'r', 'e', 'e'), nullptr, 0)}));
        const Bytes before = Written(*trak);
        auto encrypter = CtrEncrypterWithKey(2, 16);
        ASSERT_EQ(encrypter->CreateSampleEncrypter(), AP4_SUCCESS);

        // Starts after CreateSampleEncrypter, so the one line expected below can only come from
        // ProcessTrack.
        testtools::LogCapture global(true);
        EXPECT_EQ(encrypter->ProcessTrack(c.nullTrak ? nullptr : trak.get()), AP4_ERROR_INVALID_FORMAT);
        const auto lines = global.Lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, 4);
        const std::string& text = lines[0].text;
        // The text is matched from both sides of the line number, which is left out so that edits
        // to the source don't break the test.
        const std::string head = std::string("[ASSERT FAILURE]{") + c.condition + "} at line ";
        const std::string tail = " of {TrackEncrypter.cpp}";
        EXPECT_NE(text.find(head), std::string::npos) << text;
        EXPECT_TRUE(text.size() > tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0)
            << text;
        // The valid avc1 entry comes before the bad one, so this holds only if ProcessTrack leaves
        // earlier entries unchanged when a later one fails.
        EXPECT_EQ(Written(*trak), before);
    }
}

// Without a usable key for track 2 there is no encrypter: the assertion line
// is logged, the factory's failure returned and no sample is written.
TEST(TrackEncrypter, NoUsableKeyMeansNoEncryption)
{
    struct KeyCase {
        const char* name;
        AP4_UI32 trackId;
        AP4_Size keySize;
    };
    // The first key has the right size but sits under track 1, the second is under track 2 but has
    // 8 bytes instead of 16. Both must lead to the same error.
    const KeyCase cases[] = {{"key of another track", 1, 16}, {"short key", 2, 8}};
    for (const KeyCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto encrypter = CtrEncrypterWithKey(c.trackId, c.keySize);
        testtools::LogCapture global(true);
        EXPECT_EQ(encrypter->CreateSampleEncrypter(), AP4_ERROR_INVALID_PARAMETERS);
        const auto lines = global.Lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, 4);
        EXPECT_NE(lines[0].text.find("[ASSERT FAILURE]{SUCCEEDED(result)} at line "), std::string::npos)
            << lines[0].text;

        AP4_DataBuffer in(kKey, 16);
        AP4_DataBuffer out;
        // Calling ProcessSample after the failed setup must return an error and leave the output
        // empty, so clear data cannot pass for an encrypted sample.
        EXPECT_NE(encrypter->ProcessSample(in, out), AP4_SUCCESS);
        EXPECT_EQ(out.GetDataSize(), 0u);
    }
}

// The counter of a sample, read from its IV.
AP4_UI64 CounterOf(const AP4_DataBuffer& sample)
{
    // The counter follows the 0x80 byte and the 8 salt bytes, so it fills offsets 9 to 16 and
    // needs at least 17 bytes. A shorter sample gives all ones, which matches none of the expected
    // counters and avoids reading past the end.
    return sample.GetDataSize() >= 17 ? AP4_BytesToUInt64BE(sample.GetData() + 9) : ~AP4_UI64(0);
}

TEST(TrackEncrypter, SetKeyMapStartsTheCounterAgain)
{
    auto encrypter = CtrEncrypterWithKey(2, 16);
    ASSERT_EQ(encrypter->CreateSampleEncrypter(), AP4_SUCCESS);
    const Bytes clear = Pattern(33, 1);
    AP4_DataBuffer in(clear.data(), static_cast<AP4_Size>(clear.size()));
    AP4_DataBuffer out;
    ASSERT_EQ(encrypter->ProcessSample(in, out), AP4_SUCCESS);
    ASSERT_EQ(encrypter->ProcessSample(in, out), AP4_SUCCESS);
    // 33 bytes take three blocks, so the first sample starts at 0 and the second, which has
    // replaced it in out, at 3.
    EXPECT_EQ(CounterOf(out), 3u);

    AP4_ProtectionKeyMap keys;
    keys.SetKey(2, kKey, sizeof(kKey));
    encrypter->SetKeyMap(keys);
    // No second CreateSampleEncrypter is needed: samples can be encrypted right after the new key
    // map is set, and the count starts at 0 although the key is the same.
    ASSERT_EQ(encrypter->ProcessSample(in, out), AP4_SUCCESS);
    EXPECT_EQ(CounterOf(out), 0u);
}

// Its only line is the one of its end, at level 1, through its own logger.
TEST(TrackEncrypter, LogsItsEndThroughItsLogger)
{
    // Declared outside the block below so that it outlives the encrypter, whose destructor writes
    // the line under test.
    testtools::LogCapture log;
    testtools::LogCapture global(true);
    {
        auto encrypter = CtrEncrypterWithKey(2, 16, log.Logger());
        ASSERT_EQ(encrypter->CreateSampleEncrypter(), AP4_SUCCESS);
        auto trak = MakeTrak(true, Entries({new AP4_VisualSampleEntry(AP4_ATOM_TYPE_AVC1, 64, 48)}));
        ASSERT_EQ(encrypter->ProcessTrack(trak.get()), AP4_SUCCESS);
        AP4_DataBuffer sample(kKey, 16);
        ASSERT_EQ(encrypter->ProcessSample(sample, sample), AP4_SUCCESS);
        // Setup, a protected track and a sample encrypted in place have all succeeded without
        // logging; the line read below therefore comes from leaving this block.
        EXPECT_TRUE(log.Lines().empty());
    }
    const auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, 1);
    // The sink drops the line's closing "\r\n"; the blank before it stays.
    const std::string tail = " AP4_TrackEncrypter::~AP4_TrackEncrypter: AP4_TrackEncrypter::~AP4_TrackEncrypter ";
    const std::string& text = lines[0].text;
    EXPECT_TRUE(text.size() > tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0)
        << text;
    EXPECT_TRUE(global.Lines().empty());
}

}  // namespace
