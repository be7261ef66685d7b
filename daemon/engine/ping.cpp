// The reachability check: a thread that asks the server address with a
// small GET every "http.ping.interval" seconds, reports changes as
// NETWORK_CONNECTION notifications, restarts the local watcher when the
// server comes back, and restarts the connection pool after a transport
// failure (unless transfers are moving, which shows the pool works).

#include "daemon/engine/daemon_impl.h"

#include <boost/bind/bind.hpp>
#include <boost/exception/diagnostic_information.hpp>
#include <boost/make_shared.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread_time.hpp>

#include "daemon/core/temp_scheduler.h"
#include "daemon/engine/local_watcher.h"
#include "daemon/engine/settings.h"
#include "daemon/file_queue/file_queue.h"
#include "daemon/http/exceptions.h"
#include "daemon/http/http_request.h"
#include "voveri/exception.h"
#include "voveri/log.h"

namespace Sync {

static Voveri::Logger::ptr g_log = Voveri::Log::lookup("qsync:daemon");

// Shared by every engine object of the process.
static boost::mutex g_pingMutex;
static boost::condition_variable g_pingCondition;

// A figure that changes whenever queued transfers move bytes or finish.
static uint64_t transferActivity(const boost::shared_ptr<FileQueue>& queue)
{
    if (!queue)
        return 0;
    return queue->bytesTransferred.value() * 1000003ull + queue->transferCount.value();
}

void Daemon::startPingThread()
{
    boost::mutex::scoped_lock lock(g_pingMutex);
    m_connectionPool->start();
    if (m_pingState == 2) {
        Voveri::URI uri;
        m_pingAddress = serverAddress(m_serverHost, uri) ? uri.toString() : std::string();
        if (m_pingThread.joinable())
            m_pingThread.join();  // a loop that ended on its own
        m_pingThread = boost::thread(boost::bind(&Daemon::pingLoop, this));
        m_pingState = 0;
    }
}

void Daemon::stopPingThread()
{
    {
        boost::mutex::scoped_lock lock(g_pingMutex);
        if (m_pingState != 0) {
            VOVERI_LOG_INFO(g_log) << "Ping Loop is not running.";
            return;
        }
        m_pingState = 1;
    }
    m_connectionPool->stop();
    g_pingCondition.notify_all();
    // A loop stuck in a request the pool cannot abort is not waited for
    // here; the destructor joins it before the engine is released.
    if (m_pingThread.joinable() && m_pingThread.timed_join(boost::get_system_time() + boost::posix_time::microseconds(5000000)))
        m_pingThread = boost::thread();
    boost::mutex::scoped_lock lock(g_pingMutex);
    m_pingState = 2;
}

void Daemon::pingLoop()
{
    VOVERI_LOG_INFO(g_log) << "Ping Loop is running.";
    m_pingLoopActive = true;
    // Copies: a loop that outlives the stop's wait must not see them go.
    Connection::HttpConnectionPoolPtr pool = m_connectionPool;
    boost::shared_ptr<FileQueue> fileQueue = m_fileQueue;
    uint64_t lastActivity = transferActivity(fileQueue);
    for (;;) {
        {
            boost::mutex::scoped_lock lock(g_pingMutex);
            if (m_pingState != 0)
                break;
        }
        // An address bootstrap refuses is not asked at all.
        if (!m_pingAddress.empty()) try {
            Connection::HttpRequestPtr request = boost::make_shared<Connection::HttpRequest>(
                m_pingAddress, Connection::GET, Connection::HttpRequest::DataCallback(),
                Connection::HttpRequest::DataCallback(), 0, false);
            request->timeout = EngineSettings::pingTimeout->val();
            request->followRedirects = false;
            request->sendAuthorization = false;
            request->checkStatus = false;
            try {
                pool->performHttpRequest(request);
                setConnected(true);
            } catch (const Connection::HttpConnectionException&) {
                setConnected(false);
                VOVERI_LOG_ERROR(g_log) << "Failed to ping " << m_serverHost;
                uint64_t activity = transferActivity(fileQueue);
                int state = m_state.load();
                if (state == kStateAuthenticating || state == kStateInitialSync) {
                    // Sign-in and the initial sync report their own failures;
                    // a restart would only abort their requests.
                    VOVERI_LOG_VERBOSE(g_log) << "The engine is starting; the HTTP pool is not restarted";
                } else if (activity != lastActivity) {
                    // Transfers moved since the last ping: the pool works,
                    // and a restart would abort them.
                    VOVERI_LOG_VERBOSE(g_log) << "Transfers are progressing; the HTTP pool is not restarted";
                } else {
                    // Under the ping mutex: a stop waits for the restart, so
                    // that the pool it stops is never started again after.
                    // Transfers the restart aborts go to the retry queue.
                    boost::mutex::scoped_lock lock(g_pingMutex);
                    if (m_pingState != 0)
                        break;
                    pool->stop();
                    pool->start();
                }
            }
            lastActivity = transferActivity(fileQueue);
        } catch (const Voveri::OperationAbortedException&) {
            VOVERI_LOG_DEBUG(g_log) << "Daemon is stopping, so stopping the ping thread.";
            break;
        } catch (...) {
            VOVERI_LOG_ERROR(g_log) << "Caught unexpected exception in ping loop.\n"
                                    << boost::current_exception_diagnostic_information();
        }
        boost::mutex::scoped_lock lock(g_pingMutex);
        if (m_pingState == 0) {
            long seconds = EngineSettings::pingInterval->val();
            g_pingCondition.timed_wait(lock, boost::posix_time::seconds(seconds > 0 ? seconds : 0));
        }
    }
    m_pingLoopActive = false;
    VOVERI_LOG_INFO(g_log) << "Ping Loop exits.";
}

void Daemon::setConnected(bool connected)
{
    // Only a server that was lost and is back restarts the watcher: the first
    // answer after sign-in (which may come after the start reached state 4)
    // is no return, and a rescan then would only repeat the initial one.
    const bool wasLost = connected ? m_serverLost.exchange(false) : (m_serverLost = true, false);
    if (connected == m_connected.load())
        return;
    TempScheduler tempScheduler;
    if (connected && wasLost && m_state.load() == kStateRunning) {
        // Only a running engine restarts its watcher, and never while a
        // start or a stop holds the engine: they own the watcher then.
        if (m_startMutex.tryLock()) {
            LocalWatcher::ptr watcher = boost::atomic_load(&m_eventSource);
            if (watcher && m_state.load() == kStateRunning) {
                try {
                    watcher->stop();
                    watcher->start();
                } catch (...) {
                    VOVERI_LOG_ERROR(g_log) << "Restarting the FS event source failed: "
                                            << boost::current_exception_diagnostic_information();
                }
            }
            m_startMutex.unlock();
        }
    }
    m_connected = connected;
    NotificationCenter::getInstance()->postMessage(NotificationType::NETWORK_CONNECTION, connected ? 1 : 0,
                                                   std::string());
}

}  // namespace Sync
