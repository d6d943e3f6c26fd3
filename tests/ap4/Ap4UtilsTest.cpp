/*
 * Tests the core helpers that the atom code rests on: result codes and their checking macros,
 * big-endian packing, four-character types and overflow-aware arithmetic. The result tests fix
 * zero as the one success value and tie each listed code to its number and its text. The packing
 * tests compare raw bytes before reading them back, and the arithmetic tests run one table of
 * operand pairs through the checked and saturating forms. The tests share no state, so they can
 * run in any order.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ap4/core/Ap4Core.h"

namespace {

// Runs two results through AP4_CHECK and reports how far it got. `reached_end` is reset here, but
// `evaluations` only counts up, so callers set it to zero before each call.
AP4_Result CheckTwice(AP4_Result first, AP4_Result second, int& evaluations, bool& reached_end)
{
    reached_end = false;
    // The comma expression counts each time the macro evaluates its argument and then yields the
    // result. A macro that named its argument twice, once to test and once to return, would count
    // 2 for a single failure.
    AP4_CHECK((++evaluations, first));
    AP4_CHECK((++evaluations, second));
    reached_end = true;
    return AP4_SUCCESS;
}

TEST(Ap4Results, PositiveValuesCountAsFailure)
{
    EXPECT_TRUE(AP4_SUCCEEDED(AP4_SUCCESS));
    EXPECT_FALSE(AP4_FAILED(AP4_SUCCESS));
    for (AP4_Result r : {AP4_FAILURE, AP4_ERROR_EOS, AP4_ERROR_NOT_ENOUGH_DATA, 1, 42}) {
        EXPECT_TRUE(AP4_FAILED(r)) << r;
        EXPECT_FALSE(AP4_SUCCEEDED(r)) << r;
    }
}

TEST(Ap4Results, CheckReturnsFirstFailureAndEvaluatesOnce)
{
    int evaluations = 0;
    bool reached_end = false;
    // The two failures differ, so the value returned shows that the first one ended the function.
    EXPECT_EQ(AP4_ERROR_EOS, CheckTwice(AP4_ERROR_EOS, AP4_FAILURE, evaluations, reached_end));
    EXPECT_EQ(1, evaluations);
    EXPECT_FALSE(reached_end);

    evaluations = 0;
    // A positive result stops the function too, and comes back as it was, not turned into a
    // general failure.
    EXPECT_EQ(7, CheckTwice(AP4_SUCCESS, 7, evaluations, reached_end));
    EXPECT_EQ(2, evaluations);

    evaluations = 0;
    EXPECT_EQ(AP4_SUCCESS, CheckTwice(AP4_SUCCESS, AP4_SUCCESS, evaluations, reached_end));
    EXPECT_TRUE(reached_end);
}

TEST(Ap4Results, ValuesAndNames)
{
    struct Case {
        AP4_Result value;
        int expected;
        const char* name;
    };
    // The numbers are written out instead of taken from the constants, so renumbering a code fails
    // here. They run from 0 down to -23 without a gap.
    const Case cases[] = {
        {AP4_SUCCESS, 0, "AP4_SUCCESS"},
        {AP4_FAILURE, -1, "AP4_FAILURE"},
        {AP4_ERROR_OUT_OF_MEMORY, -2, "AP4_ERROR_OUT_OF_MEMORY"},
        {AP4_ERROR_INVALID_PARAMETERS, -3, "AP4_ERROR_INVALID_PARAMETERS"},
        {AP4_ERROR_NO_SUCH_FILE, -4, "AP4_ERROR_NO_SUCH_FILE"},
        {AP4_ERROR_PERMISSION_DENIED, -5, "AP4_ERROR_PERMISSION_DENIED"},
        {AP4_ERROR_CANNOT_OPEN_FILE, -6, "AP4_ERROR_CANNOT_OPEN_FILE"},
        {AP4_ERROR_EOS, -7, "AP4_ERROR_EOS"},
        {AP4_ERROR_WRITE_FAILED, -8, "AP4_ERROR_WRITE_FAILED"},
        {AP4_ERROR_READ_FAILED, -9, "AP4_ERROR_READ_FAILED"},
        {AP4_ERROR_INVALID_FORMAT, -10, "AP4_ERROR_INVALID_FORMAT"},
        {AP4_ERROR_NO_SUCH_ITEM, -11, "AP4_ERROR_NO_SUCH_ITEM"},
        {AP4_ERROR_OUT_OF_RANGE, -12, "AP4_ERROR_OUT_OF_RANGE"},
        {AP4_ERROR_INTERNAL, -13, "AP4_ERROR_INTERNAL"},
        {AP4_ERROR_INVALID_STATE, -14, "AP4_ERROR_INVALID_STATE"},
        {AP4_ERROR_LIST_EMPTY, -15, "AP4_ERROR_LIST_EMPTY"},
        {AP4_ERROR_LIST_OPERATION_ABORTED, -16, "AP4_ERROR_LIST_OPERATION_ABORTED"},
        {AP4_ERROR_INVALID_RTP_CONSTRUCTOR_TYPE, -17, "AP4_ERROR_INVALID_RTP_CONSTRUCTOR_TYPE"},
        {AP4_ERROR_NOT_SUPPORTED, -18, "AP4_ERROR_NOT_SUPPORTED"},
        {AP4_ERROR_INVALID_TRACK_TYPE, -19, "AP4_ERROR_INVALID_TRACK_TYPE"},
        {AP4_ERROR_INVALID_RTP_PACKET_EXTRA_DATA, -20, "AP4_ERROR_INVALID_RTP_PACKET_EXTRA_DATA"},
        {AP4_ERROR_BUFFER_TOO_SMALL, -21, "AP4_ERROR_BUFFER_TOO_SMALL"},
        {AP4_ERROR_NOT_ENOUGH_DATA, -22, "AP4_ERROR_NOT_ENOUGH_DATA"},
        {AP4_ERROR_NOT_MODELLED, -23, "AP4_ERROR_NOT_MODELLED"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.expected, c.value) << c.name;
        EXPECT_STREQ(c.name, AP4_ResultText(c.value));
    }
    // -24 is the first value below the table and 5 is positive, so the lookup is tried outside
    // both ends.
    EXPECT_STREQ("AP4_UNKNOWN_RESULT", AP4_ResultText(-24));
    EXPECT_STREQ("AP4_UNKNOWN_RESULT", AP4_ResultText(5));
}

TEST(Ap4Utils, BigEndianPacking)
{
    unsigned char bytes[8];

    AP4_BytesFromUInt16BE(bytes, 0xA1B2);
    EXPECT_EQ(0, std::memcmp(bytes, "\xA1\xB2", 2));
    EXPECT_EQ(0xA1B2u, AP4_BytesToUInt16BE(bytes));

    // The fill makes a write past the third byte visible: the fourth must still be 0xEE. The top
    // 0xFF of the value must be dropped.
    std::memset(bytes, 0xEE, sizeof(bytes));
    AP4_BytesFromUInt24BE(bytes, 0xFFA1B2C3u);  // only the low 24 bits
    EXPECT_EQ(0, std::memcmp(bytes, "\xA1\xB2\xC3\xEE", 4));
    EXPECT_EQ(0xA1B2C3u, AP4_BytesToUInt24BE(bytes));

    AP4_BytesFromUInt32BE(bytes, 0xF1E2D3C4u);
    EXPECT_EQ(0, std::memcmp(bytes, "\xF1\xE2\xD3\xC4", 4));
    EXPECT_EQ(0xF1E2D3C4u, AP4_BytesToUInt32BE(bytes));

    AP4_BytesFromUInt64BE(bytes, 0x8877665544332211ull);
    EXPECT_EQ(0, std::memcmp(bytes, "\x88\x77\x66\x55\x44\x33\x22\x11", 8));
    EXPECT_EQ(0x8877665544332211ull, AP4_BytesToUInt64BE(bytes));
}

TEST(Ap4Utils, AtomTypeTakesEachCharAsOneByte)
{
    static_assert(AP4_ATOM_TYPE('m', 'o', 'o', 'v') == 0x6D6F6F76u, "constant expression");
    // Where char is signed, '\251' (0xA9) and '\xFF' are negative. Without a cast to an unsigned
    // byte, the '\xFF' in the last place would spread its sign over the other three and give
    // 0xFFFFFFFF.
    EXPECT_EQ(0xA96E616Du, AP4_ATOM_TYPE('\251', 'n', 'a', 'm'));
    EXPECT_EQ(0x616263FFu, AP4_ATOM_TYPE('a', 'b', 'c', '\xFF'));
}

TEST(Ap4Utils, CheckedArithmetic)
{
    const AP4_UI64 max = UINT64_MAX;
    struct Case {
        AP4_UI64 a, b;
        bool add_ok;
        bool mul_ok;
    };
    // The rows sit on either side of the limit: max - 5 plus 5 just fits and plus 6 doesn't. 2^32
    // times 2^32 - 1 fits, while 2^32 times 2^32 is 2^64, one too many. The rows with a zero
    // operand catch an overflow test that divides by it.
    const Case cases[] = {
        {0, 0, true, true},
        {max, 0, true, true},
        {max, 1, false, true},
        {max - 5, 5, true, false},
        {max - 5, 6, false, false},
        {0x100000000ull, 0xFFFFFFFFull, true, true},
        {0x100000000ull, 0x100000000ull, true, false},
        {0, max, true, true},
    };
    for (const Case& c : cases) {
        // 12345 is a marker: when the operation is refused, the output must still hold it.
        AP4_UI64 out = 12345;
        EXPECT_EQ(c.add_ok, AP4_CheckedAdd(c.a, c.b, out)) << c.a << " + " << c.b;
        EXPECT_EQ(c.add_ok ? c.a + c.b : 12345u, out);
        out = 12345;
        EXPECT_EQ(c.mul_ok, AP4_CheckedMul(c.a, c.b, out)) << c.a << " * " << c.b;
        EXPECT_EQ(c.mul_ok ? c.a * c.b : 12345u, out);
        AP4_UI64 swapped = 0;
        // The answer must not depend on which operand comes first.
        EXPECT_EQ(c.mul_ok, AP4_CheckedMul(c.b, c.a, swapped));
        EXPECT_EQ(AP4_SaturatingAdd(c.a, c.b), c.add_ok ? c.a + c.b : max) << c.a << " + " << c.b;
    }
    // Signed sums stop at either end.
    const AP4_SI64 smax = INT64_MAX;
    const AP4_SI64 smin = INT64_MIN;
    EXPECT_EQ(AP4_SaturatingAdd(smax - 1, AP4_SI64(1)), smax);
    EXPECT_EQ(AP4_SaturatingAdd(smax, AP4_SI64(1)), smax);
    EXPECT_EQ(AP4_SaturatingAdd(smin + 1, AP4_SI64(-1)), smin);
    EXPECT_EQ(AP4_SaturatingAdd(smin, AP4_SI64(-1)), smin);
    // Operands of opposite sign can't overflow, so the exact sum is expected and not a limit.
    EXPECT_EQ(AP4_SaturatingAdd(smax, smin), AP4_SI64(-1));
}

}  // namespace
