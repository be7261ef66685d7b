#pragma once
// Engine reports to the user interface and the process-wide hub that delivers
// them. Delivery is synchronous, on the posting thread, under the hub's
// recursive mutex: a listener may post, add or remove listeners itself, but
// must hand slow or thread-bound work to its own thread. An exception thrown
// by a listener is logged by the hub and never reaches the poster; the other
// listeners still get the notification.

#include <cstdint>
#include <list>
#include <ostream>
#include <string>

#include <boost/function.hpp>
#include <boost/thread/recursive_mutex.hpp>

namespace Sync {

/// One type bit each. SNAPSHOT_ACCESS_FAILURE is bit 31 sign-extended to 64
/// bits; ALL is a mask of bits 0-31 (so it reaches SNAPSHOT_ACCESS_FAILURE).
namespace NotificationType {
enum : int64_t {
    APP_STATE = 0x1,
    NETWORK_ACTIVITY = 0x2,
    NETWORK_CONNECTION = 0x4,
    LOCAL_ACTIVITY = 0x8,
    WATCHING_LOCAL_FOLDER = 0x10,
    FILE_UPLOADED = 0x20,
    FILE_DOWNLOADED = 0x40,
    BATCH_UPLOADED = 0x80,
    BATCH_DOWNLOADED = 0x100,
    FILE_UPLOAD_STARTED = 0x200,
    FILE_DOWNLOAD_STARTED = 0x400,
    DAEMON_EVENT = 0x800,
    SHUTDOWN = 0x1000,
    ROOT_PATH_MODIFIED = 0x4000,
    SYNC_ITEM_CHANGED = 0x8000,
    ACCOUNT_ERROR_TRANS = 0x10000,
    ACCOUNT_ERROR_PERM = 0x20000,
    NETWORK_ERROR_TRANS = 0x40000,
    NETWORK_ERROR_PERM = 0x80000,
    SERVER_ERROR_TRANS = 0x100000,
    SERVER_ERROR_PERM = 0x200000,
    LOCAL_SCANNER_FAILURE = 0x400000,
    DISK_VOLUME_EVENT = 0x800000,
    DISK_SPACE_ERROR = 0x1000000,
    SERVER_ERROR_CERT = 0x2000000,
    UNEXPECTED_ERROR = 0x4000000,
    BRINTEL_LOGIN_STATE = 0x8000000,
    BRINTEL_AUTH_STATE = 0x10000000,
    BRINTEL_RUN_STATE = 0x20000000,
    BRINTEL_SYNC_STATE = 0x40000000,
    SNAPSHOT_ACCESS_FAILURE = (int64_t)(int32_t)0x80000000u,
    ALL = 0xFFFFFFFFLL,
};
}

struct Notification {
    Notification() : type(0), code(0) {}
    Notification(int64_t type_, int32_t code_, const std::string& path_, const std::string& message_)
        : type(type_), code(code_), path(path_), message(message_)
    {
    }

    int64_t type;
    int32_t code;
    std::string path;
    std::string message;
};

/// Whether the last name of `path` is one of the engine's own temporaries
/// in the sync folder (".NAME.lumora-moving-HEX-N", ".NAME.lumora-replaced-
/// HEX-N", ".lumora-new-N"). The centre never passes on a notification that
/// names one: the user never made such an item.
bool isEngineTemporary(const std::string& path);

/// The name of a type value ("APP_STATE", "ALL"), or "<unknown>".
const char* notificationTypeName(int64_t type);

/// The multi-line text form the engine's log lines use.
std::ostream& operator<<(std::ostream& os, const Notification& notification);

class NotificationCenter {
public:
    typedef boost::function<void(const Notification&, int)> Callback;

    struct Listener {
        Callback callback;
        int32_t id;
        uint64_t mask;
    };

    /// The process-wide centre; built on first use, never destroyed.
    static NotificationCenter* getInstance();

    /// Registers a listener for the types in `mask`; ids start at 1 and are never reused.
    int addListener(const Callback& callback, uint64_t mask);
    void removeListener(int id);
    bool hasListeners();

    void post(const Notification& notification);
    void postMessage(int64_t type, int code, const std::string& message);
    void postForPath(int64_t type, const std::string& path, int code);

private:
    NotificationCenter();

    std::list<Listener> m_listeners;
    boost::recursive_mutex m_mutex;
    int32_t m_nextId;
};

} // namespace Sync
