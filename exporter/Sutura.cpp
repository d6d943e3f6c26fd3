// The library's two entry points.
#include <new>

#include "exporter/EncyptedVideoExporter.h"
#include "sutura/SuturaResults.h"

// Creates and destroys the exporter behind C linkage: the caller receives the object through an
// out pointer with a status code, and gives it back to the destroy call, which deletes it.
extern "C" SUTURA_EXPORT int32_t WFT_CreateObject_EncryptedVideo(IExportEncryptedVideo** ppObject,
                                                                 IHostContext* hostContext)
{
    if (ppObject == nullptr) {
        sutura::CLoggerRef logger = AcquireHostLogger(hostContext);
        SUTURA_LOG(logger, sutura::LOG_TRACE, L"-- > ppObject is null\n");
        return sutura::kErrorInvalidArgument;
    }
    *ppObject = nullptr;
    // When allocation throws, the assignment never happens, so the caller finds null beside the
    // error code.
    try {
        *ppObject = new CEncyptedVideoExporter(hostContext);
    } catch (const std::bad_alloc&) {
        return sutura::ZDE_GENERIC_OUTOFMEMORY;
    }
    return 0;
}

extern "C" SUTURA_EXPORT int32_t WFT_DestroyObject_EncryptedVideo(IExportEncryptedVideo* pObject)
{
    sutura::CLoggerRef logger = sutura::GetGlobalLogger();
    SUTURA_LOG(logger, sutura::LOG_TRACE, L"-->pObject is %u\n", sutura::AddressForLog(pObject));
    // Deleting null does nothing, so a null pObject also returns 0.
    delete pObject;
    return 0;
}
