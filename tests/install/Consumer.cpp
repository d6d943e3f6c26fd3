// A host built against an installed Sutura: it reaches the exporter's entry
// points, the common library and the player engine's settings through the
// installed headers and libraries only, and prints the headers' version.
#include <cstdio>

#include "host/ZDCommon.h"
#include "host/ZDPlayerSettings.h"
#include "sutura/Sutura.h"

int main()
{
    ZDCommon::ILogger* logger = nullptr;
    if (FAILED(ZDCommon_CreateStderrLogger(&logger)) || logger == nullptr) return 1;
    logger->Release();
    if (FAILED(ZDPlayer_SetOption("jobs", "2"))) return 1;
    IExportEncryptedVideo* exporter = nullptr;
    if (WFT_CreateObject_EncryptedVideo(&exporter, nullptr) != 0 || exporter == nullptr) return 1;
    if (WFT_DestroyObject_EncryptedVideo(exporter) != 0) return 1;
    std::printf("%s\n", SUTURA_VERSION_STRING);
    return 0;
}
