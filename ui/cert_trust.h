#pragma once
// Server certificate trust: a chain the system does not trust may be
// accepted by the user once; its thumbprints (SHA-1 of each certificate's
// DER, 40 uppercase hexadecimal digits) are kept in the setting
// `tarvik.lmrthumbprintlist`, and from then on the same chain is trusted
// silently by the platform check, the sign-in web view and the service API
// library. Only an unknown issuer is accepted this way: a certificate for
// another host, or one out of its validity, is asked about every time and
// never stored.
#include <QDialog>
#include <QList>
#include <QNetworkProxy>
#include <QSslCertificate>
#include <QSslError>
#include <QString>
#include <QStringList>

#include <functional>

namespace Platform {
class Settings;
}

namespace Ui {

/// The thumbprint of a certificate's DER bytes.
QString sha1ThumbprintHex(const QByteArray& der);
/// The thumbprints of a chain, as a set (sorted, unique).
QStringList chainThumbprints(const QList<QSslCertificate>& chain);
/// Whether an OpenSSL verification code says only that the issuer is not
/// trusted (unknown or self-signed authority, incomplete chain).
bool isChainTrustError(int opensslCode);

/// What a problem with a chain is.
enum class CertificateProblem { UntrustedIssuer, WrongHost, OutOfDate, Other };

struct TrustQuestion {
    QString host;
    QList<QSslCertificate> chain;
    QStringList problems;  // texts shown to the user
};

/// Decides about a chain on the main thread: no problems, or only an
/// untrusted issuer with the same thumbprint set as the accepted list, pass
/// silently; otherwise the user is asked. Continue accepts (and for an
/// untrusted issuer only, stores the thumbprints: replaces the list, or
/// joins it when `append`); Quit quits the application. True to go on.
bool decideAboutChain(const QString& host, const QList<QSslCertificate>& chain,
                      const QList<CertificateProblem>& problems, const QStringList& problemTexts, bool append,
                      Platform::Settings& settings);

/// Whether a chain with these errors passes without asking: the system
/// trusts it, or its only problem is an untrusted issuer and its thumbprints
/// are exactly the accepted list (for fetches that never ask the user).
bool chainAcceptedSilently(const QList<QSslError>& errors, const QList<QSslCertificate>& chain,
                           Platform::Settings& settings);

/// The system's proxy for an address in Qt's form, as the service API
/// library is given it (the system settings, the proxy environment and
/// auto-configuration scripts): an HTTP or SOCKS5 proxy, else none. Loopback
/// names ("localhost", "*.localhost", 127.0.0.0/8, ::1) are always reached
/// directly, as the web engine does. May block on a script: not on the main thread.
QNetworkProxy platformProxyFor(const QString& uri);

/// Connects to the address with the system's trust store through the
/// system's proxy (a ".localhost" name reaches 127.0.0.1, verified under its
/// name), lets a problem chain be
/// decided on the main thread, then sends one GET. False only when the
/// connection failed (or the user quit). Blocks the calling thread.
bool VerifyServerCerts(const QString& uri, bool add);

/// Tests: the question put to the user (true: continue) in place of the
/// dialog, and what quitting does. Empty functions restore the defaults.
void setTrustAskerForTesting(std::function<bool(const TrustQuestion&)> asker);
void setTrustQuitForTesting(std::function<void()> quit);
/// Tests: the settings the platform check uses (none: the standard ones).
void setTrustSettingsForTesting(Platform::Settings* settings);

/// The trust dialog: the message, the problems, and per certificate its
/// subject, issuer, validity, SHA-1 and SHA-256; "Continue" and "Quit".
class TrustDialog : public QDialog {
    Q_OBJECT
public:
    explicit TrustDialog(const TrustQuestion& question, QWidget* parent = nullptr);
    static QString messageFor(const QString& host);
};

}  // namespace Ui
