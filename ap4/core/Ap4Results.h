// Result codes of the MP4 layer. Zero is success; anything else, including
// a positive value, is a failure.
#ifndef SUTURA_AP4_CORE_AP4_RESULTS_H
#define SUTURA_AP4_CORE_AP4_RESULTS_H

#include "ap4/core/Ap4Types.h"

const AP4_Result AP4_SUCCESS = 0;
const AP4_Result AP4_FAILURE = -1;
const AP4_Result AP4_ERROR_OUT_OF_MEMORY = -2;
const AP4_Result AP4_ERROR_INVALID_PARAMETERS = -3;
const AP4_Result AP4_ERROR_NO_SUCH_FILE = -4;
const AP4_Result AP4_ERROR_PERMISSION_DENIED = -5;
const AP4_Result AP4_ERROR_CANNOT_OPEN_FILE = -6;
const AP4_Result AP4_ERROR_EOS = -7;
const AP4_Result AP4_ERROR_WRITE_FAILED = -8;
const AP4_Result AP4_ERROR_READ_FAILED = -9;
const AP4_Result AP4_ERROR_INVALID_FORMAT = -10;
const AP4_Result AP4_ERROR_NO_SUCH_ITEM = -11;
const AP4_Result AP4_ERROR_OUT_OF_RANGE = -12;
const AP4_Result AP4_ERROR_INTERNAL = -13;
const AP4_Result AP4_ERROR_INVALID_STATE = -14;
const AP4_Result AP4_ERROR_LIST_EMPTY = -15;
const AP4_Result AP4_ERROR_LIST_OPERATION_ABORTED = -16;
const AP4_Result AP4_ERROR_INVALID_RTP_CONSTRUCTOR_TYPE = -17;
const AP4_Result AP4_ERROR_NOT_SUPPORTED = -18;
const AP4_Result AP4_ERROR_INVALID_TRACK_TYPE = -19;
const AP4_Result AP4_ERROR_INVALID_RTP_PACKET_EXTRA_DATA = -20;
const AP4_Result AP4_ERROR_BUFFER_TOO_SMALL = -21;
const AP4_Result AP4_ERROR_NOT_ENOUGH_DATA = -22;
// A box's bytes are not the layout its class models: the box declines, and
// the atom factory keeps it as it is (never returned by the factory).
const AP4_Result AP4_ERROR_NOT_MODELLED = -23;

#define AP4_SUCCEEDED(result) ((result) == AP4_SUCCESS)
#define AP4_FAILED(result) ((result) != AP4_SUCCESS)

// Evaluates x once and returns its result from the enclosing function when
// it is a failure.
#define AP4_CHECK(x)                                   \
    do {                                               \
        const AP4_Result ap4_check_result_ = (x);      \
        if (AP4_FAILED(ap4_check_result_)) {           \
            return ap4_check_result_;                  \
        }                                              \
    } while (0)

// The name of a result constant ("AP4_ERROR_EOS"), or "AP4_UNKNOWN_RESULT"
// for a value that is not one of the above. Never null.
const char* AP4_ResultText(AP4_Result result);

#endif
