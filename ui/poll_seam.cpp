/*
 * Forwards to the poll library, clearing the exit flag before the loop runs.
 */
#include "ui/poll_seam.h"

#include "poll/poll.h"

namespace Ui {

void installPollLoop()
{
    Poll_InstallDefault();
}

void runPollLoop(uint8_t* exitFlag)
{
    Poll_SetExitFlag(exitFlag, 0);
    Poll_RunLoop(true, exitFlag, POLL_CLASS_MAIN);
}

}  // namespace Ui
