// The engine library's exported entry points.
#include <cstring>
#include <string>

#include "host/ZDPlayerSettings.h"
#include "hostlib/player/Engine.h"
#include "hostlib/player/Settings.h"

extern "C" {

HRESULT ZDPlayer_InitializeSDK(const char* applicationId, int32_t deployment, int32_t flags)
{
    (void)applicationId;
    (void)deployment;
    (void)flags;
    return zdplayer::InitializeTransfers();
}

ZDCorePlayer::ICorePlayerService* ZDPlayer_GetCoreFactory()
{
    return zdplayer::CorePlayerService();
}

HRESULT ZDPlayer_SetOption(const char* name, const char* value)
{
    // Callers come through a C interface, which an exception must not cross, so whatever is thrown
    // ends here as E_OUTOFMEMORY.
    try {
        return zdplayer::SetOption(name, value);
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

HRESULT ZDPlayer_SetLogger(ZDCommon::ILogger* logger)
{
    zdplayer::SetLogger(logger);
    return S_OK;
}

HRESULT ZDPlayer_SetProgressCallback(ZDPlayer_ProgressCallback callback, void* context)
{
    zdplayer::SetProgressCallback(callback, context);
    return S_OK;
}

HRESULT ZDPlayer_EndLiveRecordings()
{
    try {
        return zdplayer::EndLiveRecordings();
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

HRESULT ZDPlayer_GetLastErrorMessage(char* buffer, uint32_t size)
{
    // A size of zero is refused too: it leaves no room for the terminator, and size - 1 below
    // would wrap round.
    if (buffer == nullptr || size == 0) return E_POINTER;
    try {
        const std::string message = zdplayer::LastErrorMessage();
        // A longer message is cut and still returns S_OK: with a size of 8, a message of 20
        // characters gives 7 of them and the terminating zero.
        const std::size_t length = message.size() < size - 1 ? message.size() : size - 1;
        std::memcpy(buffer, message.data(), length);
        buffer[length] = 0;
        // S_FALSE tells the caller that there was no message; the buffer then holds an empty
        // string.
        return message.empty() ? S_FALSE : S_OK;
    } catch (...) {
        buffer[0] = 0;
        return E_OUTOFMEMORY;
    }
}

}  // extern "C"
