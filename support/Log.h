// Logging helpers: every log line of the system goes through SUTURA_LOG,
// which fills in the source unit, the line and the qualified function name,
// and asks the logger whether the level is wanted before anything is done.
#ifndef SUTURA_SUPPORT_LOG_H
#define SUTURA_SUPPORT_LOG_H

#include <string>
#include <type_traits>

#include "host/ZDCommon.h"
#include "support/RefPtr.h"

namespace sutura {

typedef CComPtr<ZDCommon::ILogger> CLoggerRef;

enum { LOG_TRACE = ZDCommon::kLogTrace, LOG_WARNING = ZDCommon::kLogWarning, LOG_FAILURE = ZDCommon::kLogFailure };

// The fixed part of a log site: the source unit's file name and the
// qualified name of the function, both wide. Built once per site.
class CLogSite {
public:
    CLogSite(const char* sourcePath, const char* prettyFunction);
    const wchar_t* File() const { return m_file.c_str(); }
    const wchar_t* Function() const { return m_function.c_str(); }

private:
    std::wstring m_file;
    std::wstring m_function;
};

// "virtual int32_t Ns::CClass::Method(const wchar_t*)" -> "Ns::CClass::Method".
std::string QualifiedFunctionName(const char* prettyFunction);

template <typename Arg>
constexpr bool IsLoggableArgument()
{
    return std::is_arithmetic<Arg>::value || std::is_pointer<Arg>::value || std::is_enum<Arg>::value;
}

template <typename... Args>
void LogLine(ZDCommon::ILogger* logger, int level, const CLogSite& site, int line, const wchar_t* format,
             Args... args)
{
    static_assert((IsLoggableArgument<Args>() && ...), "log arguments must be numbers or pointers");
    if (logger == nullptr || !logger->IsEnabled(level)) return;
    logger->Log(level, site.File(), line, site.Function(), format, args...);
}

template <typename... Args>
void LogLine(const CLoggerRef& logger, int level, const CLogSite& site, int line, const wchar_t* format,
             Args... args)
{
    LogLine(logger.Get(), level, site, line, format, args...);
}

// The process-wide logger, asked afresh at every use (may be null).
CLoggerRef GetGlobalLogger();

// Logs the assertion line through the global logger.
void LogAssertFailure(const CLogSite& site, int line, const wchar_t* expression);

// A 32-bit rendering of an object's address for the "%u" of the messages.
template <typename T>
unsigned int AddressForLog(const T* p)
{
    return static_cast<unsigned int>(reinterpret_cast<uintptr_t>(p));
}

}  // namespace sutura

#define SUTURA_LOG_SITE_ ::sutura::CLogSite(__FILE__, __PRETTY_FUNCTION__)

// SUTURA_LOG(logger, level, L"format", args...)
#define SUTURA_LOG(logger, level, ...)                                      \
    do {                                                                    \
        static const ::sutura::CLogSite sutura_log_site_ = SUTURA_LOG_SITE_; \
        ::sutura::LogLine((logger), (level), sutura_log_site_, __LINE__, __VA_ARGS__); \
    } while (0)

// Logs a failed condition at level 4 through the global logger and goes on.
#define SUTURA_ASSERT(condition)                                                 \
    do {                                                                         \
        if (!(condition)) {                                                      \
            static const ::sutura::CLogSite sutura_log_site_ = SUTURA_LOG_SITE_; \
            ::sutura::LogAssertFailure(sutura_log_site_, __LINE__, L"" #condition); \
        }                                                                        \
    } while (0)

#endif
