#pragma once
// The per-user install folder ("bundle") the program can run from:
//
//   Lumora Fennix/bin/LumoraFennix        the program
//   Lumora Fennix/lib/                    its libraries
//   Lumora Fennix/share/lumora-fennix/    its resources
//   Lumora Fennix/bundle.ini              what it is: identifier, version, build
//
// bundle.ini holds one section:
//
//   [bundle]
//   identifier=com.corvane.LumoraFennix
//   shortVersion=1.0.0
//   build=1
//
// Only a program run from a bundle that the user can replace updates itself;
// a system package or the build tree is left to whatever installed it.
#include <QByteArray>
#include <QString>

#include <cstdint>

namespace Ui {
namespace Bundle {

/// The name of the file that says what a bundle is.
extern const char kInfoFileName[];
/// The longest bundle.ini read.
constexpr qint64 kMaxInfoSize = 64 * 1024;

struct Info {
    QString identifier;    // the application's bundle identifier
    QString shortVersion;  // "major[.minor[.patch]]", decimal
    QString build;         // the build number, decimal
};

/// The text of bundle.ini for `info`.
QByteArray infoText(const Info& info);

/// Reads bundle.ini's text. Lines are "key=value" (spaces around both
/// trimmed), "[section]" headers, blank lines and comments ("#" or ";").
/// Only keys of the "bundle" section count; the three keys are required,
/// once each: a non-empty identifier, a short version of one to three
/// decimal fields and a decimal build number below 2^64. False, with `error`
/// saying why, for anything else (also text that is not UTF-8).
bool parseInfo(const QByteArray& text, Info* info, QString* error = nullptr);

/// Reads `<bundle>/bundle.ini`: a regular file (not a link), at most
/// kMaxInfoSize bytes.
bool readInfo(const QString& bundle, Info* info, QString* error = nullptr);

/// "<short version>.<build>", the running build's text for the updater.
QString versionAndBuild(const Info& info);

/// The bundle folder of a program at `programPath`: the parent of its
/// folder when that folder is named "bin"; else an empty text.
QString bundleOfProgram(const QString& programPath);

/// The bundle a program at `programPath` can update: its bundle folder
/// (bundleOfProgram) holds a bundle.ini naming `identifier`, and the user
/// may write both the bundle folder and the folder that holds it (the swap
/// renames the bundle there). Empty, with `why` saying why not, otherwise:
/// then there is no updater.
QString updatableBundle(const QString& programPath, const QString& identifier, QString* why = nullptr);

}  // namespace Bundle
}  // namespace Ui
