#pragma once
// The check of the privileged relay daemon at start: the version of the
// program that systemd runs for "evtrelayd.service" against the copy this
// application ships; when the installed one cannot be read or differs, the
// shipped install script runs as root through pkexec.
#include <QString>

namespace Platform {

struct RelayHelperCheck {
    QString systemctl = QStringLiteral("systemctl");
    QString pkexec = QStringLiteral("pkexec");
    /// The shipped relay program and install script (empty: the ones in
    /// the resource folder).
    QString shippedProgram;
    QString installScript;
};

enum class RelayHelperResult {
    Skipped,    // up to date, or switched off by the user
    Installed,  // the install script ran and succeeded
    Failed,     // refused, cancelled, no pkexec, or the script failed
};

/// The program path of a systemd "ExecStart=" property line; empty when it
/// names none.
QString execStartProgram(const QString& showOutput);

/// The first line that `program --version` prints; empty when it does not
/// run or fails.
QString relayVersion(const QString& program);

/// Runs the check and, when needed, the installation (it may show the
/// system's administrator prompt and block meanwhile).
RelayHelperResult installRelayHelperIfNeeded(const RelayHelperCheck& check = RelayHelperCheck());

}  // namespace Platform
