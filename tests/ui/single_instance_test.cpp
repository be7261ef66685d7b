// One running copy per user: a lock left behind whose process id the system
// has given out again to this very copy (its main thread or another thread)
// is taken over; a live copy's lock is not.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QLockFile>
#include <QProcess>
#include <QTemporaryDir>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "platform/single_instance.h"

namespace {

// Writes a lock file as a copy of this program would, naming `pid`.
void leaveLockNaming(const QString& path, qint64 pid)
{
    QByteArray data;
    {
        QLockFile writer(path);
        ASSERT_TRUE(writer.tryLock(0));
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        data = f.readAll();
        writer.unlock();
    }
    QList<QByteArray> lines = data.split('\n');
    ASSERT_GE(lines.size(), 2);
    lines[0] = QByteArray::number(pid);
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(lines.join('\n'));
}

TEST(SingleInstance, LockLeftUnderAnIdOfThisProcessIsTakenOver)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    std::atomic<long> tid{0};
    std::atomic<bool> stop{false};
    std::thread other([&] {
        tid = syscall(SYS_gettid);
        while (!stop)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
    while (!tid)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const struct {
        const char* what;
        qint64 pid;
    } cases[] = {{"this process", static_cast<qint64>(::getpid())}, {"one of its threads", tid.load()}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const QString path = dir.filePath(QStringLiteral("app.lock"));
        leaveLockNaming(path, c.pid);
        Platform::SingleInstance instance(path);
        EXPECT_TRUE(instance.tryLock());
        EXPECT_TRUE(instance.locked());
    }
    stop = true;
    other.join();
}

TEST(SingleInstance, LiveCopysLockIsKept)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("app.lock"));
    QProcess holder;
    holder.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    holder.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--hold"), path});
    ASSERT_TRUE(holder.waitForStarted(20000));
    ASSERT_TRUE(holder.waitForReadyRead(20000)) << "the holding copy did not take the lock";
    Platform::SingleInstance second(path);
    EXPECT_FALSE(second.tryLock());
    holder.kill();
    holder.waitForFinished(20000);
    // Its holder gone (killed, the file left behind), the lock is taken over.
    Platform::SingleInstance third(path);
    EXPECT_TRUE(third.tryLock());
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc == 3 && std::strcmp(argv[1], "--hold") == 0) {
        Platform::SingleInstance instance(QString::fromLocal8Bit(argv[2]));
        if (!instance.tryLock())
            return 1;
        std::fputs("locked\n", stdout);
        std::fflush(stdout);
        for (;;)
            ::pause();
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
