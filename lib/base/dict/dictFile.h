/*
 * Dictionary files and encrypted dictionaries.
 *
 * A file is a text of name-value lines with comments (see dictll.h). A read
 * remembers every kept line, so that writing the dictionary back reproduces
 * the file with changed entries rewritten in place, removed ones dropped and
 * new ones at the end. The file's character encoding is named by its
 * ".encoding" line, or is the default the reader gives; values are UTF-8 in
 * memory. Problems are messages in the caller's list (the Checked forms) or
 * the thread's pending messages (the others), and a FALSE result.
 *
 * An encrypted dictionary keeps its private part sealed under a key that a
 * key safe holds: the file carries, besides its header and clear entries,
 * "encryption.keySafe" and "encryption.data". The key calls come through the
 * table of dictCrypto.h.
 */
#ifndef LMR_BASE_DICTFILE_H
#define LMR_BASE_DICTFILE_H

#include "basetypes.h"
#include "dict/dictionary.h"
#include "file/fileIO.h"
#include "msg/msg.h"

LMR_BASE_BEGIN_C

/* Default encodings are encoding values; -1 is the current encoding. */
Bool Dictionary_LoadFileChecked(Dictionary *dict, const char *path, Bool clear,
                                int32 defaultEncoding, MsgList **errors);
Bool Dictionary_LoadFile(Dictionary *dict, const char *path);
Bool Dictionary_LoadFileWithEncoding(Dictionary *dict, const char *path, int32 defaultEncoding);
Bool Dictionary_AppendFile(Dictionary *dict, const char *path);
Bool Dictionary_LoadFileAndUnlock(Dictionary *dict, const char *path, void *keyLocatorState,
                                  void *userRing);
Bool Dictionary_LoadHandleChecked(Dictionary *dict, FileIOHandle *handle, Bool clear,
                                  int32 defaultEncoding, MsgList **errors);
Bool Dictionary_LoadHandle(Dictionary *dict, FileIOHandle *handle);
Bool Dictionary_LoadHandleWithEncoding(Dictionary *dict, FileIOHandle *handle,
                                       int32 defaultEncoding);
Bool Dictionary_AppendHandle(Dictionary *dict, FileIOHandle *handle);
Bool Dictionary_LoadHandleAndUnlock(Dictionary *dict, FileIOHandle *handle,
                                    void *keyLocatorState, void *userRing);
Bool Dictionary_LoadFromBufferChecked(Dictionary *dict, const char *text, Bool append,
                                      int32 defaultEncoding, MsgList **errors);
Bool Dictionary_LoadFromBuffer(Dictionary *dict, const char *text, Bool append);
Bool Dictionary_LoadFromBufferWithEncoding(Dictionary *dict, const char *text, Bool append,
                                           int32 defaultEncoding);

/* The whole file text, NUL-terminated; size counts the NUL. */
Bool Dictionary_WriteToBuffer(Dictionary *dict, Bool encrypt, char **text, size_t *size);
/*
 * Replaces the file safely: the text goes to the temporary "~" file next to
 * it, is synced, and is renamed over the file; on any failure the "~" file
 * is removed and the old file stays as it was. New files get mode 0600;
 * existing ones keep mode and owner.
 */
Bool Dictionary_WriteFile(Dictionary *dict, const char *path);
Bool Dictionary_WriteToHandle(Dictionary *dict, FileIOHandle *fd, FileIOHandle *tmpFd);
Bool Dictionary_ChangeEncoding(Dictionary *dict, int32 encoding);
Bool Dictionary_MakeExecutable(const char *path);
Bool Dictionary_AddInterpreterLine(Dictionary *dict, const char *interpreter);
void Dictionary_SetHeaderLines(const char *const *lines, Dictionary *dict);
char *Dictionary_DeriveFileName(Dictionary *dict, const char *basePath, const char *name,
                                const char *suffix);

Bool Dictionary_IsEncrypted(Dictionary *dict);
Bool Dictionary_Unlock(Dictionary *dict, void *keyLocatorState, void *userRing);
Bool Dictionary_Rekey(Dictionary *dict, void *userRing);
void *Dictionary_GetKeySafe(Dictionary *dict);
Bool Dictionary_CopyEncryption(Dictionary *dest, Dictionary *src);

LMR_BASE_END_C

#endif
