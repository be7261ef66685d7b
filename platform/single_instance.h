#pragma once
// One running copy per user: a lock file in $XDG_RUNTIME_DIR named after the
// bundle identifier. The lock goes with the process (a lock left by a copy
// that died is taken over).
#include <QLockFile>
#include <QString>

#include <memory>

namespace Platform {

class SingleInstance {
public:
    /// The lock file "<runtime folder>/<bundle id>.lock", or `path`.
    explicit SingleInstance(const QString& path = QString());
    ~SingleInstance();

    /// Takes the lock without waiting; true when this process holds it.
    bool tryLock();
    bool locked() const;
    QString path() const { return m_path; }

private:
    /// True when the lock file names this process or one of its threads.
    bool heldByAnIdOfOurs() const;

    QString m_path;
    std::unique_ptr<QLockFile> m_lock;
    bool m_locked = false;
};

}  // namespace Platform
