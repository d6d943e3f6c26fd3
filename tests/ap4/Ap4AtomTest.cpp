// The box model and the factory, with boxes this layer keeps as they are.
#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>
#include <string>
#include <vector>

#include "ap4/atoms/Ap4AtomFactory.h"
#include "ap4/atoms/Ap4ProtectionAtoms.h"
#include "ap4/atoms/Ap4SampleEntries.h"
#include "ap4/atoms/Ap4SampleTableAtoms.h"
#include "ap4/file/Ap4File.h"
#include "tests/tools/BoxBytes.h"

namespace {

using namespace testtools::box_bytes;

using Bytes = std::vector<AP4_UI08>;

// Owns the one reference that `new` creates and gives it back on scope exit. Tests declare it
// ahead of the atom's unique_ptr, so the atom is destroyed first, while the source stream it may
// point to still exists.
struct Stream {
    explicit Stream(const Bytes& bytes) : stream(new AP4_MemoryByteStream(bytes.data(), static_cast<AP4_Size>(bytes.size()))) {}
    ~Stream() { stream->Release(); }
    AP4_MemoryByteStream* stream;
};

TEST(Ap4Atom, ContainersAndUnknownBoxesRoundTrip)
{
    const Bytes big(5000, 0xAB);  // kept as a range of the source
    const Bytes file = Box("moov", Cat({Box("zzzz", {1, 2, 3}), Box("trak", Box("abcd", big)), Box("udta", {})}));
    Stream in(file);
    AP4_DefaultAtomFactory factory;
    AP4_Atom* atom = nullptr;
    ASSERT_EQ(factory.CreateAtomFromStream(*in.stream, atom), AP4_SUCCESS);
    std::unique_ptr<AP4_Atom> moov(atom);
    EXPECT_EQ(moov->GetSize(), file.size());
    auto* parent = dynamic_cast<AP4_ContainerAtom*>(moov.get());
    ASSERT_NE(parent, nullptr);
    EXPECT_EQ(parent->GetChildren().ItemCount(), 3u);
    AP4_Atom* abcd = parent->FindChild("trak/abcd");
    ASSERT_NE(abcd, nullptr);
    // The moov header takes 8 bytes, the 'zzzz' sibling 8 + 3 = 11 and the trak header 8, so
    // 'abcd' starts at byte 27 of the stream, not of its parent.
    EXPECT_EQ(abcd->GetSourceOffset(), 8u + 11 + 8);
    // The large payload refers back to the input stream itself, so writing the tree below still
    // depends on `in` being alive.
    EXPECT_EQ(dynamic_cast<AP4_UnknownAtom*>(abcd)->GetSourceStream(), in.stream);
    EXPECT_EQ(WriteOut(*moov), file);
}

TEST(Ap4Atom, SizesFollowChildrenUpTheTree)
{
    AP4_ContainerAtom moov(AP4_ATOM_TYPE('m', 'o', 'o', 'v'));
    AP4_ContainerAtom* trak = new AP4_ContainerAtom(AP4_ATOM_TYPE('t', 'r', 'a', 'k'));
    ASSERT_EQ(moov.AddChild(trak), AP4_SUCCESS);
    // Two empty containers, a bare 8-byte header each.
    EXPECT_EQ(moov.GetSize(), 16u);
    const AP4_UI08 payload[4] = {1, 2, 3, 4};
    ASSERT_EQ(trak->AddChild(new AP4_UnknownAtom(AP4_ATOM_TYPE('a', 'b', 'c', 'd'), payload, 4)), AP4_SUCCESS);
    // The new leaf is 8 + 4 = 12 bytes. It was added to trak alone, yet moov one level up must
    // grow by the same 12, from 16 to 28.
    EXPECT_EQ(trak->GetSize(), 20u);
    EXPECT_EQ(moov.GetSize(), 28u);
    AP4_Atom* first = new AP4_UnknownAtom(AP4_ATOM_TYPE('f', 'i', 'r', 's'), payload, 1);
    // Position 0 puts the box ahead of 'abcd'. Its 8 + 1 = 9 bytes take moov from 28 to 37.
    ASSERT_EQ(trak->AddChild(first, 0), AP4_SUCCESS);
    EXPECT_EQ(trak->GetChildren().FirstItem()->GetData(), first);
    EXPECT_EQ(moov.GetSize(), 37u);
    EXPECT_EQ(trak->AddChild(first), AP4_ERROR_INVALID_PARAMETERS);  // already has a parent
    AP4_Atom* stray = new AP4_UnknownAtom(AP4_ATOM_TYPE('s', 't', 'r', 'y'), payload, 1);
    // trak has two children here, so position 5 is past the end. A refused insertion leaves
    // ownership with the caller, hence the delete that follows; boxes added successfully belong to
    // their parent.
    EXPECT_EQ(trak->AddChild(stray, 5), AP4_ERROR_OUT_OF_RANGE);
    delete stray;
    // Detaching comes before the delete, so that trak drops its pointer and the 9 bytes leave both
    // sizes again, 37 back to 28.
    ASSERT_EQ(first->Detach(), AP4_SUCCESS);
    delete first;
    EXPECT_EQ(moov.GetSize(), 28u);
    // Indices in a path count from zero among children of that type.
    EXPECT_EQ(moov.FindChild("trak[0]/abcd"), trak->GetChild(AP4_ATOM_TYPE('a', 'b', 'c', 'd')));
    // In turn: no second trak, types that are not four characters, an index that is not a number,
    // a step below a box without children, and an empty path.
    for (const char* bad : {"trak[1]/abcd", "trak/abc", "tra", "trak[x]", "trak/abcd/efgh", ""})
        EXPECT_EQ(moov.FindChild(bad), nullptr) << bad;
}

TEST(Ap4Atom, LargeSizesUseTheLongHeader)
{
    Bytes file;
    // A 32-bit size of 1 announces that the real size follows the type as a 64-bit number, written
    // here as a zero high half and a low half of 27.
    Put32(file, 1);
    file.insert(file.end(), {'m', 'o', 'o', 'v'});
    Put32(file, 0);
    Put32(file, 16 + 11);
    const Bytes child = Box("zzzz", {9, 9, 9});
    file.insert(file.end(), child.begin(), child.end());
    Stream in(file);
    AP4_DefaultAtomFactory factory;
    AP4_Atom* atom = nullptr;
    ASSERT_EQ(factory.CreateAtomFromStream(*in.stream, atom), AP4_SUCCESS);
    std::unique_ptr<AP4_Atom> moov(atom);
    // 27 bytes would also fit the short form, which would make the box 19 bytes long. The flag
    // remembers the long header so that the rewritten box matches the input.
    EXPECT_TRUE(moov->GetForce64());
    EXPECT_EQ(moov->GetHeaderSize(), 16u);
    EXPECT_EQ(WriteOut(*moov), file);
}

TEST(Ap4Atom, CorruptInputIsRefused)
{
    Bytes tooBig;  // a child larger than its parent
    Put32(tooBig, 16);
    tooBig.insert(tooBig.end(), {'m', 'o', 'o', 'v'});
    // The parent has only 8 bytes of room, just the child's header, while that header claims 100.
    Put32(tooBig, 100);
    tooBig.insert(tooBig.end(), {'z', 'z', 'z', 'z'});
    Bytes belowHeader = Box("moov", {});
    // Sizes are big-endian, so byte 3 is the lowest one: the declared size drops from 8 to 4, less
    // than the header that carries it.
    belowHeader[3] = 4;
    // A zero size means "up to the end of the file", which can only hold for a top-level box.
    Bytes zeroInside = Box("moov", {0, 0, 0, 0, 'z', 'z', 'z', 'z'});
    Bytes deep = Box("zzzz", {});
    // Forty traks around one 'zzzz' give 41 levels. The case relies on AP4_MAX_ATOM_DEPTH being
    // lower than that, so a raised cap needs a longer loop.
    for (int i = 0; i < 40; ++i) deep = Box("trak", deep);

    const struct {
        const char* name;
        Bytes bytes;
    } cases[] = {
        {"child larger than its parent", tooBig},
        {"size below the header", belowHeader},
        {"zero size below the top level", zeroInside},
        {"nesting too deep", deep},
    };
    for (const auto& c : cases) {
        Stream in(c.bytes);
        AP4_DefaultAtomFactory factory;
        AP4_Atom* atom = nullptr;
        EXPECT_EQ(factory.CreateAtomFromStream(*in.stream, atom), AP4_ERROR_INVALID_FORMAT) << c.name;
        // A failed parse leaves no partial tree behind, so there is nothing for the caller to
        // free.
        EXPECT_EQ(atom, nullptr) << c.name;
    }
}

TEST(Ap4Atom, ATruncatedMediaDataBoxIsKeptAsFarAsItGoes)
{
    Bytes file = Box("mdat", Bytes(100, 7));
    // The header still declares 108 bytes, but only 60 exist: 8 of header and 52 of payload. The
    // size reported below follows what is there, not what was declared.
    file.resize(60);
    Stream in(file);
    AP4_DefaultAtomFactory factory;
    AP4_Atom* atom = nullptr;
    ASSERT_EQ(factory.CreateAtomFromStream(*in.stream, atom), AP4_SUCCESS);
    std::unique_ptr<AP4_Atom> mdat(atom);
    EXPECT_EQ(mdat->GetSize(), 60u);
}

TEST(Ap4Atom, TrailingBytesInAContainerAreKept)
{
    // Four bytes are too few for a box header, so they cannot be read as another child and must be
    // carried along as raw bytes.
    const Bytes file = Box("udta", Cat({Box("zzzz", {1}), Bytes{0, 0, 0, 0}}));
    Stream in(file);
    AP4_DefaultAtomFactory factory;
    AP4_Atom* atom = nullptr;
    ASSERT_EQ(factory.CreateAtomFromStream(*in.stream, atom), AP4_SUCCESS);
    std::unique_ptr<AP4_Atom> udta(atom);
    EXPECT_EQ(udta->GetTrailingBytes().GetDataSize(), 4u);
    EXPECT_EQ(WriteOut(*udta), file);
    // The clone has to carry the trailing bytes as well; without them its output would be 17 bytes
    // instead of 21.
    std::unique_ptr<AP4_Atom> copy(udta->Clone());
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(WriteOut(*copy), file);
}

// ---------------------------------------------------------------- field reader

// Big-endian value of `width` bytes at `at`.
AP4_UI64 ValueAt(const Bytes& bytes, size_t at, size_t width)
{
    // Each step moves the earlier bytes up by eight bits, so 01 02 with width 2 gives 0x0102. The
    // caller keeps `at + width` within the data and `width` at 8 or less.
    AP4_UI64 value = 0;
    for (size_t i = 0; i < width; ++i) value = (value << 8) | bytes[at + i];
    return value;
}

TEST(Ap4FieldReader, FieldsReadTheSameWhereverItsReadAheadEnds)
{
    // Past the reader's own small buffer and past the heap blocks after it,
    // fields of every width straddle the ends of what was read ahead.
    Bytes data(20000);
    // `i * 7` alone repeats every 256 bytes. The slowly growing `i / 251` breaks that period, so a
    // block taken from 256 bytes too early or too late does not compare equal.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<AP4_UI08>(i * 7 + i / 251);
    // Each lead shifts all later fields by that many bytes, so different fields fall across the
    // ends of the blocks read ahead.
    for (size_t lead : {0, 1, 3, 250, 253, 255, 256}) {
        SCOPED_TRACE(lead);
        Stream in(data);
        // The limit stops one byte short of the data. The read past it at the end must therefore
        // fail because of the limit, as the stream itself still has a byte to give.
        AP4_FieldReader reader(*in.stream, data.size() - 1);
        size_t at = 0;
        for (; at < lead; ++at) {
            AP4_UI08 byte = 0;
            reader.UI08("lead", byte);
            ASSERT_EQ(byte, data[at]);
        }
        // One round takes 317 bytes, and the guard lets it start only if all of them fit. The
        // fields begin at offsets 0, 3, 11, 13 and 17 of the round.
        while (reader.Remaining() >= 3 + 8 + 2 + 4 + 300) {
            AP4_UI32 u24 = 0;
            AP4_UI64 u64 = 0;
            AP4_UI16 u16 = 0;
            AP4_UI32 u32 = 0;
            AP4_DataBuffer bytes;
            reader.UI24("a", u24);
            reader.UI64("b", u64);
            reader.UI16("c", u16);
            reader.UI32("d", u32);
            reader.Bytes("e", bytes, 300);
            ASSERT_EQ(reader.GetResult(), AP4_SUCCESS) << at;
            ASSERT_EQ(u24, ValueAt(data, at, 3)) << at;
            ASSERT_EQ(u64, ValueAt(data, at + 3, 8)) << at;
            ASSERT_EQ(u16, ValueAt(data, at + 11, 2)) << at;
            ASSERT_EQ(u32, ValueAt(data, at + 13, 4)) << at;
            ASSERT_EQ(ToBytes(bytes), Bytes(data.begin() + at + 17, data.begin() + at + 317)) << at;
            at += 317;
        }
        AP4_DataBuffer rest;
        // Takes what is left before the limit, always less than one round: with a lead of 0, 63
        // rounds use 19971 of 19999 bytes and leave 28.
        reader.Rest("rest", rest);
        EXPECT_EQ(ToBytes(rest), Bytes(data.begin() + at, data.end() - 1));
        AP4_UI08 past = 0;
        EXPECT_EQ(reader.UI08("past the limit", past), AP4_ERROR_INVALID_FORMAT);
        // The failed read sticks: Finish reports it although nothing was read in between.
        EXPECT_EQ(reader.Finish(), AP4_ERROR_INVALID_FORMAT);

        // Finished, the stream stands where the fields ended, whatever was
        // read ahead.
        in.stream->Seek(lead);
        AP4_FieldReader from_lead(*in.stream, 100);
        AP4_UI64 first = 0;
        from_lead.UI64("first", first);
        // Finish has to run before Tell, since it is what moves the stream back to the end of the
        // fields: 253 + 8 = 261 for a lead of 253.
        EXPECT_EQ(from_lead.Finish(), AP4_SUCCESS);
        AP4_Position position = 0;
        in.stream->Tell(position);
        EXPECT_EQ(position, lead + 8);
        EXPECT_EQ(first, ValueAt(data, lead, 8));
    }
}

// ---------------------------------------------------------------- nesting

// One level of a nest: the bytes before the child, then those after it.
struct Level {
    const char* type;
    // Selects a header with version and flags, 12 bytes instead of 8.
    bool full;
    Bytes fields;
};

// The levels of a protected video track down to its OMA headers (ten),
// then 'ohdr' boxes in 'ohdr' boxes: every kind of parent (containers,
// 'stsd', a sample entry with its fields, protection boxes, a box with
// fields and children) on the way down.
std::vector<Level> DeepLevels(size_t count)
{
    // The 78 bytes of fixed fields that a visual sample entry has before its child boxes, here for
    // a 64 by 48 picture.
    const Bytes visual = Cat({Zeros(6), U16(1), Zeros(16), U16(64), U16(48), U32(0x00480000), U32(0x00480000), U32(0),
                              U16(1), Zeros(32), U16(24), U16(0xFFFF)});
    std::vector<Level> levels = {
        {"moov", false, {}}, {"trak", false, {}},  {"mdia", false, {}},  {"minf", false, {}},
        {"stbl", false, {}}, {"stsd", true, U32(1)}, {"encv", false, visual}, {"sinf", false, {}},
        {"schi", false, {}}, {"odkm", true, {}},
    };
    while (levels.size() < count) levels.push_back({"ohdr", true, Cat({{2, 0}, Zeros(8), Zeros(6)})});
    // Cuts the list when fewer than the ten fixed levels are asked for; the loop above only ever
    // lengthens it.
    levels.resize(count);
    return levels;
}

// `depth` boxes nested in one another, the innermost a 'grpi'; `offsets`
// gets where each starts.
Bytes Nest(size_t depth, std::vector<size_t>* offsets = nullptr)
{
    // The 'grpi' is the last level, so one fewer is needed here. `depth` must be at least 1, as
    // the subtraction is unsigned.
    const std::vector<Level> levels = DeepLevels(depth - 1);
    // Each U16(2) is the length of one of the two-byte strings at the end.
    Bytes nest = FullBox("grpi", 0, 0, Cat({U16(2), {1}, U16(2), Text("g1"), {9, 9}}));
    // Built from the inside out, because a box's size field needs the finished bytes of its child.
    for (auto level = levels.rbegin(); level != levels.rend(); ++level) {
        nest = level->full ? FullBox(level->type, 0, 0, Cat({level->fields, nest}))
                           : Box(level->type, Cat({level->fields, nest}));
    }
    if (offsets) {
        size_t at = 0;
        // Outside in this time: a child starts after its parent's header and fields. 'stsd' at 40
        // puts 'encv' at 40 + 12 + 4 = 56, and 'sinf' at 56 + 8 + 78 = 142.
        for (const Level& level : levels) {
            offsets->push_back(at);
            at += (level.full ? 12 : 8) + level.fields.size();
        }
        offsets->push_back(at);
    }
    return nest;
}

// Runs `work` on a thread of its own with a stack of `stack_size` bytes.
void RunWithStack(size_t stack_size, const std::function<void()>& work)
{
    // A failed ASSERT returns from this helper only, and the calling test carries on. Callers
    // should preset their results to values that fail if `work` never ran.
    pthread_attr_t attributes;
    ASSERT_EQ(pthread_attr_init(&attributes), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attributes, stack_size), 0);
    pthread_t thread;
    // pthread_create takes a plain function pointer, so the lambda captures nothing and receives
    // `work` through its argument.
    auto run = [](void* argument) -> void* {
        (*static_cast<const std::function<void()>*>(argument))();
        return nullptr;
    };
    const int created = pthread_create(&thread, &attributes, run, const_cast<std::function<void()>*>(&work));
    // Destroyed before the check so that it also happens when the thread could not be created.
    pthread_attr_destroy(&attributes);
    ASSERT_EQ(created, 0);
    // `work` and what it captures live in the caller's frame, so the thread must have ended before
    // this returns.
    ASSERT_EQ(pthread_join(thread, nullptr), 0);
}

TEST(Ap4Atom, BoxesNestedToTheCapParseAndWriteOnASmallStack)
{
    const Bytes file = Nest(AP4_MAX_ATOM_DEPTH);
    AP4_Result parsed = AP4_FAILURE;
    Bytes written;
    std::string innermost;
    RunWithStack(256 * 1024, [&] {
        Stream in(file);
        AP4_DefaultAtomFactory factory;
        AP4_Atom* atom = nullptr;
        parsed = factory.CreateAtomFromStream(*in.stream, atom);
        std::unique_ptr<AP4_Atom> moov(atom);
        if (moov == nullptr) return;
        // Down the first children: every level read as its class.
        AP4_Atom* at = moov.get();
        // Stops at the first box that is no parent or has no child. A level kept as an unknown box
        // would end the walk early and show up as the wrong type below.
        for (auto* parent = dynamic_cast<AP4_AtomParent*>(at); parent && parent->GetChildren().FirstItem();
             parent = dynamic_cast<AP4_AtomParent*>(at)) {
            at = parent->GetChildren().FirstItem()->GetData();
        }
        // The star marks a box not read as AP4_GrpiAtom, so a 'grpi' kept as raw bytes gives
        // "grpi*" and fails the comparison.
        innermost = AP4_FormatFourCC(at->GetType()) + (dynamic_cast<AP4_GrpiAtom*>(at) ? "" : "*");
        written = WriteOut(*moov);
    });
    EXPECT_EQ(parsed, AP4_SUCCESS);
    EXPECT_EQ(innermost, "grpi");
    EXPECT_EQ(written, file);
}

TEST(Ap4Atom, ABoxPastTheDepthCapIsRefusedNamingItsParent)
{
    std::vector<size_t> offsets;
    const Bytes nest = Nest(AP4_MAX_ATOM_DEPTH + 1, &offsets);
    Stream in(nest);
    // The constructor returns no result, so the outcome and the place of the error are asked of
    // the object afterwards.
    AP4_File file(*in.stream);
    EXPECT_EQ(file.GetParseResult(), AP4_ERROR_INVALID_FORMAT);
    // The deepest box the cap allows holds one more.
    EXPECT_EQ(file.GetParseErrorType(), AP4_ATOM_TYPE('o', 'h', 'd', 'r'));
    // Offsets count from zero: the last box within the cap has index cap - 1, and the refused one
    // comes right after it.
    EXPECT_EQ(file.GetParseErrorOffset(), offsets[AP4_MAX_ATOM_DEPTH - 1]);
}

// ---------------------------------------------------------------- one error channel

TEST(Ap4Atom, AWalkThatFailsFailsWhatWalksIt)
{
    // 12-bit sample sizes have no layout: the box can be neither read nor
    // written, and its inspection says so.
    AP4_Stz2Atom built(12);
    AP4_MemoryByteStream* out = new AP4_MemoryByteStream();
    EXPECT_EQ(built.Write(*out), AP4_ERROR_INVALID_FORMAT);
    out->Release();
    AP4_FieldInspector inspector;
    // The outcome of the walk is read from the inspector, which keeps the error it met.
    built.DescribeFields(inspector);
    EXPECT_EQ(inspector.GetResult(), AP4_ERROR_INVALID_FORMAT);

    std::unique_ptr<AP4_Atom> parsed;
    // The same 12-bit size arrives from the input this time, as the byte after three zeros,
    // followed by a count of one and two bytes of samples.
    EXPECT_EQ(ParseBox(FullBox("stz2", 0, 0, Cat({Zeros(3), {12}, U32(1), {0, 1}})), parsed),
              AP4_ERROR_INVALID_FORMAT);
}

// ---------------------------------------------------------------- declining

TEST(Ap4Atom, ABoxItsClassDoesNotModelIsKeptAsItIs)
{
    const Bytes visual = Cat({Zeros(6), U16(1), Zeros(16), U16(64), U16(48), U32(0x00480000), U32(0x00480000), U32(0),
                              U16(1), Zeros(32), U16(24), U16(0xFFFF)});
    // A well-formed record of 18 bytes: one parameter set of 4 bytes and another of 3, each after
    // its 16-bit length.
    const Bytes avcc = Cat({{0x01, 0x42, 0xC0, 0x1E, 0xFF, 0xE1}, U16(4), {0x67, 0x42, 0xC0, 0x1E}, {0x01}, U16(3),
                            {0x68, 0xCE, 0x3C}});
    const Bytes schm = Cat({Text("odkm"), U32(0x200)});
    // The sample entries are parsed on their own, so this context stands for the box that would
    // normally enclose them.
    const AP4_Atom::Type stsd = AP4_ATOM_TYPE('s', 't', 's', 'd');
    struct Case {
        const char* name;
        Bytes box;
        AP4_Atom::Type context;
        AP4_Result result;
        const char* child;  // the first child, '*' when kept as an unknown box
    };
    // Most misfits still parse and are kept as unknown children. The 64-bit avcC keeps its class,
    // as only its header is unusual, while the short mvhd makes the whole parse fail. The hvcC has
    // 22 bytes, one less than its fixed part of 23.
    const Case cases[] = {
        {"avcC that is no record", Box("avc1", Cat({visual, Box("avcC", {2, 0, 0})})), stsd, AP4_SUCCESS, "avcC*"},
        {"avcC with a 64-bit size",
         Box("avc1", Cat({visual, U32(1), Text("avcC"), U32(0), U32(16 + static_cast<AP4_UI32>(avcc.size())), avcc})),
         stsd, AP4_SUCCESS, "avcC"},
        {"hvcC shorter than its fixed part", Box("hvc1", Cat({visual, Box("hvcC", Zeros(22))})), stsd, AP4_SUCCESS,
         "hvcC*"},
        {"schm of another version, outside 'sinf'", Box("udta", FullBox("schm", 1, 0, schm)), 0, AP4_SUCCESS, "schm*"},
        {"schm too short for its version", Box("sinf", Box("schm", {0, 0})), 0, AP4_SUCCESS, "schm*"},
        {"odaf of another version", FullBox("odkm", 0, 0, FullBox("odaf", 1, 0, {0x80, 0, 16})), 0, AP4_SUCCESS,
         "odaf*"},
        {"ohdr too short for its lengths", Box("udta", FullBox("ohdr", 0, 0, Zeros(15))), 0, AP4_SUCCESS, "ohdr*"},
        {"mvhd too short for its version", Box("moov", Box("mvhd", {0, 0})), 0, AP4_ERROR_INVALID_FORMAT, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<AP4_Atom> parsed;
        ASSERT_EQ(ParseBox(c.box, parsed, c.context), c.result);
        if (c.result != AP4_SUCCESS) continue;
        auto* parent = dynamic_cast<AP4_AtomParent*>(parsed.get());
        ASSERT_TRUE(parent && parent->GetChildren().FirstItem());
        const AP4_Atom* child = parent->GetChildren().FirstItem()->GetData();
        EXPECT_EQ(AP4_FormatFourCC(child->GetType()) + (dynamic_cast<const AP4_UnknownAtom*>(child) ? "*" : ""),
                  c.child);
        // The child is the last thing in each box, so it starts at the total minus its own size:
        // 97 - 11 = 86 for the first case.
        EXPECT_EQ(child->GetSourceOffset(), c.box.size() - child->GetSize());
        EXPECT_EQ(WriteOut(*parsed), c.box);
    }
}

}  // namespace
