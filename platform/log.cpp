#include "platform/log.h"

#include "daemon/fs/platform_utils.h"
#include "voveri/log.h"

namespace Platform {

namespace {

Voveri::Logger::ptr& logger()
{
    static Voveri::Logger::ptr log = Voveri::Log::lookup("qsync:daemonwrapper");
    return log;
}

// Every interface line carries the wrapper's source position, whichever
// part of the interface wrote it.
const char kSourceFile[] = "ui/daemon_wrapper.cpp";

}  // namespace

int kitLogLevel(int level)
{
    if (level < 0 || level > 6)
        return Voveri::Log::NONE;
    return level + 1;
}

bool uiLogEnabled(int level)
{
    return logger()->enabled(static_cast<Voveri::Log::Level>(kitLogLevel(level)));
}

void uiLog(int level, const std::string& line)
{
    Voveri::Log::Level kit = static_cast<Voveri::Log::Level>(kitLogLevel(level));
    if (!logger()->enabled(kit) || !Sync::IsValidUtf8(line))
        return;
    logger()->write(kit, line, kSourceFile, 0);
}

}  // namespace Platform
