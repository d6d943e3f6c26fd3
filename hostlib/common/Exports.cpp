// The library's exported entry points and the process-wide logger.
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "host/ZDCommon.h"
#include "hostlib/common/Cancellation.h"
#include "hostlib/common/Logger.h"
#include "platform/CodePage.h"

namespace {

// The process-wide logger. Never destroyed, so that code running during the
// process's exit can still log.
struct GlobalLogger {
    std::mutex mutex;
    ZDCommon::ILogger* logger = nullptr;
    bool settled = false;  // created from the environment, or set by a host
};

GlobalLogger& Global()
{
    static GlobalLogger* global = new GlobalLogger;  // intentionally never freed
    return *global;
}

// SUTURA_LOG_LEVEL: 1 to 4; anything else means 1.
int LevelFromEnvironment()
{
    const char* text = std::getenv("SUTURA_LOG_LEVEL");
    if (text == nullptr || text[0] < '1' || text[0] > '4' || text[1] != 0) return ZDCommon::kLogTrace;
    return text[0] - '0';
}

// SUTURA_LOG: a file, or "stderr"; unset or empty: no logger.
ZDCommon::ILogger* LoggerFromEnvironment()
{
    const char* target = std::getenv("SUTURA_LOG");
    if (target == nullptr || *target == 0) return nullptr;
    ZDCommon::ILogger* logger = nullptr;
    if (std::strcmp(target, "stderr") == 0) {
        ZDCommon::internal::CreateStderrLogger(&logger);
    } else {
        ZDCommon::internal::CreateFileLogger(platform::Utf8ToWide(target).c_str(), &logger);
    }
    if (logger != nullptr) logger->SetLevel(LevelFromEnvironment());
    return logger;
}

}  // namespace

extern "C" {

HRESULT ZDCommon_GetGlobalLogger(ZDCommon::ILogger** logger)
{
    if (logger == nullptr) return E_POINTER;
    *logger = nullptr;
    try {
        GlobalLogger& global = Global();
        std::lock_guard<std::mutex> lock(global.mutex);
        if (!global.settled) {
            global.logger = LoggerFromEnvironment();
            global.settled = true;
        }
        if (global.logger == nullptr) return S_FALSE;
        global.logger->AddRef();
        *logger = global.logger;
        return S_OK;
    } catch (...) {
        return E_FAIL;
    }
}

HRESULT ZDCommon_SetGlobalLogger(ZDCommon::ILogger* logger)
{
    ZDCommon::ILogger* old = nullptr;
    try {
        GlobalLogger& global = Global();
        std::lock_guard<std::mutex> lock(global.mutex);
        if (logger != nullptr) logger->AddRef();
        old = global.logger;
        global.logger = logger;
        global.settled = true;
    } catch (...) {
        return E_FAIL;
    }
    // Released outside the lock: the old logger's last release may do work.
    if (old != nullptr) old->Release();
    return S_OK;
}

HRESULT ZDCommon_CreateLoggerFromSink(IUnknown* sink, ZDCommon::ILogger** logger)
{
    return ZDCommon::internal::CreateSinkLogger(sink, logger);
}

HRESULT ZDCommon_CreateSimpleLogger(const wchar_t* path, ZDCommon::ILogger** logger)
{
    return ZDCommon::internal::CreateFileLogger(path, logger);
}

HRESULT ZDCommon_CreateStderrLogger(ZDCommon::ILogger** logger)
{
    return ZDCommon::internal::CreateStderrLogger(logger);
}

HRESULT ZDCommon_CreateCancellationTokenSource(ZDCommon::ICancellationTokenSource** source)
{
    return ZDCommon::internal::CreateCancellationTokenSource(source);
}

HRESULT ZDCommon_CancelAll()
{
    return ZDCommon::internal::CancelAll();
}

}  // extern "C"
