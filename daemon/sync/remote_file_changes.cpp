// Server file creations and changes applied to the sync folder, and the
// downloads they start.
#include "daemon/core/result_code.h"
#include "daemon/sync/remote_synchronizer.h"
#include "voveri/log.h"

namespace Sync {

namespace {

Voveri::Logger::ptr g_log = Voveri::Log::lookup("tarvik:remote_sync");

}  // namespace

// Not applied yet: the event stays unacknowledged, so no feed position moves
// past a change that was not applied.
int RemoteSynchronizer::onFileChanged(const RemoteEvent& event)
{
    VOVERI_LOG_ERROR(g_log) << "File changes are not applied by this build; event " << event << " left pending.";
    return kUnknownError;
}

}  // namespace Sync
