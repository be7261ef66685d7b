#pragma once
// The application delegate: once the application has started, holds the
// user at the end-user agreement until it is accepted, adds the autostart
// entry, checks (and when needed installs) the privileged relay helper, then
// starts sign-in. At quit it stops the engine.
#include <QObject>

#include <memory>

#include "platform/relay_helper.h"
#include "ui/small_views.h"

namespace Ui {

class AppController;

class AppDelegate : public QObject, public EULADelegate {
    Q_OBJECT
public:
    explicit AppDelegate(AppController& controller, QObject* parent = nullptr);
    ~AppDelegate() override;

    void applicationDidFinishLaunching();
    void eulaAccepted() override;
    void eulaDeclined() override;
    void applicationWillTerminate();
    /// Installs the relay helper when needed; true when it is installed, up
    /// to date or skipped by the setting `shouldInstallHelper`.
    bool blessDaemon();

    EULAController* eulaController() const { return m_eulaController.get(); }
    /// Where the relay check looks (tests point it elsewhere).
    Platform::RelayHelperCheck& relayCheck() { return m_relayCheck; }

signals:
    /// The relay helper could not be installed: the engine scans for changes.
    void relayHelperWarning(const QString& text);

private:
    AppController& m_appController;
    std::unique_ptr<EULAController> m_eulaController;
    Platform::RelayHelperCheck m_relayCheck;
};

}  // namespace Ui
