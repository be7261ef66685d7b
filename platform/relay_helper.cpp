/*
 * Compares the relay daemon that systemd runs with the shipped one and installs the shipped one
 * unless both report the same version. The unit's program path comes from systemctl, and both
 * programs are then run to learn their versions. Any unreadable version leads on to the install
 * step, which fails before a prompt when the script or the program is missing. Each child process
 * is waited for, so the caller is blocked throughout.
 */
#include "platform/relay_helper.h"

#include <QFileInfo>
#include <QRegularExpression>
#include <QStringList>

#include "platform/system.h"

namespace Platform {

// The field must follow a brace, semicolon, blank or the start of the line, so a longer key that
// merely ends in "path=" is passed over. An ExecStart line without the field does not end the
// search; later lines are still tried.
QString execStartProgram(const QString& showOutput)
{
    // ExecStart={ path=/usr/sbin/evtrelayd ; argv[]=/usr/sbin/evtrelayd ; ... }
    static const QRegularExpression pathField(QStringLiteral("(?:^|[{;\\s])path=([^\\s;]+)"));
    for (const QString& line : showOutput.split(QLatin1Char('\n'))) {
        if (!line.startsWith(QLatin1String("ExecStart=")))
            continue;
        QRegularExpressionMatch match = pathField.match(line);
        if (match.hasMatch())
            return match.captured(1);
    }
    return QString();
}

QString relayVersion(const QString& program)
{
    // An empty path, which is how execStartProgram and resourcePath report nothing found, ends
    // here without starting a process.
    if (program.isEmpty() || !QFileInfo(program).isExecutable())
        return QString();
    QString output;
    if (runTaskWithLogging(program, {QStringLiteral("--version")}, &output) != 0)
        return QString();
    return output.section(QLatin1Char('\n'), 0, 0).trimmed();
}

RelayHelperResult installRelayHelperIfNeeded(const RelayHelperCheck& check)
{
    const QString shipped = check.shippedProgram.isEmpty() ? resourcePath(QStringLiteral("evtrelayd"))
                                                           : check.shippedProgram;
    const QString script = check.installScript.isEmpty() ? resourcePath(QStringLiteral("install-relay-helper.sh"))
                                                         : check.installScript;
    const QString label = QStringLiteral("evtrelayd.service");

    QString installed;
    QString show;
    if (runTaskWithLogging(check.systemctl, {QStringLiteral("show"), QStringLiteral("-p"), QStringLiteral("ExecStart"),
                                             label},
                           &show) == 0)
        installed = execStartProgram(show);
    if (installed.isEmpty()) {
        systemLog("Failed to copy job dictionary for job %s.", label.toUtf8().constData());
    } else {
        // Versions are compared as plain text, not ordered: with "2.1" installed and "2.0"
        // shipped, the install goes ahead.
        const QString installedVersion = relayVersion(installed);
        const QString shippedVersion = relayVersion(shipped);
        if (installedVersion.isEmpty())
            systemLog("Failed to get version for program %s.", installed.toUtf8().constData());
        else if (shippedVersion.isEmpty())
            systemLog("Failed to get version for the shipped helper %s.", shipped.toUtf8().constData());
        else if (installedVersion == shippedVersion) {
            systemLog("Skipped installing privileged helper.");
            return RelayHelperResult::Skipped;
        }
    }

    // Tested after the comparison, so equal versions are skipped even when the install script is
    // missing.
    if (script.isEmpty() || shipped.isEmpty()) {
        systemLog("Failed to create helper path!");
        return RelayHelperResult::Failed;
    }
    QString output;
    const int status = runTaskWithLogging(check.pkexec, {script, shipped}, &output);
    if (status != 0) {
        // pkexec: 126 the user dismissed the prompt, 127 not authorised; -1 no pkexec.
        if (status == -1 || status == 126 || status == 127)
            systemLog("Not authorized to bless privileged helper! Error %d.", status);
        else
            systemLog("Failed to bless privileged helper! Error %d.", status);
        return RelayHelperResult::Failed;
    }
    return RelayHelperResult::Installed;
}

}  // namespace Platform
