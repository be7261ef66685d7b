/*
 * Files: path names (UTF-8, '/' the only separator), attributes, times and
 * permissions, listing and walking, free space and the remote test, the
 * largest file size a volume takes; tests, directory hierarchies and trees,
 * copying and moving with user-visible messages, rotation of a file name; and
 * temporary files with the per-user safe temporary directory.
 */
#ifndef LMR_BASE_FILE_H
#define LMR_BASE_FILE_H

#include <sys/types.h>

#include "basetypes.h"
#include "file/fileIO.h"

/* Declares operations on files named by path, for callers that hold a name rather than an open
   descriptor; the copy calls also take a FileIOHandle, which is why fileIO.h is included.
   Attributes are delivered into a FileData the caller supplies. A directory is listed at once with
   File_ListDirectory or stepped through with a WalkDirContext that runs from start to end call.
   Return types differ between neighbours (int, Bool, int64, FileIOResult), so look at the
   prototype before testing a result for truth. */
LMR_BASE_BEGIN_C

typedef enum {
   /* The numbers are written out, so reordering or inserting names leaves the existing values
      unchanged; 5 and 6 are not assigned. */
   FILE_TYPE_REGULAR = 0,
   FILE_TYPE_DIRECTORY = 1,
   FILE_TYPE_BLOCKDEVICE = 2,
   FILE_TYPE_CHARDEVICE = 3,
   FILE_TYPE_SYMLINK = 4,
   FILE_TYPE_UNCERTAIN = 7,
} FileDataType;

/* The times come in the order access, creation, modification, whereas File_GetTimes and
   File_SetTimes take create, access, write, attribute change. All are int64, so the compiler
   accepts a swapped pair without complaint. */
typedef struct FileData {
   int64 fileAccessTime;
   int64 fileCreationTime; /* the status-change time */
   int64 fileModificationTime;
   uint64 fileSize;
   /* Held as a plain uint32, so the compiler does not tie it to FileDataType. */
   uint32 fileType;
   uint32 fileMode;
   uint32 fileOwner;
   uint32 fileGroup;
} FileData;

/* Incomplete here, so callers can only hold a pointer: they get it from File_WalkDirectoryStart,
   pass it to File_WalkDirectoryNext and finish with File_WalkDirectoryEnd. */
typedef struct WalkDirContext WalkDirContext;

/* Path names. */
void File_SplitName(const char *path, char **volume, char **dir, char **base);
void File_GetPathName(const char *path, char **dir, char **base);
char *File_StripSlashes(const char *path);
char *File_PathJoin(const char *dir, const char *name);
/* The two prefix arrays run in parallel and share one count, so both need at least count elements. */
char *File_ReplacePrefix(const char *path, const char *const *oldPrefixes,
                         const char *const *newPrefixes, size_t count);
char *File_PrependToPath(const char *searchPath, const char *elem);
/* The variable arguments are not type-checked, and the compiler does not compare their number with
   count; the caller has to keep the two in step. */
char *File_ReplaceExtension(const char *path, const char *newExt, uint32 count, ...);
char *File_RemoveExtension(const char *path);
Bool File_IsFullPath(const char *path);

/* File system. */
int FileGetAttributes(const char *path, FileData *data);
int64 File_GetModTime(const char *path);
int FileRemoveDirectory(const char *path);
int FileRename(const char *oldName, const char *newName);
int FileCreateDirectory(const char *path, int mode);
int FileDeletion(const char *path, Bool handleLink);
int File_Unlink(const char *path);
int File_UnlinkNoFollow(const char *path);
int File_UnlinkIfExists(const char *path);
Bool File_IsSymLink(const char *path);
Bool File_IsCharDevice(const char *path);
char *File_Cwd(const char *drive);
/* FileIO_AtomicTempPath relies on this result: it treats NULL as failure and frees any other value
   itself. */
char *File_FullPath(const char *path);
/* Results come back through the four pointers, in the same order in which File_SetTimes takes its
   values. */
Bool File_GetTimes(const char *path, int64 *createTime, int64 *accessTime, int64 *writeTime,
                   int64 *attrChangeTime);
Bool File_SetTimes(const char *path, int64 createTime, int64 accessTime, int64 writeTime,
                   int64 attrChangeTime);
Bool File_SetFilePermissions(const char *path, int perms);
Bool File_GetParent(char **canPath);
int64 File_GetFreeSpace(const char *path, Bool doNotAscend);
int64 File_GetCapacity(const char *path);
Bool File_IsRemote(const char *path);
char *File_GetFileSystemID(const char *path);
char *File_GetMountDevice(const char *path);
Bool File_IsSameFile(const char *path1, const char *path2);
Bool File_Replace(const char *oldFile, const char *newFile);
Bool File_GetMaxFileSize(const char *path, uint64 *maxFileSize);
Bool File_SupportsFileSize(const char *path, uint64 fileSize);
/* The list goes out through ids and is to be given back with File_FreeList, which also needs the
   count of entries. */
int File_ListDirectory(const char *path, char ***ids);
WalkDirContext *File_WalkDirectoryStart(const char *path);
Bool File_WalkDirectoryNext(WalkDirContext *ctx, char **path);
void File_WalkDirectoryEnd(WalkDirContext *ctx);
Bool FileIsWritableDir(const char *path);
Bool File_AddExecutePermission(const char *path);
int64 File_GetSize(const char *path);
/* Frees a list File_ListDirectory handed out. */
void File_FreeList(char **ids, int count);

/* Tests and single directories. */
Bool File_Exists(const char *path);
Bool File_IsDirectory(const char *path);
Bool File_IsFile(const char *path);
Bool File_IsEmptyDirectory(const char *path);
Bool File_GetFilePermissions(const char *path, int *mode);
Bool File_CreateDirectoryEx(const char *path, int mode);
Bool File_CreateDirectory(const char *path);
Bool File_EnsureDirectory(const char *path);
Bool File_DeleteEmptyDirectory(const char *path);
char *File_GetModTimeString(const char *path);
int64 File_GetSizeByPath(const char *path);
Bool File_SupportsLargeFiles(const char *path);
char *File_ExpandAndCheckDir(const char *dir);

/* Copying and moving. */
Bool File_CopyFromFdToFd(FileIOHandle src, FileIOHandle dst);
FileIOResult File_CreatePrompt(FileIOHandle *file, const char *pathName, int access, int prompt);
Bool File_CopyFromFdToName(FileIOHandle src, const char *dstName, int dstDispose);
Bool File_CopyFromFd(FileIOHandle src, const char *dstName, Bool overwriteExisting);
Bool File_CopyFromNameToName(const char *srcName, const char *dstName, int dstDispose);
Bool File_Copy(const char *srcName, const char *dstName, Bool overwriteExisting);
Bool File_Move(const char *oldFile, const char *newFile, Bool *asRename);
Bool File_CopyTree(const char *srcName, const char *dstName, Bool overwriteExisting,
                   Bool followSymlinks);
Bool File_MoveTree(const char *srcName, const char *dstName, Bool overwriteExisting,
                   Bool *asMove);

/* Hierarchies and trees. */
Bool File_CreateDirectoryHierarchy(const char *path, char **topmostCreated);
Bool File_CreateDirectoryHierarchyEx(const char *path, int mode, char **topmostCreated);
Bool File_DeleteDirectoryTree(const char *path);
int64 File_GetSizeEx(const char *path);
Bool File_FindFileInSearchPath(const char *file, const char *searchPath, const char *cwd,
                               char **result);
void File_Rotate(const char *fileName, int n, Bool noRename, char **newFileName);
uint32 FileSimpleRandom(void);
uint32 FileSleeper(uint32 msecMinSleepTime, uint32 msecMaxSleepTime);

/* Temporary files and the safe temporary directory. */
typedef char *(File_MakeTempCreateNameFunc)(uint32 num, void *data);
/* The createNameFuncData argument has the same type as the callback's data parameter, and the
   resulting name goes out through presult. */
int File_MakeTempInDir(const char *dir, Bool createTempFile,
                       File_MakeTempCreateNameFunc *createNameFunc, void *createNameFuncData,
                       char **presult);
int File_MakeTempWithPrefix(const char *dir, const char *fileName, char **presult);
int File_MakeTemp(const char *tag, char **presult);
char *File_GetSafeTmpDir(Bool useConf);

/* Tests point the user-visible questions at a fixed answer (-1: ask). */
void File_SetPromptAnswerForTest(int answer);
/* Tests replace the lock protocol's sleeps (NULL: really sleep). */
typedef void (*FileSleepFunc)(uint32 msecs);
void File_SetSleepFuncForTest(FileSleepFunc func);

LMR_BASE_END_C

#endif
