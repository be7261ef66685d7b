#pragma once
// The device's identity as the service registers it: a stable identifier per
// user of the computer, the computer's name, the operating system's name and
// version, and their serialised, URL-encoded description.
#include <QString>

namespace Ui {

class UserDevice {
public:
    /// A value of the system's version file ("ProductName" is NAME,
    /// "ProductVersion" is VERSION_ID of /etc/os-release); a null text when
    /// the file or the key is missing.
    static QString getSystemVersionValueForKey(const QString& key);
    static QString getProductVersion();
    static QString getOSName();
    /// The setting `tarvik.deviceId`, made (an uppercase UUID) and stored on
    /// first use.
    static QString getDeviceId();
    /// The computer's name; "localhost" (with an error line) when it has none.
    static QString getDeviceName();
    /// The device description as one line of JSON, percent-encoded.
    static QString getSerializedUserDevice();
    /// UTF-8 bytes percent-encoded except the unreserved characters
    /// (letters, digits, "-", ".", "_", "~").
    static QString encodeForURL(const QString& text);

    /// Tests: the version file read (empty: /etc/os-release) and a computer
    /// name to report in place of the system's (null: the system's).
    static void setVersionFileForTesting(const QString& path);
    static void setComputerNameForTesting(const QString& name);
};

}  // namespace Ui
