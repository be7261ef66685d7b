/*
 * Supplies empty bodies, so callers run without any volume being watched.
 */
#include "daemon/fs/root_volume.h"

namespace Sync {
namespace RootVolumeMonitor {

void setRootPath(const Sync::fs::Path&) {}
void checkErrorCode(int) {}
void onRootVolumeGone(void*) {}
void start() {}
void stop() {}

} // namespace RootVolumeMonitor
} // namespace Sync
