/*
 * Pins down how AP4_DataBuffer keeps a capacity apart from its data size: how far calls grow the
 * storage, what survives when it moves, and which calls are refused. Expected capacities are exact
 * numbers, so a changed growth rule fails here even if the contents stay right. The tests share
 * only two conversion helpers, but within a test the steps build on one another, so their order
 * matters.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ap4/core/Ap4DataBuffer.h"

namespace {

const AP4_Byte* Bytes(const char* text)
{
    return reinterpret_cast<const AP4_Byte*>(text);
}

// Built from pointer and size, so zero bytes inside the data are kept and compared.
std::string Data(const AP4_DataBuffer& buffer)
{
    return std::string(reinterpret_cast<const char*>(buffer.GetData()), buffer.GetDataSize());
}

TEST(Ap4DataBuffer, Constructors)
{
    AP4_DataBuffer empty;
    EXPECT_EQ(nullptr, empty.GetData());
    EXPECT_EQ(0u, empty.GetBufferSize());
    EXPECT_EQ(0u, empty.GetDataSize());

    AP4_DataBuffer sized(100);
    // A size argument sets only the capacity; the data stays empty.
    EXPECT_EQ(100u, sized.GetBufferSize());
    EXPECT_EQ(0u, sized.GetDataSize());

    char source[] = "abcdef";
    AP4_DataBuffer copied(source, 6);
    // Changing the source afterwards proves that the constructor copied it.
    source[0] = 'X';
    EXPECT_EQ(6u, copied.GetBufferSize());
    EXPECT_EQ("abcdef", Data(copied));
}

TEST(Ap4DataBuffer, ReserveGrowsToTwiceCapacityPlus1024OrTheRequest)
{
    // The new capacity is the larger of twice the old plus 1024 and the request. From 100, asking
    // for 101 gives 1224, while 1225 is just beyond that and is taken exactly. A request that
    // already fits changes nothing.
    struct Case {
        AP4_Size capacity;
        AP4_Size request;
        AP4_Size expected;
    };
    const Case cases[] = {
        {0, 1, 1024},      {0, 1024, 1024},     {0, 5000, 5000},   {100, 50, 100},
        {100, 100, 100},   {100, 101, 1224},    {100, 1225, 1225}, {3000, 3001, 7024},
    };
    for (const Case& c : cases) {
        AP4_DataBuffer buffer(c.capacity);
        // Three bytes must fit beforehand, or SetData would grow the buffer and change the
        // starting capacity.
        const bool filled = c.capacity >= 3;
        if (filled) {
            ASSERT_EQ(AP4_SUCCESS, buffer.SetData(Bytes("xyz"), 3));
        }
        EXPECT_EQ(AP4_SUCCESS, buffer.Reserve(c.request));
        EXPECT_EQ(c.expected, buffer.GetBufferSize()) << c.capacity << " reserve " << c.request;
        if (filled) {
            EXPECT_EQ("xyz", Data(buffer));
        }
    }
}

TEST(Ap4DataBuffer, SetDataSizeAndAppendGrowExactly)
{
    AP4_DataBuffer buffer(10);
    ASSERT_EQ(AP4_SUCCESS, buffer.SetData(Bytes("abc"), 3));
    EXPECT_EQ(10u, buffer.GetBufferSize());

    EXPECT_EQ(AP4_SUCCESS, buffer.SetDataSize(5));
    EXPECT_EQ(10u, buffer.GetBufferSize());
    EXPECT_EQ(AP4_SUCCESS, buffer.SetDataSize(20));
    // Exactly the requested 20, where Reserve would have gone to 2 * 10 + 1024 = 1044.
    EXPECT_EQ(20u, buffer.GetBufferSize());
    EXPECT_EQ(20u, buffer.GetDataSize());
    EXPECT_EQ("abc", Data(buffer).substr(0, 3));

    AP4_DataBuffer appended;
    EXPECT_EQ(AP4_SUCCESS, appended.AppendData(Bytes("abc"), 3));
    EXPECT_EQ(3u, appended.GetBufferSize());
    EXPECT_EQ(AP4_SUCCESS, appended.AppendData(Bytes("defg"), 4));
    EXPECT_EQ(7u, appended.GetBufferSize());
    // A null source is accepted and adds nothing, even with a nonzero size. SetData refuses the
    // same arguments.
    EXPECT_EQ(AP4_SUCCESS, appended.AppendData(nullptr, 5));
    EXPECT_EQ(AP4_SUCCESS, appended.AppendData(Bytes("zz"), 0));
    EXPECT_EQ("abcdefg", Data(appended));

    // Appending its own bytes while the storage moves.
    EXPECT_EQ(AP4_SUCCESS, appended.AppendData(appended.GetData() + 1, 6));
    EXPECT_EQ("abcdefgbcdefg", Data(appended));
    // Growing from 7 to 13 bytes replaces the storage the source pointer refers to, so those bytes
    // must be copied before the old block is freed.
    EXPECT_EQ(13u, appended.GetBufferSize());

    // SetData grows to exactly the new size and replaces the contents.
    EXPECT_EQ(AP4_SUCCESS, appended.SetData(Bytes("0123456789ABCDEF"), 16));
    EXPECT_EQ(16u, appended.GetBufferSize());
    EXPECT_EQ("0123456789ABCDEF", Data(appended));
    EXPECT_EQ(AP4_SUCCESS, appended.SetData(appended.GetData() + 10, 6));
    EXPECT_EQ("ABCDEF", Data(appended));
    EXPECT_EQ(AP4_ERROR_INVALID_PARAMETERS, appended.SetData(nullptr, 2));
}

TEST(Ap4DataBuffer, ResizingNeverDropsData)
{
    AP4_DataBuffer buffer(Bytes("abcdef"), 6);
    // Capacity may not fall below the 6 bytes of data; exactly 6 is allowed.
    EXPECT_EQ(AP4_FAILURE, buffer.SetBufferSize(5));
    EXPECT_EQ(AP4_SUCCESS, buffer.SetBufferSize(6));
    EXPECT_EQ(AP4_SUCCESS, buffer.SetBufferSize(50));
    EXPECT_EQ(50u, buffer.GetBufferSize());
    EXPECT_EQ("abcdef", Data(buffer));
    // Growth shows zeros, not old heap contents.
    ASSERT_EQ(AP4_SUCCESS, buffer.SetDataSize(50));
    EXPECT_EQ(std::string(44, '\0'), Data(buffer).substr(6));
}

TEST(Ap4DataBuffer, ExternalStorageIsUsedButNeverGrownOrFreed)
{
    AP4_Byte storage[8] = {};
    AP4_DataBuffer buffer(Bytes("old data, longer than 8"), 23);
    ASSERT_EQ(AP4_SUCCESS, buffer.SetBuffer(storage, sizeof(storage)));
    EXPECT_EQ(storage, buffer.GetData());
    EXPECT_EQ(8u, buffer.GetBufferSize());
    // The previous data size was 23.
    EXPECT_EQ(8u, buffer.GetDataSize());  // limited to the new capacity

    EXPECT_EQ(AP4_SUCCESS, buffer.SetData(Bytes("abcd"), 4));
    EXPECT_EQ(AP4_SUCCESS, buffer.AppendData(Bytes("efgh"), 4));
    EXPECT_EQ("abcdefgh", std::string(reinterpret_cast<const char*>(storage), 8));
    EXPECT_EQ(AP4_SUCCESS, buffer.Reserve(8));

    EXPECT_EQ(AP4_FAILURE, buffer.Reserve(9));
    EXPECT_EQ(AP4_FAILURE, buffer.SetDataSize(9));
    EXPECT_EQ(AP4_FAILURE, buffer.AppendData(Bytes("i"), 1));
    EXPECT_EQ(AP4_FAILURE, buffer.SetData(Bytes("123456789"), 9));
    EXPECT_EQ(AP4_FAILURE, buffer.SetBufferSize(9));
    // The refused calls must leave pointer, size and contents as they were.
    EXPECT_EQ(storage, buffer.GetData());
    EXPECT_EQ("abcdefgh", Data(buffer));
    EXPECT_EQ(AP4_ERROR_INVALID_PARAMETERS, buffer.SetBuffer(nullptr, 4));
    // Destroying buffer must not free storage (the sanitizer build checks).
}

TEST(Ap4DataBuffer, CopiesAreDeepAndLocal)
{
    AP4_DataBuffer original(100);
    ASSERT_EQ(AP4_SUCCESS, original.SetData(Bytes("payload"), 7));

    AP4_DataBuffer copy(original);
    // The copy allocates for the 7 data bytes, not for the original's capacity of 100.
    EXPECT_EQ(7u, copy.GetBufferSize());
    EXPECT_NE(original.GetData(), copy.GetData());
    copy.UseData()[0] = 'P';
    EXPECT_EQ("payload", Data(original));
    EXPECT_EQ("Payload", Data(copy));
    EXPECT_TRUE(copy != original);

    AP4_Byte storage[4] = {'s', 't', 'o', 'r'};
    AP4_DataBuffer assigned;
    ASSERT_EQ(AP4_SUCCESS, assigned.SetBuffer(storage, sizeof(storage)));
    // Assignment lets go of the external storage instead of writing into it.
    assigned = original;
    EXPECT_EQ("stor", std::string(reinterpret_cast<const char*>(storage), 4));
    EXPECT_TRUE(assigned == original);
    EXPECT_EQ(AP4_SUCCESS, assigned.AppendData(Bytes("!"), 1));  // local now, so it grows
    EXPECT_EQ("payload!", Data(assigned));

    AP4_DataBuffer& self = assigned;
    // Self-assignment must not free the data before copying it.
    assigned = self;
    EXPECT_EQ("payload!", Data(assigned));

    // The braces matter: with parentheses this would declare a function.
    AP4_DataBuffer empty_copy{AP4_DataBuffer()};
    EXPECT_EQ(0u, empty_copy.GetDataSize());
    // Equality compares data, not capacity.
    EXPECT_TRUE(empty_copy == AP4_DataBuffer(50));
}

}  // namespace
