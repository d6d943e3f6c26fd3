// How the HLS export reaches the core player engine: its one-time
// initialisation and its service object. Internal to the library (nothing
// here is exported from it); tests substitute an engine of their own.
#ifndef SUTURA_EXPORTER_CORE_PLAYER_H
#define SUTURA_EXPORTER_CORE_PLAYER_H

#include <string>

#include "host/ZDCorePlayer.h"

namespace sutura {

// The deployment's application identifier for ZDPlayer_InitializeSDK comes
// from this environment variable: a GUID of 38 characters with braces.
// Without one (or with a malformed one) the nil GUID is used.
extern const char kApplicationIdVariable[];
extern const char kDefaultApplicationId[];
std::string CorePlayerApplicationId();

// The deployment and flag arguments of ZDPlayer_InitializeSDK.
const int32_t kCorePlayerDeployment = 101;
const int32_t kCorePlayerFlags = 1;

// Calls ZDPlayer_InitializeSDK until one call in the process succeeds; the
// caller goes on whatever it returns.
HRESULT InitializeCoreSDK();
// The engine's service object (no reference is added), or null.
ZDCorePlayer::ICorePlayerService* GetCorePlayerService();

typedef HRESULT (*CorePlayerInitializeFunction)(const char* applicationId, int32_t deployment, int32_t flags);

// For tests: the HLS export uses `service` in place of the engine's, and
// `initialize` (when given) in place of ZDPlayer_InitializeSDK; null
// restores the engine. Either way the process counts as not initialised
// again. The caller keeps the service alive while it is set.
void SetCorePlayerServiceForTesting(ZDCorePlayer::ICorePlayerService* service,
                                    CorePlayerInitializeFunction initialize = nullptr);

}  // namespace sutura

#endif
