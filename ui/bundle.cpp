/*
 * Turns bundle.ini into a checked Info and decides whether the program at a given path sits in a
 * folder the user can replace. updatableBundle runs the whole chain: bundleOfProgram derives the
 * folder from the path text, readInfo loads a bounded number of bytes and gives them to parseInfo,
 * then the identifier and the folder permissions are compared. A failure returns false or an empty
 * text, with the reason in an optional pointer, and an output Info is assigned only once all
 * checks have passed. The functions share no state.
 */
#include "bundle.h"

#include <QDir>
#include <QFileInfo>
#include <QList>
#include <QStringDecoder>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Ui {
namespace Bundle {

const char kInfoFileName[] = "bundle.ini";

namespace {

// Callers may pass null when they do not want the reason.
void setError(QString* error, const QString& text)
{
    if (error)
        *error = text;
}

// ASCII digits only: a sign, a space, digits of other scripts and an empty text are all refused.
bool isDecimal(const QString& text)
{
    if (text.isEmpty())
        return false;
    for (QChar c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
    }
    return true;
}

// Used only for the range: 18446744073709551615 fits, one more does not. Callers test isDecimal
// first, because toULongLong also takes forms such as a leading plus sign.
bool fitsUnsigned64(const QString& text)
{
    bool ok = false;
    text.toULongLong(&ok);
    return ok;
}

bool isShortVersion(const QString& text)
{
    const QStringList fields = text.split(QLatin1Char('.'));
    if (fields.size() > 3)
        return false;
    for (const QString& f : fields) {
        if (!isDecimal(f) || !fitsUnsigned64(f))
            return false;
    }
    return true;
}

bool writableFolder(const QString& path)
{
    const QByteArray native = QFile::encodeName(path);
    struct stat st;
    if (stat(native.constData(), &st) != 0 || !S_ISDIR(st.st_mode))
        return false;
    // Creating or renaming an entry in a folder needs both write and search permission on it. stat
    // follows links, so a link to a folder counts as one.
    return access(native.constData(), W_OK | X_OK) == 0;
}

}  // namespace

// Values go in without escaping, so they must hold no line breaks if parseInfo is to read the same
// values back.
QByteArray infoText(const Info& info)
{
    return "[bundle]\nidentifier=" + info.identifier.toUtf8() + "\nshortVersion=" + info.shortVersion.toUtf8() +
           "\nbuild=" + info.build.toUtf8() + "\n";
}

bool parseInfo(const QByteArray& text, Info* info, QString* error)
{
    // Stateless makes a sequence cut off at the end of the text an error instead of being kept for
    // a next call.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString decoded = decoder.decode(text);
    // A null character is valid UTF-8, so it needs its own test.
    if (decoder.hasError() || decoded.contains(QChar(0))) {
        setError(error, QStringLiteral("not UTF-8 text"));
        return false;
    }
    // Filled line by line and copied out at the end, so the caller's Info keeps its old value on
    // failure.
    Info found;
    bool have[3] = {false, false, false};
    QString section;
    int lineNumber = 0;
    for (QString line : decoded.split(QLatin1Char('\n'))) {
        ++lineNumber;
        if (line.endsWith(QLatin1Char('\r')))
            line.chop(1);
        line = line.trimmed();
        // Only whole lines are comments: "build=7 # x" yields the value "7 # x", which later fails
        // as a build number.
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')) || line.startsWith(QLatin1Char(';')))
            continue;
        if (line.startsWith(QLatin1Char('['))) {
            if (!line.endsWith(QLatin1Char(']'))) {
                setError(error, QStringLiteral("line %1: unclosed section header").arg(lineNumber));
                return false;
            }
            section = line.mid(1, line.size() - 2).trimmed();
            continue;
        }
        const qsizetype equals = line.indexOf(QLatin1Char('='));
        // Refuses a line without "=" (-1) and one with an empty key (0). This comes before the
        // section test, so a malformed line in a foreign section also fails the text.
        if (equals <= 0) {
            setError(error, QStringLiteral("line %1: not key=value").arg(lineNumber));
            return false;
        }
        if (section != QLatin1String("bundle"))
            continue;
        // "build = 7" has its first "=" at 6: the key is "build " and the value " 7", both then
        // trimmed. Later "=" signs stay in the value.
        const QString key = line.left(equals).trimmed();
        const QString value = line.mid(equals + 1).trimmed();
        int index = -1;
        QString* target = nullptr;
        if (key == QLatin1String("identifier")) {
            index = 0;
            target = &found.identifier;
        } else if (key == QLatin1String("shortVersion")) {
            index = 1;
            target = &found.shortVersion;
        } else if (key == QLatin1String("build")) {
            index = 2;
            target = &found.build;
        } else {
            continue;  // room for more facts
        }
        // A repeated key is an error even when both values agree, so the order of lines cannot
        // decide which one wins.
        if (have[index]) {
            setError(error, QStringLiteral("line %1: %2 given twice").arg(lineNumber).arg(key));
            return false;
        }
        have[index] = true;
        *target = value;
    }
    if (!have[0] || found.identifier.isEmpty()) {
        setError(error, QStringLiteral("no identifier"));
        return false;
    }
    if (!have[1] || !isShortVersion(found.shortVersion)) {
        setError(error, QStringLiteral("no short version of one to three decimal fields"));
        return false;
    }
    if (!have[2] || !isDecimal(found.build) || !fitsUnsigned64(found.build)) {
        setError(error, QStringLiteral("no decimal build number"));
        return false;
    }
    *info = found;
    return true;
}

bool readInfo(const QString& bundle, Info* info, QString* error)
{
    const QString path = bundle + QLatin1Char('/') + QLatin1String(kInfoFileName);
    // O_NOFOLLOW refuses a link as the last path component. O_NONBLOCK keeps the open from waiting
    // for a writer if the path is a FIFO, which the next check then turns away.
    const int fd = open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        setError(error, QStringLiteral("%1: %2").arg(path, QString::fromLocal8Bit(strerror(errno))));
        return false;
    }
    struct stat st;
    // Asked of the open descriptor, so the file checked is the file read, even if the path is
    // replaced meanwhile.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        setError(error, QStringLiteral("%1: not a regular file").arg(path));
        return false;
    }
    QByteArray text;
    char block[4096];
    for (;;) {
        const ssize_t n = read(fd, block, sizeof block);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            // close may change errno, so it is kept for the message.
            const int saved = errno;
            close(fd);
            setError(error, QStringLiteral("%1: %2").arg(path, QString::fromLocal8Bit(strerror(saved))));
            return false;
        }
        if (n == 0)
            break;
        text.append(block, n);
        // Counts the bytes really read, so a file that grows meanwhile is bounded too. Exactly
        // 65536 bytes pass; the buffer exceeds that by at most one block before the loop gives up.
        if (text.size() > kMaxInfoSize) {
            close(fd);
            setError(error, QStringLiteral("%1: longer than %2 bytes").arg(path).arg(kMaxInfoSize));
            return false;
        }
    }
    close(fd);
    QString why;
    if (!parseInfo(text, info, &why)) {
        setError(error, QStringLiteral("%1: %2").arg(path, why));
        return false;
    }
    return true;
}

// "1.2" with build "57" gives "1.2.57", so the number of fields follows the short version.
QString versionAndBuild(const Info& info)
{
    return info.shortVersion + QLatin1Char('.') + info.build;
}

// Works on the path text alone, without following links: "/opt/App/lib/../bin/prog" is cleaned to
// "/opt/App/bin/prog" and gives "/opt/App". "/bin/prog" would give the root folder, which is not
// taken as a bundle.
QString bundleOfProgram(const QString& programPath)
{
    if (programPath.isEmpty() || !QDir::isAbsolutePath(programPath))
        return QString();
    const QString folder = QFileInfo(QDir::cleanPath(programPath)).path();
    if (QFileInfo(folder).fileName() != QLatin1String("bin"))
        return QString();
    const QString bundle = QFileInfo(folder).path();
    return bundle == QLatin1String("/") ? QString() : bundle;
}

QString updatableBundle(const QString& programPath, const QString& identifier, QString* why)
{
    const QString bundle = bundleOfProgram(programPath);
    if (bundle.isEmpty()) {
        setError(why, QStringLiteral("'%1' is not in a bundle's bin folder").arg(programPath));
        return QString();
    }
    Info info;
    QString error;
    if (!readInfo(bundle, &info, &error)) {
        setError(why, error);
        return QString();
    }
    // The comparison is exact, including case. It also turns away another application's bundle
    // that happens to have the same layout.
    if (info.identifier != identifier) {
        setError(why, QStringLiteral("'%1' is the bundle of %2").arg(bundle, info.identifier));
        return QString();
    }
    const QString parent = QFileInfo(bundle).path();
    if (parent == bundle || !writableFolder(bundle) || !writableFolder(parent)) {
        setError(why, QStringLiteral("'%1' or the folder holding it is not writable").arg(bundle));
        return QString();
    }
    return bundle;
}

}  // namespace Bundle
}  // namespace Ui
