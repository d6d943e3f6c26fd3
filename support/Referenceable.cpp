/*
 * Counts references and deletes the object at zero, logging its address just before the delete,
 * while the object still exists.
 */
#include "support/Referenceable.h"

#include "support/Log.h"

void CReferenceable::AddRef()
{
    ++m_nRefCount;
}

void CReferenceable::Release()
{
    if (m_nRefCount <= 0) return;
    if (--m_nRefCount > 0) return;
    sutura::CLoggerRef logger = sutura::GetGlobalLogger();
    SUTURA_LOG(logger, sutura::LOG_TRACE, L"-->reference count is zero, object pointer is %u\n",
               sutura::AddressForLog(this));
    delete this;
}
