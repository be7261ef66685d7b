/*
 * Filters engine notifications and hands them to the registered listeners. postMessage and
 * postForPath build a notification and pass it to post, which drops those naming an engine
 * temporary, logs the rest at debug level and calls each listener whose mask shares a bit with the
 * type. The listener list and the id counter are shared state under one recursive mutex, which
 * stays held during the callbacks, so a slow listener holds up posters on other threads.
 */
#include "daemon/core/notification.h"

#include <exception>
#include <sstream>

#include "daemon/core/result_code.h"
#include "voveri/exception.h"
#include "voveri/log.h"

namespace Sync {

namespace {

Voveri::Logger::ptr logger()
{
    static Voveri::Logger::ptr g_log = Voveri::Log::lookup("sync:notification_center");
    return g_log;
}

// Checks the half-open range from..to. An empty range fails, so a name that stops right after its
// tag or dash is not taken for a temporary. Hex digits count in lower case only.
bool allOf(const std::string& text, size_t from, size_t to, bool hex)
{
    if (from >= to)
        return false;
    for (size_t i = from; i < to; ++i) {
        const char c = text[i];
        const bool ok = (c >= '0' && c <= '9') || (hex && c >= 'a' && c <= 'f');
        if (!ok)
            return false;
    }
    return true;
}

} // namespace

bool isEngineTemporary(const std::string& path)
{
    // Only the last component matters; a path ending in a slash leaves an empty name and is not a
    // temporary.
    const size_t slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty() || name[0] != '.')
        return false;
    static const std::string kNew = ".lumora-new-";
    // The whole rest must be decimal: ".lumora-new-12" matches, ".lumora-new-" and
    // ".lumora-new-1a" do not.
    if (name.compare(0, kNew.size(), kNew) == 0)
        return allOf(name, kNew.size(), name.size(), false);
    // ".NAME.lumora-TAG-HEX-N"
    for (const std::string tag : {".lumora-moving-", ".lumora-replaced-"}) {
        // Searching from the end lets NAME itself contain the tag. In ".a.txt.lumora-moving-3f-2"
        // the tag is found at 6 and is 15 long, so the hex part starts at 21, the dash is at 23
        // and "2" is the number. A tag at position 0 has no NAME before it and is passed over.
        const size_t at = name.rfind(tag);
        if (at == std::string::npos || at < 1)
            continue;
        const size_t hexStart = at + tag.size();
        const size_t dash = name.find('-', hexStart);
        if (dash != std::string::npos && allOf(name, hexStart, dash, true) &&
            allOf(name, dash + 1, name.size(), false))
            return true;
    }
    return false;
}

const char* notificationTypeName(int64_t type)
{
// The label and the text come from the same identifier, so the printed name cannot drift from the
// enumerator.
#define LMR_TYPE_NAME(name)         \
    case NotificationType::name: \
        return #name;
    // Matches whole values, not bits: 0x60, two types combined, gives "<unknown>".
    // SNAPSHOT_ACCESS_FAILURE and ALL can both be cases because sign extension makes the first
    // 0xFFFFFFFF80000000.
    switch (type) {
        LMR_TYPE_NAME(APP_STATE)
        LMR_TYPE_NAME(NETWORK_ACTIVITY)
        LMR_TYPE_NAME(NETWORK_CONNECTION)
        LMR_TYPE_NAME(LOCAL_ACTIVITY)
        LMR_TYPE_NAME(WATCHING_LOCAL_FOLDER)
        LMR_TYPE_NAME(FILE_UPLOADED)
        LMR_TYPE_NAME(FILE_DOWNLOADED)
        LMR_TYPE_NAME(BATCH_UPLOADED)
        LMR_TYPE_NAME(BATCH_DOWNLOADED)
        LMR_TYPE_NAME(FILE_UPLOAD_STARTED)
        LMR_TYPE_NAME(FILE_DOWNLOAD_STARTED)
        LMR_TYPE_NAME(DAEMON_EVENT)
        LMR_TYPE_NAME(SHUTDOWN)
        LMR_TYPE_NAME(ROOT_PATH_MODIFIED)
        LMR_TYPE_NAME(SYNC_ITEM_CHANGED)
        LMR_TYPE_NAME(ACCOUNT_ERROR_TRANS)
        LMR_TYPE_NAME(ACCOUNT_ERROR_PERM)
        LMR_TYPE_NAME(NETWORK_ERROR_TRANS)
        LMR_TYPE_NAME(NETWORK_ERROR_PERM)
        LMR_TYPE_NAME(SERVER_ERROR_TRANS)
        LMR_TYPE_NAME(SERVER_ERROR_PERM)
        LMR_TYPE_NAME(LOCAL_SCANNER_FAILURE)
        LMR_TYPE_NAME(DISK_VOLUME_EVENT)
        LMR_TYPE_NAME(DISK_SPACE_ERROR)
        LMR_TYPE_NAME(SERVER_ERROR_CERT)
        LMR_TYPE_NAME(UNEXPECTED_ERROR)
        LMR_TYPE_NAME(BRINTEL_LOGIN_STATE)
        LMR_TYPE_NAME(BRINTEL_AUTH_STATE)
        LMR_TYPE_NAME(BRINTEL_RUN_STATE)
        LMR_TYPE_NAME(BRINTEL_SYNC_STATE)
        LMR_TYPE_NAME(SNAPSHOT_ACCESS_FAILURE)
        LMR_TYPE_NAME(ALL)
    default:
        return "<unknown>";
    }
#undef LMR_TYPE_NAME
}

std::ostream& operator<<(std::ostream& os, const Notification& n)
{
    os << std::endl;
    os << "Notification: " << std::endl;
    os << "  Type:    " << notificationTypeName(n.type) << std::endl;
    os << "  Code:    ";
    // For these two types the code is a result code and is printed by name; other types print the
    // plain number.
    if (n.type == NotificationType::FILE_UPLOADED || n.type == NotificationType::FILE_DOWNLOADED)
        os << resultCodeName(n.code);
    else
        os << n.code;
    os << std::endl;
    os << "  Path:    " << n.path << std::endl;
    os << "  Message: " << n.message << std::endl;
    return os;
}

NotificationCenter::NotificationCenter() : m_nextId(1) {}

NotificationCenter* NotificationCenter::getInstance()
{
    // Never destroyed, so it may be used while the process shuts down.
    static NotificationCenter* instance = new NotificationCenter();
    return instance;
}

int NotificationCenter::addListener(const Callback& callback, uint64_t mask)
{
    boost::recursive_mutex::scoped_lock lock(m_mutex);
    Listener listener;
    listener.callback = callback;
    listener.id = m_nextId++;
    listener.mask = mask;
    // Appending keeps registration order, which is also the order of delivery.
    m_listeners.push_back(listener);
    return listener.id;
}

// An unknown id is ignored. Since ids are unique, the search ends at the first match.
void NotificationCenter::removeListener(int id)
{
    boost::recursive_mutex::scoped_lock lock(m_mutex);
    for (std::list<Listener>::iterator it = m_listeners.begin(); it != m_listeners.end(); ++it) {
        if (it->id == id) {
            m_listeners.erase(it);
            return;
        }
    }
}

bool NotificationCenter::hasListeners()
{
    boost::recursive_mutex::scoped_lock lock(m_mutex);
    return !m_listeners.empty();
}

void NotificationCenter::post(const Notification& notification)
{
    // Runs before the lock is taken, so dropped notifications never wait for a delivery in
    // progress.
    if (!notification.path.empty() && isEngineTemporary(notification.path)) {
        VOVERI_LOG_DEBUG(logger()) << "Not passing on a " << notificationTypeName(notification.type)
                                   << " notification for the engine's temporary " << notification.path << ".";
        return;
    }
    boost::recursive_mutex::scoped_lock lock(m_mutex);
    // The multi-line text is built only when it will be logged, which spares busy posters the
    // formatting.
    if (logger()->enabled(Voveri::Log::DEBUG)) {
        std::ostringstream text;
        text << notification;
        VOVERI_LOG_DEBUG(logger()) << "Notification registered: " << text.str() << ".";
    }
    if (m_listeners.empty()) {
        VOVERI_LOG_DEBUG(logger()) << "No listeners registered!";
        return;
    }
    // Walk a copy: listeners may add or remove listeners while being called.
    const std::list<Listener> listeners = m_listeners;
    // As the copy is fixed, a listener removed during this delivery can still be called once more,
    // and one added now waits for the next post. A post made from inside a callback is delivered
    // in full before this loop goes on.
    for (const Listener& listener : listeners) {
        // A mask of 0x60 accepts FILE_UPLOADED (0x20) and FILE_DOWNLOADED (0x40). The
        // sign-extended SNAPSHOT_ACCESS_FAILURE also matches a mask with any bit above 31 set.
        if (!((uint64_t)notification.type & listener.mask))
            continue;
        // The try sits inside the loop so that one failing listener does not end the delivery to
        // those after it.
        try {
            listener.callback(notification, listener.id);
        } catch (const std::exception& e) {
            VOVERI_LOG_ERROR(logger()) << "Listener " << listener.id << " failed on a "
                                       << notificationTypeName(notification.type)
                                       << " notification: " << Voveri::describe(e);
        } catch (...) {
            VOVERI_LOG_ERROR(logger()) << "Listener " << listener.id << " failed on a "
                                       << notificationTypeName(notification.type) << " notification.";
        }
    }
}

// With an empty path the temporary-file filter in post does not apply.
void NotificationCenter::postMessage(int64_t type, int code, const std::string& message)
{
    post(Notification(type, code, std::string(), message));
}

// The path is subject to that filter, so this call may deliver nothing.
void NotificationCenter::postForPath(int64_t type, const std::string& path, int code)
{
    post(Notification(type, code, path, std::string()));
}

} // namespace Sync
