/*
 * The update client's loop interface over the base library's poll loop.
 * The poll layer guards its own tables, so these may be called from any
 * thread; the callbacks run on the thread that runs the loop.
 */
#include "zevorid/zelt_poll.h"

#include "panic/panic.h"
#include "poll/poll.h"

static uint32_t
FdFlags(int direction, int kind)
{
   uint32_t flags;
   switch (direction) {
   case 0:
      flags = 0x107; /* periodic, read, quiet about invalid descriptors */
      break;
   case 1:
      flags = 0x10B; /* periodic, write, quiet about invalid descriptors */
      break;
   default:
      NOT_REACHED();
   }
   if (kind == 2) {
      flags |= POLL_FLAG_SOCKET;
   }
   return flags;
}

int
ZeltPoll_RegisterFd(void *context, int fd, int direction, int kind, ZeltLoopCallback callback, void *clientData)
{
   (void)context;
   return Poll_AddCallback(FdFlags(direction, kind), callback, clientData, POLL_DEVICE, fd, NULL,
                           PollClassSet_Main()) == POLL_OK;
}

int
ZeltPoll_UnregisterFd(void *context, int fd, int direction, int kind, ZeltLoopCallback callback, void *clientData)
{
   (void)context;
   (void)fd; /* the registration is found by flags, callback and data */
   return Poll_RemoveCallback(FdFlags(direction, kind), callback, clientData, POLL_DEVICE, PollClassSet_Main());
}

int
ZeltPoll_RegisterTimer(void *context, int32_t delayUs, int periodic, ZeltLoopCallback callback, void *clientData)
{
   (void)context;
   return Poll_AddRealTimeCallback(callback, clientData, delayUs, periodic != 0, NULL) == POLL_OK;
}

int
ZeltPoll_UnregisterTimer(void *context, int periodic, ZeltLoopCallback callback, void *clientData)
{
   (void)context;
   return Poll_RemoveRealTimeCallback(callback, clientData, periodic != 0);
}

ZeltLoopInterface
ZeltPoll_Interface(void *context)
{
   ZeltLoopInterface loop = {context, ZeltPoll_RegisterFd, ZeltPoll_UnregisterFd, ZeltPoll_RegisterTimer,
                             ZeltPoll_UnregisterTimer};
   return loop;
}
