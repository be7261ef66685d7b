#include "platform/single_instance.h"

#include "platform/build_info.h"
#include "platform/system.h"

namespace Platform {

SingleInstance::SingleInstance(const QString& path)
    : m_path(path.isEmpty() ? runtimeFolder() + QStringLiteral("/" LMR_BUNDLE_ID ".lock") : path),
      m_lock(new QLockFile(m_path))
{
    // Never treat a live holder's lock as stale by its age; a dead holder's
    // lock is recognised by its process id.
    m_lock->setStaleLockTime(0);
}

SingleInstance::~SingleInstance()
{
    if (m_locked)
        m_lock->unlock();
}

bool SingleInstance::tryLock()
{
    if (m_locked)
        return true;
    m_locked = m_lock->tryLock(0);
    return m_locked;
}

bool SingleInstance::locked() const
{
    return m_locked;
}

}  // namespace Platform
