/*
 * Gathers the desktop side's dealings with the system: locating folders, logging, editing the
 * autostart and bookmark files, and running child processes. Environment variables are read afresh
 * at each call, so a change to them takes effect on the next one. Paths built from the
 * configuration or data folder accept an XDG variable only when it is absolute. Failures come back
 * as an empty string, false or -1 rather than as exceptions, and the file editors also log them.
 */
#include "platform/system.h"

#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSaveFile>
#include <QUrl>
#include <QTextStream>

#include "daemon/fs/platform_utils.h"
#include "platform/build_info.h"
#include "platform/log.h"

namespace Platform {

QString applicationDataPath()
{
    return QString::fromStdString(Sync::GetApplicationDataPath());
}

QString applicationLogPath()
{
    return QString::fromStdString(Sync::GetApplicationLogPath());
}

QString applicationCachePath()
{
    return QString::fromStdString(Sync::GetApplicationCachePath());
}

QString resourceFolder()
{
    // A folder named by the environment wins (a relocated copy).
    const QString given = qEnvironmentVariable("LUMORA_SHARE_DIR");
    // A variable that names something other than an existing folder is ignored, and the search
    // goes on.
    if (!given.isEmpty() && QFileInfo(given).isDir())
        return given;
    QString programFolder = QCoreApplication::instance() ? QCoreApplication::applicationDirPath() : QString();
    // Without an application object Qt cannot tell the program's folder, so the link to the
    // running executable gives it instead.
    if (programFolder.isEmpty()) {
        QFileInfo self(QStringLiteral("/proc/self/exe"));
        programFolder = QFileInfo(self.symLinkTarget()).absolutePath();
    }
    // cleanPath resolves the ".." in the text: a program in "/usr/bin" looks in
    // "/usr/share/lumora-fennix".
    const QString candidate = QDir::cleanPath(programFolder + QStringLiteral("/../share/lumora-fennix"));
    if (QFileInfo(candidate).isDir())
        return candidate;
    // Programs of the build tree outside its "ui" folder (tests, tools).
    const QString buildTree = QStringLiteral(LMR_BUILD_SHARE_DIR);
    if (QFileInfo(buildTree).isDir())
        return buildTree;
    return QString();
}

QString resourcePath(const QString& name)
{
    QString folder = resourceFolder();
    if (folder.isEmpty())
        return QString();
    QString path = folder + QLatin1Char('/') + name;
    // Existence is checked here, so callers can treat an empty result as a missing resource and
    // need no test of their own.
    return QFileInfo::exists(path) ? path : QString();
}

void systemLog(const char* format, ...)
{
    static std::once_flag opened;
    // Opened once even when several threads log first at the same time. syslog keeps the pointer
    // to the name instead of copying it, so the name must outlive every call; a string literal
    // does.
    std::call_once(opened, [] { openlog(LMR_APPLICATION_NAME, LOG_PERROR | LOG_PID, LOG_USER); });
    va_list args;
    va_start(args, format);
    vsyslog(LOG_NOTICE, format, args);
    va_end(args);
}

QString osProductVersion(const QString& file)
{
    QFile in(file);
    if (!in.open(QIODevice::ReadOnly | QIODevice::Text))
        return QStringLiteral("unknown");
    QString versionId, prettyName;
    QTextStream lines(&in);
    while (!lines.atEnd()) {
        QString line = lines.readLine().trimmed();
        int eq = line.indexOf(QLatin1Char('='));
        // Skips lines without "=" and lines that begin with it, which have no key.
        if (eq <= 0)
            continue;
        QString key = line.left(eq);
        QString value = line.mid(eq + 1).trimmed();
        // Strips one pair of matching quotes: "22.04" in quotes gives 22.04. The length test keeps
        // a single quote character from counting as both the opening and the closing one.
        if (value.size() >= 2 && (value.startsWith(QLatin1Char('"')) || value.startsWith(QLatin1Char('\''))) &&
            value.endsWith(value[0]))
            value = value.mid(1, value.size() - 2);
        if (key == QLatin1String("VERSION_ID"))
            versionId = value;
        else if (key == QLatin1String("PRETTY_NAME"))
            prettyName = value;
    }
    // Chosen after the whole file is read, so VERSION_ID wins even when PRETTY_NAME stands first.
    // An empty value counts as missing.
    if (!versionId.isEmpty())
        return versionId;
    if (!prettyName.isEmpty())
        return prettyName;
    return QStringLiteral("unknown");
}

namespace {

QString configHome()
{
    QByteArray value = qgetenv("XDG_CONFIG_HOME");
    if (!value.isEmpty() && value.startsWith('/'))
        return QString::fromUtf8(value);
    return QDir::homePath() + QStringLiteral("/.config");
}

QString dataHome()
{
    QByteArray value = qgetenv("XDG_DATA_HOME");
    if (!value.isEmpty() && value.startsWith('/'))
        return QString::fromUtf8(value);
    return QDir::homePath() + QStringLiteral("/.local/share");
}

// A desktop entry's Exec value: the program quoted when it holds blanks or
// characters the entry format reserves.
QString execField(const QString& program)
{
    // The percent sign is listed although it needs no quotes itself: only the quoted path below
    // doubles it, and a single one would start a field code.
    static const QString reserved = QStringLiteral(" \t\n\"'\\><~|&;$*?#()`%");
    bool quote = false;
    for (QChar c : program)
        if (reserved.contains(c))
            quote = true;
    if (!quote)
        return program;
    QString out = QStringLiteral("\"");
    for (QChar c : program) {
        // Two backslashes are written because the entry is unescaped twice, first as a string
        // value and then as a quoted argument. "/opt/a$b" is written as "/opt/a\\$b" inside the
        // quotes, and the reader ends up with a plain dollar sign.
        if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') || c == QLatin1Char('\\'))
            out += QStringLiteral("\\\\");
        if (c == QLatin1Char('%'))
            out += QLatin1Char('%');
        out += c;
    }
    out += QLatin1Char('"');
    return out;
}

}  // namespace

QString autostartFilePath()
{
    return configHome() + QStringLiteral("/autostart/" LMR_BUNDLE_ID ".desktop");
}

bool addLoginItem(const QString& program)
{
    const QString path = autostartFilePath();
    systemLog("Adding login item for path %s.", program.toUtf8().constData());
    // The existing entry is not compared with `program`, so calling this again with another path
    // changes nothing; call removeLoginItem() first to switch programs.
    if (QFileInfo::exists(path))
        return true;
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile out(path);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text)) {
        systemLog("Failed to create item in shared list! %s", out.errorString().toUtf8().constData());
        return false;
    }
    QTextStream text(&out);
    text << "[Desktop Entry]\n"
         << "Type=Application\n"
         << "Name=" LMR_APPLICATION_NAME "\n"
         << "Exec=" << execField(program) << "\n"
         << "Icon=lumora-fennix\n"
         << "Terminal=false\n"
         << "X-GNOME-Autostart-enabled=true\n";
    // The stream has its own buffer in front of the file's. It must be emptied first, or the
    // file's flush below would report success on text it has not received.
    text.flush();
    if (text.status() != QTextStream::Ok || !out.flush()) {
        systemLog("Failed to create item in shared list!");
        return false;
    }
    return true;
}

bool removeLoginItem()
{
    const QString path = autostartFilePath();
    systemLog("Removing login item %s.", path.toUtf8().constData());
    if (!QFileInfo::exists(path))
        return true;
    if (!QFile::remove(path)) {
        systemLog("Failed to remove item from list!");
        return false;
    }
    return true;
}

QString favoritesFilePath()
{
    return configHome() + QStringLiteral("/gtk-3.0/bookmarks");
}

namespace {

QStringList readFavorites()
{
    QFile in(favoritesFilePath());
    QStringList lines;
    if (in.open(QIODevice::ReadOnly | QIODevice::Text))
        lines = QString::fromUtf8(in.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    return lines;
}

// The URL of a line ("file:///path optional label").
QString favoriteUrl(const QString& line)
{
    // Cutting at the first blank is enough because blanks inside a URL are encoded as "%20"; what
    // follows is the label.
    return line.section(QLatin1Char(' '), 0, 0);
}

bool writeFavorites(const QStringList& lines)
{
    const QString path = favoritesFilePath();
    QDir().mkpath(QFileInfo(path).absolutePath());
    // QSaveFile writes to a temporary file and puts it in place on commit(), so a failed write
    // leaves the old bookmarks as they were. commit() also reports errors from the writes before
    // it, which is why they are not checked one by one.
    QSaveFile out(path);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Text))
        return false;
    for (const QString& line : lines)
        out.write((line + QLatin1Char('\n')).toUtf8());
    return out.commit();
}

}  // namespace

bool addFavoriteItemForPath(const QString& folder)
{
    const QString url = QUrl::fromLocalFile(QDir::cleanPath(folder)).toString(QUrl::FullyEncoded);
    systemLog("Adding favorite item for URL %s.", url.toUtf8().constData());
    QStringList lines = readFavorites();
    for (const QString& line : lines)
        if (favoriteUrl(line) == url)
            return true;
    // Added at the end without a label; the lines already there keep their order and labels.
    lines << url;
    if (!writeFavorites(lines)) {
        systemLog("Failed to create item in shared list!");
        return false;
    }
    return true;
}

bool removeFavoriteItemForPath(const QString& folder)
{
    const QString url = QUrl::fromLocalFile(QDir::cleanPath(folder)).toString(QUrl::FullyEncoded);
    systemLog("Removing favorite item for URL %s.", url.toUtf8().constData());
    QStringList lines = readFavorites();
    QStringList kept;
    for (const QString& line : lines)
        if (favoriteUrl(line) != url)
            kept << line;
    // Equal sizes mean that nothing matched, so the file is not rewritten. When the folder is
    // listed more than once, all its lines are dropped together.
    if (kept.size() == lines.size())
        return true;
    if (!writeFavorites(kept)) {
        systemLog("Failed to remove item from list!");
        return false;
    }
    return true;
}

// Blocks the calling thread until the task ends, with no time limit. Whatever the task prints also
// goes to the log, so a task that prints secrets should not be run through here.
int runTaskWithLogging(const QString& program, const QStringList& arguments, QString* output)
{
    UiLog(5) << "RunTaskWithLogging - Executing task '" << program.toStdString() << "' with args: "
             << arguments.join(QLatin1Char(' ')).toStdString() << ".";
    QProcess task;
    task.setProcessChannelMode(QProcess::MergedChannels);
    task.start(program, arguments);
    QByteArray collected;
    int status = -1;
    if (task.waitForStarted(-1)) {
        // Read as it comes, so a task that writes a lot never blocks on a full pipe.
        while (!task.waitForFinished(100))
            collected += task.readAll();
        // Picks up what arrived between the last read in the loop and the end of the task.
        collected += task.readAll();
        // A crash has no usable exit code, so it shares -1 with a failed start; the output
        // collected up to then is still returned.
        status = task.exitStatus() == QProcess::NormalExit ? task.exitCode() : -1;
    } else {
        // For a task that never started, the caller's `output` holds the error text, so check the
        // status before using it.
        collected = task.errorString().toUtf8();
    }
    UiLog(5) << "RunTaskWithLogging - Task '" << program.toStdString() << "' exited with status " << status << ".";
    UiLog(5) << "RunTaskWithLogging - Task '" << program.toStdString() << "' output was " << collected.toStdString()
             << ".";
    if (output)
        *output = QString::fromUtf8(collected);
    return status;
}

bool isInTrash(const QString& path)
{
    // Works on the text of the path alone: links are not followed, and the path need not exist.
    const QString clean = QDir::cleanPath(path);
    auto below = [&clean](const QString& folder) {
        const QString f = QDir::cleanPath(folder);
        // The added slash keeps a sibling out: "/x/Trash2/a" is not below "/x/Trash". The folder
        // itself does count.
        return clean == f || clean.startsWith(f + QLatin1Char('/'));
    };
    if (below(dataHome() + QStringLiteral("/Trash")))
        return true;
    // A Trash folder at the top of any mounted volume: "<top>/.Trash-<uid>"
    // or "<top>/.Trash/<uid>". Any folder of the path may be such a top.
    const QString uid = QString::number(getuid());
    const QStringList parts = clean.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    for (int i = 0; i < parts.size(); ++i) {
        // With user id 1000, "/mnt/disk/.Trash-1000/files/a" matches at its third part. Whole
        // parts are compared, so ".Trash-10001" does not match.
        if (parts[i] == QStringLiteral(".Trash-") + uid)
            return true;
        if (parts[i] == QLatin1String(".Trash") && i + 1 < parts.size() && parts[i + 1] == uid)
            return true;
    }
    return false;
}

// SingleInstance keeps its default lock file here, so copies started by one user must arrive at
// the same folder to notice each other.
QString runtimeFolder()
{
    QByteArray value = qgetenv("XDG_RUNTIME_DIR");
    if (!value.isEmpty() && value.startsWith('/') && QFileInfo(QString::fromUtf8(value)).isDir())
        return QString::fromUtf8(value);
    // No runtime folder: a private one of ours under the temporary folder.
    // One that someone else made (or a link) is not used.
    const QString folder = QDir::tempPath() + QStringLiteral("/lumora-fennix-") + QString::number(getuid());
    // The result of mkdir is not used, because an existing folder is normal on later calls; the
    // check below decides. lstat looks at the entry itself, so a link fails the folder test even
    // when it leads to a folder of ours.
    const QByteArray path = QFile::encodeName(folder);
    ::mkdir(path.constData(), 0700);
    struct stat st;
    if (::lstat(path.constData(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == getuid()) {
        // A folder of ours may be open to others: for mode 0755, 0755 & 077 is 055, so it is
        // narrowed to the owner alone.
        if ((st.st_mode & 077) != 0)
            ::chmod(path.constData(), 0700);
        return folder;
    }
    systemLog("The folder %s belongs to someone else; using the home folder instead.", path.constData());
    // Last resort, returned without checking that the folder could be made; a caller learns of a
    // failure when it first uses the path.
    const QString own = QDir::homePath() + QStringLiteral("/.cache/lumora-fennix-run");
    QDir().mkpath(own);
    QFile::setPermissions(own, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    return own;
}

}  // namespace Platform
