/*
 * Identity and privileges: a thread's temporary return to super-user rights
 * and back, the set-id test, and the process's authorization subject with a
 * rights check through polkit.
 *
 * Linux keeps credentials per thread in the kernel, so a root process may let
 * one thread run as a user (Id_LeaveSuperUser) while its others stay root;
 * the saved user id stays 0 so that the thread can come back.
 */
#ifndef LMR_BASE_ID_H
#define LMR_BASE_ID_H

#include <sys/types.h>

#include "basetypes.h"

LMR_BASE_BEGIN_C

/* -1 when already root; otherwise the effective user id the thread had. */
uid_t Id_EnterSuperUser(void);
void Id_LeaveSuperUser(uid_t uid);
Bool Id_IsSetIdProcess(void);

/* Not available here: each warns and answers -1. */
int Id_SetGid(gid_t gid);
int Id_SetRESUid(uid_t uid, uid_t euid, uid_t suid);
int Id_SetREUid(uid_t uid, uid_t euid);

/* The process's authorization subject (process id, start time, user id). */
typedef struct IdAuthRef IdAuthRef;

#define ID_AUTH_EXTERNAL_SIZE 32

IdAuthRef *Id_AuthGet(void);
/* A new 32-byte external form of the subject, for a helper that checks this
 * process's rights; the caller frees it. */
void *Id_AuthGetExternal(size_t *size);
/* Installs the subject of another process from its external form (a helper
 * checking a client). The helper must make sure the form comes from that
 * process (its peer credentials), as the form itself proves nothing. */
Bool Id_AuthSet(const void *externalForm, size_t size);
/* Asks the authority whether the subject holds the right (a polkit action
 * id); the prompt, when given, goes along as the detail "prompt". */
Bool Id_AuthCheck(const char *right, const char *prompt, Bool showUI);

LMR_BASE_END_C

#endif
