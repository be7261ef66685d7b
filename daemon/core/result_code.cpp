/*
 * Sorts integer outcome codes into errors and non-errors with one comparison and maps them to
 * printable names with one switch, both giving a defined answer for integers outside the enum.
 */
#include "daemon/core/result_code.h"

namespace Sync {

bool isErrorCode(int code)
{
    // Only the position relative to 16 counts: 16, 0 and negative values give false, 1000 gives
    // true, and so does an unlisted 17.
    return code > kNoError;
}

const char* resultCodeName(int code)
{
// Builds the case label and the string from one token, so a name cannot drift from its enumerator.
#define LMR_RESULT_NAME(name) \
    case name:                \
        return #name;
    // The switch is on an int, so a compiler does not report an enumerator left out here; a code
    // added to the enum needs its line too.
    switch (code) {
        LMR_RESULT_NAME(kUploadSuccess)
        LMR_RESULT_NAME(kLocalDeleteSyncedToServer)
        LMR_RESULT_NAME(kUploadGeneral)
        LMR_RESULT_NAME(kDownloadNewFile)
        LMR_RESULT_NAME(kDownloadNewVersion)
        LMR_RESULT_NAME(kDownloadGeneral)
        LMR_RESULT_NAME(kRemoteDeleteRepeatedLocally)
        LMR_RESULT_NAME(kDownloadStarted)
        LMR_RESULT_NAME(kUploadStarted)
        LMR_RESULT_NAME(kNoError)
        LMR_RESULT_NAME(kUnknownError)
        LMR_RESULT_NAME(kNetworkError)
        LMR_RESULT_NAME(kProxyError)
        LMR_RESULT_NAME(kServerError)
        LMR_RESULT_NAME(kUploadCannotReadSource)
        LMR_RESULT_NAME(kUploadSourceSharingViolation)
        LMR_RESULT_NAME(kUploadNoSpace)
        LMR_RESULT_NAME(kUploadTooLarge)
        LMR_RESULT_NAME(kUploadBadExtension)
        LMR_RESULT_NAME(kUploadAccessDenied)
        LMR_RESULT_NAME(kUploadOrphanMountpoint)
        LMR_RESULT_NAME(kUploadParentCreationFailed)
        LMR_RESULT_NAME(kUploadPathBlacklisted)
        LMR_RESULT_NAME(kUploadErrorSymlink)
        LMR_RESULT_NAME(kUploadErrorFifo)
        LMR_RESULT_NAME(kUploadErrorPathContainsIllegalCharacter)
        LMR_RESULT_NAME(kUploadErrorPathContainsIllegalWhitespace)
        LMR_RESULT_NAME(kUploadErrorPathContainsInvalidCharacter)
        LMR_RESULT_NAME(kDownloadNoSpace)
        LMR_RESULT_NAME(kDownloadCannotCreate)
        LMR_RESULT_NAME(kDownloadIllegalPath)
        LMR_RESULT_NAME(kDownloadLongPath)
        LMR_RESULT_NAME(kLocalDeleteFailed)
        LMR_RESULT_NAME(kDownloadPathBlacklisted)
        LMR_RESULT_NAME(kDownloadParentMissing)
        LMR_RESULT_NAME(kResourceConflictError)
        LMR_RESULT_NAME(kDownloadCannotCreateFolder)
        LMR_RESULT_NAME(kDownloadHashMissing)
        LMR_RESULT_NAME(kDownloadHashMismatch)
        LMR_RESULT_NAME(kDownloadContentMissing)
    default:
        // Reached for gaps in the numbering, such as 3004. Like the names, it is a string literal
        // that callers must not free.
        return "<unknown>";
    }
#undef LMR_RESULT_NAME
}

} // namespace Sync
