/*
 * Holds the process-wide state that decides which engine the export uses and whether it has been
 * initialised. InitializeCoreSDK and GetCorePlayerService both look at the test service first and
 * turn to the real engine when none is set. One mutex guards the shared state, and installing or
 * removing a test service clears the initialised flag, so the next initialisation runs again.
 */
#include "exporter/CorePlayer.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace sutura {

const char kApplicationIdVariable[] = "SUTURA_PLAYER_APPLICATION_ID";
const char kDefaultApplicationId[] = "{00000000-0000-0000-0000-000000000000}";

namespace {

struct CorePlayerState {
    std::mutex mutex;
    bool bInitialized = false;
    ZDCorePlayer::ICorePlayerService* pTestService = nullptr;
    CorePlayerInitializeFunction pTestInitialize = nullptr;
};

CorePlayerState& State()
{
    static CorePlayerState state;
    return state;
}

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" with hexadecimal digits.
bool IsBracedGuid(const char* text)
{
    if (text == nullptr || std::strlen(text) != 38) return false;
    // The opening brace is position 0 and the first 8 digits fill 1 to 8, so groups of 8-4-4-4-12
    // put the hyphens at 9, 14, 19 and 24.
    for (size_t i = 0; i < 38; ++i) {
        const char c = text[i];
        if (i == 0) {
            if (c != '{') return false;
        } else if (i == 37) {
            if (c != '}') return false;
        } else if (i == 9 || i == 14 || i == 19 || i == 24) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::string CorePlayerApplicationId()
{
    const char* configured = std::getenv(kApplicationIdVariable);
    return IsBracedGuid(configured) ? std::string(configured) : std::string(kDefaultApplicationId);
}

HRESULT InitializeCoreSDK()
{
    CorePlayerState& state = State();
    // The lock is held across the engine call, so a concurrent caller waits and, after a success,
    // finds the flag set instead of initialising twice.
    std::lock_guard<std::mutex> lock(state.mutex);
    if (state.bInitialized) return S_OK;
    HRESULT hr = S_OK;
    const std::string applicationId = CorePlayerApplicationId();
    if (state.pTestService != nullptr) {
        // A test service without an initialise function leaves hr at S_OK, so the real engine is
        // not called and the state counts as initialised.
        if (state.pTestInitialize != nullptr)
            hr = state.pTestInitialize(applicationId.c_str(), kCorePlayerDeployment, kCorePlayerFlags);
    } else {
        hr = ZDPlayer_InitializeSDK(applicationId.c_str(), kCorePlayerDeployment, kCorePlayerFlags);
    }
    if (SUCCEEDED(hr)) state.bInitialized = true;
    return hr;
}

ZDCorePlayer::ICorePlayerService* GetCorePlayerService()
{
    CorePlayerState& state = State();
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        if (state.pTestService != nullptr) return state.pTestService;
    }
    return ZDPlayer_GetCoreFactory();
}

void SetCorePlayerServiceForTesting(ZDCorePlayer::ICorePlayerService* service, CorePlayerInitializeFunction initialize)
{
    CorePlayerState& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.pTestService = service;
    state.pTestInitialize = service != nullptr ? initialize : nullptr;
    state.bInitialized = false;
}

}  // namespace sutura
