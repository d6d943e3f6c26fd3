// Loggers: one line per call, written whole to a file, the standard error
// stream or a host's log sink.
#ifndef SUTURA_HOSTLIB_COMMON_LOGGER_H
#define SUTURA_HOSTLIB_COMMON_LOGGER_H

#include "host/ZDCommon.h"

namespace ZDCommon {
namespace internal {

// Each stores a new logger (reference count 1, lowest level shown 1) or
// null, and never throws.

// Appends to `path`, creating the file and its missing folders.
HRESULT CreateFileLogger(const wchar_t* path, ILogger** logger) noexcept;
HRESULT CreateStderrLogger(ILogger** logger) noexcept;
// `sink` must answer IID_ILogSink (E_NOINTERFACE otherwise). The logger
// holds a reference to the sink and hands it one line at a time.
HRESULT CreateSinkLogger(IUnknown* sink, ILogger** logger) noexcept;

}  // namespace internal
}  // namespace ZDCommon

#endif
