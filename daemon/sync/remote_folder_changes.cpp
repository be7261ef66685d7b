// Server folder changes applied to the sync folder: folders created, moved,
// renamed or switched read-only, folders removed with their in-step files,
// and server file removals.
#include "daemon/core/result_code.h"
#include "daemon/sync/remote_synchronizer.h"
#include "voveri/log.h"

namespace Sync {

namespace {

Voveri::Logger::ptr g_log = Voveri::Log::lookup("tarvik:remote_sync");

}  // namespace

// Not applied yet: the event stays unacknowledged, so no feed position moves
// past a change that was not applied.
int RemoteSynchronizer::onFolderChanged(const RemoteEvent& event)
{
    VOVERI_LOG_ERROR(g_log) << "Folder changes are not applied by this build; event " << event << " left pending.";
    return kUnknownError;
}

int RemoteSynchronizer::onFolderRemoved(const RemoteEvent& event)
{
    VOVERI_LOG_ERROR(g_log) << "Folder removals are not applied by this build; event " << event << " left pending.";
    return kUnknownError;
}

int RemoteSynchronizer::onFileRemoved(const RemoteEvent& event)
{
    VOVERI_LOG_ERROR(g_log) << "File removals are not applied by this build; event " << event << " left pending.";
    return kUnknownError;
}

}  // namespace Sync
