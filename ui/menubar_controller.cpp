/*
 * Drops a small server-address panel by the tray item and keeps the item's icon in step with it. A
 * click comes in through togglePanel, which moves to the main thread and flips the highlight;
 * setHasActiveIcon then swaps the icon and opens or closes the panel. When the panel wants to
 * close, it calls back into that same setter, so the icon and the window change together. A check
 * runs on a detached thread, and its result returns to the main thread, where verifyServerDone
 * restores the form.
 */
#include "ui/menubar_controller.h"

#include <QApplication>
#include <QCursor>
#include <QHBoxLayout>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMetaObject>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <thread>

#include "platform/log.h"
#include "ui/app_controller.h"
#include "ui/auth_controller.h"

namespace Ui {

// --- The panel ---

QString PanelController::exampleServerMsg()
{
    return tr("e.g. %1").arg(QStringLiteral("acme.lumora.example"));
}

QString PanelController::invalidServerError()
{
    return tr("Invalid Lumora server address.");
}

PanelController::PanelController(MenubarController& menubar, LumoraAuthController* authController)
    : QWidget(nullptr, Qt::FramelessWindowHint | Qt::Tool | Qt::WindowStaysOnTopHint),
      m_menubar(menubar),
      m_authController(authController)
{
    setObjectName(QStringLiteral("serverPanel"));
    setWindowTitle(tr("Lumora Fennix server"));
    setAttribute(Qt::WA_TranslucentBackground, false);
    setMouseTracking(true);
    auto* layout = new QVBoxLayout(this);
    m_enterServerText = new QLabel(tr("Enter your Lumora server address:"), this);
    m_enterServerText->setObjectName(QStringLiteral("enterServerText"));
    m_serverField = new QLineEdit(this);
    m_serverField->setObjectName(QStringLiteral("serverField"));
    m_serverField->setMinimumWidth(280);
    m_connectingText = new QLabel(tr("Connecting to the server..."), this);
    m_connectingText->setObjectName(QStringLiteral("connectingText"));
    m_connectingText->hide();
    m_progressBar = new QProgressBar(this);
    m_progressBar->setObjectName(QStringLiteral("progressBar"));
    m_progressBar->setRange(0, 0);  // busy
    m_progressBar->hide();
    m_exampleText = new QLabel(exampleServerMsg(), this);
    m_exampleText->setObjectName(QStringLiteral("exampleText"));
    m_okButton = new QPushButton(tr("OK"), this);
    m_okButton->setObjectName(QStringLiteral("okButton"));
    m_okButton->setDefault(true);
    m_quitButton = new QPushButton(tr("Quit"), this);
    m_quitButton->setObjectName(QStringLiteral("quitButton"));
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(m_quitButton);
    buttons->addWidget(m_okButton);
    layout->addWidget(m_enterServerText);
    layout->addWidget(m_serverField);
    layout->addWidget(m_connectingText);
    layout->addWidget(m_progressBar);
    layout->addWidget(m_exampleText);
    layout->addLayout(buttons);
    connect(m_okButton, &QPushButton::clicked, this, &PanelController::verifyServer);
    // A plain QWidget does not turn Return into a click on the default button as a QDialog does,
    // so the field's own signal starts the check.
    connect(m_serverField, &QLineEdit::returnPressed, this, &PanelController::verifyServer);
    connect(m_quitButton, &QPushButton::clicked, this, [] { AppController::terminate(); });
    adjustSize();
}

// QRect's right() and bottom() name the last pixel inside, hence each + 1. On a 1920x1080 screen,
// a 300x150 panel for a 24x24 item at 1880,0 would end at 2180, so it is right-aligned: 1903 + 1 -
// 300 = 1604, with y = 24. For an item at 1880,1056 the panel would pass the bottom, so y = 1056 -
// 150 = 906.
QRect PanelController::panelGeometry(const QRect& item, const QSize& size, const QRect& screen)
{
    int x = item.left();
    if (x + size.width() > screen.right() + 1)
        x = item.right() + 1 - size.width();
    int y = item.bottom() + 1;
    if (y + size.height() > screen.bottom() + 1)
        y = item.top() - size.height();
    // The upper limit is applied first and the screen's left or top edge last, so a panel larger
    // than the screen still shows its top left corner.
    x = std::max(screen.left(), std::min(x, screen.right() + 1 - size.width()));
    y = std::max(screen.top(), std::min(y, screen.bottom() + 1 - size.height()));
    return QRect(QPoint(x, y), size);
}

QRect PanelController::statusRect() const
{
    QRect r = m_menubar.statusItem() ? m_menubar.statusItem()->geometry() : QRect();
    if (r.isEmpty()) {
        // A StatusNotifierItem host tells nothing of where the item is.
        const QPoint p = m_clickPosition.isNull() ? QCursor::pos() : m_clickPosition;
        // One pixel is enough to make the rectangle non-empty; the panel's top edge then falls
        // just below the point.
        r = QRect(p, QSize(1, 1));
    }
    return r;
}

void PanelController::setHasActivePanel(bool active)
{
    if (active == m_hasActivePanel)
        return;
    // Set before the window is shown or hidden: hiding it can bring a WindowDeactivate, and
    // event() reacts to that only while this flag is true.
    m_hasActivePanel = active;
    if (active)
        openPanel();
    else
        closePanel();
}

void PanelController::openPanel()
{
    const QRect item = statusRect();
    QScreen* screen = QGuiApplication::screenAt(item.center());
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    // The fixed area is the last resort for when neither the item's screen nor a primary screen is
    // known.
    const QRect area = screen ? screen->geometry() : QRect(0, 0, 1280, 800);
    adjustSize();
    setGeometry(panelGeometry(item, size(), area));
    show();
    raise();
    activateWindow();
    // The focus is set one turn later, after the activation has been requested; with the field as
    // context the call is dropped if the field is destroyed first.
    QTimer::singleShot(0, m_serverField, [this] { m_serverField->setFocus(); });
    UiLog(3) << "-[PanelController openPanel] - panel at " << x() << "," << y() << " " << width() << "x" << height()
             << " for the item at " << item.x() << "," << item.y() << " " << item.width() << "x" << item.height();
}

void PanelController::closePanel()
{
    hide();
}

void PanelController::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Escape) {
        // Goes through the menubar controller rather than hide(): otherwise the icon would stay
        // highlighted and the next click would only switch it off.
        m_menubar.setHasActiveIcon(false);
        return;
    }
    QWidget::keyPressEvent(event);
}

bool PanelController::event(QEvent* event)
{
    // The progress bar is visible while a check runs, so the panel then stays open without
    // activation and can still show the outcome.
    if (event->type() == QEvent::WindowDeactivate && m_hasActivePanel && !m_progressBar->isVisible())
        m_menubar.setHasActiveIcon(false);
    return QWidget::event(event);
}

// Swaps the form for the progress display. The disabled OK button is also the mark of a running
// check, which verifyServer tests.
void PanelController::disableButtons()
{
    m_okButton->setEnabled(false);
    m_enterServerText->hide();
    m_connectingText->show();
    m_progressBar->show();
    m_serverField->hide();
    m_exampleText->hide();
}

void PanelController::enableButtons()
{
    m_okButton->setEnabled(true);
    m_enterServerText->show();
    m_connectingText->hide();
    m_progressBar->hide();
    m_serverField->show();
    m_exampleText->show();
    // The field had to give up the focus while hidden; typing goes on there
    // (not into the Quit button).
    m_serverField->setFocus();
    m_serverField->selectAll();
}

void PanelController::verifyServer()
{
    // Return in the field calls this directly, past the disabled button, so the test here is what
    // prevents a second check.
    if (!m_okButton->isEnabled())
        return;
    disableButtons();
    // Widgets belong to the main thread, so the text is copied here and the worker never touches
    // the field.
    const QString typed = m_serverField->text().trimmed();
    LumoraAuthController* auth = m_authController;
    QPointer<PanelController> self(this);
    std::thread([self, auth, typed] {
        // Without an auth controller the check counts as failed.
        const bool ok = auth && auth->verifyLmrServer(typed);
        const QString message = ok ? exampleServerMsg() : invalidServerError();
        // The worker waits until the closure has run on the main thread. The context is qApp and
        // not the panel, so the call is delivered even if the panel has gone; self is tested
        // inside, on the thread that the panel lives on.
        QMetaObject::invokeMethod(
            qApp,
            [self, ok, message] {
                if (self)
                    self->verifyServerDone(ok, message);
            },
            Qt::BlockingQueuedConnection);
    }).detach();
}

void PanelController::verifyServerDone(bool ok, const QString& message)
{
    // The example line doubles as the error line: a failure replaces its text, a success puts the
    // example back. It is set while still hidden, so the form reappears with the right message.
    m_exampleText->setText(message);
    enableButtons();
    emit verifyServerFinished(ok, message);
    if (ok)
        m_menubar.setHasActiveIcon(false);
}

// --- The status item ---

QIcon MenubarController::invertedIcon(const QIcon& icon)
{
    QIcon out;
    // An icon may report no sizes of its own; one 32x32 rendering then stands for it.
    const QList<QSize> sizes = icon.availableSizes().isEmpty() ? QList<QSize>{QSize(32, 32)} : icon.availableSizes();
    for (const QSize& s : sizes) {
        // This format keeps alpha apart from colour, so InvertRgb leaves transparency as it was:
        // opaque black 0xFF000000 becomes opaque white 0xFFFFFFFF.
        QImage image = icon.pixmap(s).toImage().convertToFormat(QImage::Format_ARGB32);
        image.invertPixels(QImage::InvertRgb);
        out.addPixmap(QPixmap::fromImage(image));
    }
    return out;
}

MenubarController::MenubarController(QSystemTrayIcon* statusItem, const QIcon& image, const QIcon& invImage,
                                     LumoraAuthController* authController, QObject* parent)
    : QObject(parent), m_statusItem(statusItem), m_image(image), m_invImage(invImage), m_authController(authController)
{
}

MenubarController::~MenubarController()
{
    // The panel is a top-level widget without a parent, so nothing else in the object tree deletes
    // it.
    delete m_panelController;
}

void MenubarController::switchToMenuController()
{
    if (m_panelController)
        return;
    m_panelController = new PanelController(*this, m_authController);
    // The highlight starts off, so this first toggle opens the panel.
    togglePanel();
}

void MenubarController::togglePanel(const QPoint& clickPosition)
{
    // A blocking queued call to the caller's own thread would deadlock, so the main thread calls
    // straight through.
    if (QThread::currentThread() == qApp->thread())
        togglePanelOnMainThread(clickPosition);
    else
        QMetaObject::invokeMethod(
            qApp, [this, clickPosition] { togglePanelOnMainThread(clickPosition); }, Qt::BlockingQueuedConnection);
}

void MenubarController::togglePanelOnMainThread(const QPoint& clickPosition)
{
    // Stored before the toggle, because opening the panel reads it through statusRect when the
    // tray gives no geometry.
    if (m_panelController)
        m_panelController->setClickPosition(clickPosition);
    setHasActiveIcon(!hasActiveIcon());
}

void MenubarController::setHasActiveIcon(bool active)
{
    if (m_highlighted != active) {
        m_highlighted = active;
        if (m_statusItem)
            m_statusItem->setIcon(active ? m_invImage : m_image);
    }
    // Told on each call, even when the highlight did not change, so a panel made later is still
    // brought in line; the panel ignores a repeated state.
    if (m_panelController)
        m_panelController->setHasActivePanel(active);
}

}  // namespace Ui
