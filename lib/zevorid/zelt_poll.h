/*
 * The update client's loop interface served from the base library's poll
 * loop: descriptor callbacks with flags 0x107 (read) or 0x10B (write), plus
 * 0x10 for sockets, event type device, and one-shot or periodic real-time
 * callbacks, all in the main poll class. A direction other than read or
 * write is a NOT_REACHED panic.
 */
#ifndef LMR_ZELT_POLL_H
#define LMR_ZELT_POLL_H

#include "zevorid/zevorid.h"

#ifdef __cplusplus
extern "C" {
#endif

int ZeltPoll_RegisterFd(void *context, int fd, int direction, int kind, ZeltLoopCallback callback,
                        void *clientData);
int ZeltPoll_UnregisterFd(void *context, int fd, int direction, int kind, ZeltLoopCallback callback,
                          void *clientData);
int ZeltPoll_RegisterTimer(void *context, int32_t delayUs, int periodic, ZeltLoopCallback callback,
                           void *clientData);
int ZeltPoll_UnregisterTimer(void *context, int periodic, ZeltLoopCallback callback, void *clientData);

/* The four functions above with the given context. */
ZeltLoopInterface ZeltPoll_Interface(void *context);

#ifdef __cplusplus
}
#endif

#endif
