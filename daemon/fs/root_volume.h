#pragma once
// Points at which the engine would watch the volume that holds the sync folder.
// They do nothing; the engine and the file-system layer call them at fixed places.

#include "daemon/fs/path.h"

namespace Sync {
namespace RootVolumeMonitor {

void setRootPath(const Sync::fs::Path& path);
/// Told the system error value of every failed file-system call.
void checkErrorCode(int error);
void onRootVolumeGone(void* context);
void start();
void stop();

} // namespace RootVolumeMonitor
} // namespace Sync
