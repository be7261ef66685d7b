#pragma once
// The outcome of one synchronisation action on one item. Values are stable
// across the whole system (the interface and the logs read them by value):
// 1-16 are not errors (16 is the plain done), everything above 16 is.

namespace Sync {

enum ResultCode {
    kUploadSuccess = 1,
    kLocalDeleteSyncedToServer = 2,
    kUploadGeneral = 3,
    kDownloadNewFile = 10,
    kDownloadNewVersion = 11,
    kDownloadGeneral = 12,
    kRemoteDeleteRepeatedLocally = 13,
    kDownloadStarted = 14,
    kUploadStarted = 15,
    kNoError = 16,
    kUnknownError = 1000,
    kNetworkError = 2000,
    kProxyError = 2001,
    kServerError = 2500,
    kUploadCannotReadSource = 3000,
    kUploadSourceSharingViolation = 3001,
    kUploadNoSpace = 3002,
    kUploadTooLarge = 3003,
    kUploadBadExtension = 3005,
    kUploadAccessDenied = 3006,
    kUploadOrphanMountpoint = 3007,
    kUploadParentCreationFailed = 3008,
    kUploadPathBlacklisted = 3009,
    kUploadErrorSymlink = 3010,
    kUploadErrorFifo = 3011,
    kUploadErrorPathContainsIllegalCharacter = 3012,
    kUploadErrorPathContainsIllegalWhitespace = 3013,
    kUploadErrorPathContainsInvalidCharacter = 3014,
    kDownloadNoSpace = 4000,
    kDownloadCannotCreate = 4001,
    kDownloadIllegalPath = 4002,
    kDownloadLongPath = 4003,
    kLocalDeleteFailed = 4004,
    kDownloadPathBlacklisted = 4005,
    kDownloadParentMissing = 4006,
    kResourceConflictError = 4007,
    kDownloadCannotCreateFolder = 4008,
    kDownloadHashMissing = 4009,
    kDownloadHashMismatch = 4010,
    kDownloadContentMissing = 4011,
};

/// True for every code above kNoError (signed comparison).
bool isErrorCode(int code);
/// The code's name ("kProxyError"), or "<unknown>".
const char* resultCodeName(int code);

} // namespace Sync
