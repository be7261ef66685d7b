#include "platform/single_instance.h"

#include "platform/build_info.h"
#include "platform/system.h"

#include <QDir>
#include <QSysInfo>

#include <unistd.h>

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
    if (!m_locked && heldByAnIdOfOurs()) {
        // This process holds no lock of its own (that would have returned
        // above), so a lock naming this process or one of its threads was
        // left by a copy that ended, whose id the system gave out again.
        m_lock->removeStaleLockFile();
        m_locked = m_lock->tryLock(0);
    }
    return m_locked;
}

bool SingleInstance::heldByAnIdOfOurs() const
{
    qint64 pid = 0;
    QString host, app;
    if (!m_lock->getLockInfo(&pid, &host, &app) || pid <= 0)
        return false;
    if (!host.isEmpty() && host != QSysInfo::machineHostName())
        return false;
    return pid == static_cast<qint64>(::getpid()) ||
           QDir(QStringLiteral("/proc/self/task/%1").arg(pid)).exists();
}

bool SingleInstance::locked() const
{
    return m_locked;
}

}  // namespace Platform
