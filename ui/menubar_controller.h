#pragma once
// Before the device is linked the status item opens no menu: a click drops
// a small frameless panel by it, in which the user types the server's
// address. The panel checks the address through the sign-in window, shows
// progress while that runs, and an invalid-address line when it fails.
#include <QIcon>
#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QRect>
#include <QString>
#include <QWidget>

class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QSystemTrayIcon;

namespace Ui {

class LumoraAuthController;
class MenubarController;

/// The panel window: frameless, a tool window on top of the others, closed
/// by Escape or when it loses activation.
class PanelController : public QWidget {
    Q_OBJECT
public:
    PanelController(MenubarController& menubar, LumoraAuthController* authController);

    /// Where the panel goes: its top edge on the item's bottom edge and its
    /// left edge on the item's left edge; right-aligned with the item when
    /// it would pass the screen's right edge; above the item when it would
    /// pass the bottom; kept on the screen.
    static QRect panelGeometry(const QRect& statusRect, const QSize& size, const QRect& screen);

    bool hasActivePanel() const { return m_hasActivePanel; }
    void setHasActivePanel(bool active);
    /// The item's rectangle on the screen (the pointer at the last click
    /// when the tray reports none).
    QRect statusRect() const;
    void setClickPosition(const QPoint& p) { m_clickPosition = p; }

    QLineEdit* serverField() const { return m_serverField; }
    QPushButton* okButton() const { return m_okButton; }
    QPushButton* quitButton() const { return m_quitButton; }
    QLabel* exampleText() const { return m_exampleText; }
    QLabel* connectingText() const { return m_connectingText; }
    QProgressBar* progressBar() const { return m_progressBar; }
    static QString exampleServerMsg();
    static QString invalidServerError();

    /// The OK button: checks the trimmed text on a background thread.
    void verifyServer();

signals:
    /// A check ended with the message shown.
    void verifyServerFinished(bool ok, const QString& message);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    bool event(QEvent* event) override;

private:
    void openPanel();
    void closePanel();
    void verifyServerDone(bool ok, const QString& message);
    void disableButtons();
    void enableButtons();

    MenubarController& m_menubar;
    LumoraAuthController* m_authController;
    bool m_hasActivePanel = false;
    QPoint m_clickPosition;
    QLabel* m_enterServerText = nullptr;
    QLabel* m_connectingText = nullptr;
    QLabel* m_exampleText = nullptr;
    QLineEdit* m_serverField = nullptr;
    QProgressBar* m_progressBar = nullptr;
    QPushButton* m_okButton = nullptr;
    QPushButton* m_quitButton = nullptr;
};

class MenubarController : public QObject {
    Q_OBJECT
public:
    MenubarController(QSystemTrayIcon* statusItem, const QIcon& image, const QIcon& invImage,
                      LumoraAuthController* authController, QObject* parent = nullptr);
    ~MenubarController() override;

    /// Makes the panel controller on the first call and opens the panel;
    /// later calls do nothing.
    void switchToMenuController();
    /// A click on the item (any thread; waits for the main thread).
    void togglePanel(const QPoint& clickPosition = QPoint());
    bool hasActiveIcon() const { return m_highlighted; }
    void setHasActiveIcon(bool active);
    PanelController* panelController() const { return m_panelController; }
    QSystemTrayIcon* statusItem() const { return m_statusItem; }
    /// The icon with its colours inverted: the item while the panel is open.
    static QIcon invertedIcon(const QIcon& icon);

private:
    void togglePanelOnMainThread(const QPoint& clickPosition);

    QSystemTrayIcon* m_statusItem;
    QIcon m_image, m_invImage;
    LumoraAuthController* m_authController;
    QPointer<PanelController> m_panelController;
    bool m_highlighted = false;
};

}  // namespace Ui
