#pragma once
// The engine object's settings, registered by daemon.cpp and read where they
// are used, each time.

#include "voveri/config.h"

namespace Sync {
namespace EngineSettings {

extern Voveri::ConfigVar<int>::ptr deviceCheckInterval;         // tarvik.devicecheckinterval
extern Voveri::ConfigVar<int>::ptr quotaPollInterval;           // tarvik.quotapollinterval
extern Voveri::ConfigVar<int>::ptr fileCountPollInterval;       // tarvik.filecountpollinterval
extern Voveri::ConfigVar<int>::ptr deleteCacheCleanupInterval;  // qsync.deletecachecleanupinterval
extern Voveri::ConfigVar<unsigned long>::ptr ioManagerThreads;  // qsync.iomanagerthreads
extern Voveri::ConfigVar<long>::ptr pingTimeout;                // http.ping.timeout
extern Voveri::ConfigVar<long>::ptr pingInterval;               // http.ping.interval

}  // namespace EngineSettings
}  // namespace Sync
