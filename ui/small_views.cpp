/*
 * Formats byte counts, builds and follows rich-text links, and runs the agreement dialog. The link
 * label stores no URL of its own: it parses its text again at each mouse release, so setting text
 * made by hyperlinkFromString is enough. The dialog's outcome hangs on one flag, m_answered:
 * showModalWindow clears it, the buttons set it before they hide the window, and closedOtherwise
 * quits the application if it is still false.
 */
#include "ui/small_views.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QFile>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPushButton>
#include <QTextBrowser>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextFragment>
#include <QVBoxLayout>

#include <cmath>

#include "platform/system.h"

namespace Ui {

FileSizeFormatter::FileSizeFormatter(const QLocale& locale) : m_locale(locale)
{
    for (const char* unit : {"B", "KB", "MB", "GB", "TB", "PB", "EB", "ZB", "YB"})
        m_units << QCoreApplication::translate("FileSizeFormatter", unit);
}

QString FileSizeFormatter::stringFromNumber(const boost::optional<uint64_t>& number) const
{
    if (!number)
        return QString();
    const double n = static_cast<double>(*number);
    // Zero is handled apart because its logarithm is minus infinity. For 1500, log10 is about
    // 3.18, a third of that truncates to 1, and 1500 / 1000 gives "1.5 KB".
    const int k = n == 0 ? 0 : static_cast<int>(std::log10(n) / 3);
    double value = n / std::pow(10.0, 3 * k);
    // Cutting the fraction instead of rounding keeps 999999 at "999 KB"; rounded to one digit it
    // would read 1000.
    if (value > 100)
        value = std::trunc(value);
    if (k >= m_units.size())
        return QStringLiteral("Size too big!");
    // At most one fraction digit, none when it is zero.
    QString text = m_locale.toString(value, 'f', 1);
    const QString zeroFraction = m_locale.decimalPoint() + m_locale.zeroDigit();
    if (text.endsWith(zeroFraction))
        text.chop(zeroFraction.size());
    if (text.contains(QLatin1String(".0")))
        text.chop(2);
    return QStringLiteral("%1 %2").arg(text, m_units[k]);
}

QString hyperlinkFromString(const QString& text, const QUrl& url)
{
    // Both values go into one arg() call, which replaces the markers in a single pass. With
    // chained calls, a "%2F" in the encoded address would be taken for the second marker.
    return QStringLiteral("<a href=\"%1\" style=\"color: blue;\">%2</a>")
        .arg(url.toString(QUrl::FullyEncoded).toHtmlEscaped(), text.toHtmlEscaped());
}

LinkTextField::LinkTextField(QWidget* parent) : QLabel(parent)
{
    setTextFormat(Qt::RichText);
    setTextInteractionFlags(Qt::TextSelectableByMouse);
    setOpenExternalLinks(false);
}

QUrl LinkTextField::link() const
{
    // The label's text is parsed as HTML, and the first fragment found decides: if it carries no
    // link, a later one is not looked for.
    QTextDocument document;
    document.setHtml(text());
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next())
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QString href = it.fragment().charFormat().anchorHref();
            if (!href.isEmpty())
                return QUrl(href);
            return QUrl();  // only the first character's link counts
        }
    return QUrl();
}

void LinkTextField::enterEvent(QEnterEvent* event)
{
    setCursor(Qt::PointingHandCursor);
    QFont underlined = font();
    underlined.setUnderline(true);
    setFont(underlined);
    QLabel::enterEvent(event);
}

void LinkTextField::leaveEvent(QEvent* event)
{
    unsetCursor();
    QFont plain = font();
    plain.setUnderline(false);
    setFont(plain);
    QLabel::leaveEvent(event);
}

void LinkTextField::mousePressEvent(QMouseEvent* event)
{
    event->accept();  // no selection starts
}

void LinkTextField::mouseReleaseEvent(QMouseEvent* event)
{
    event->accept();
    const QUrl url = link();
    if (url.isEmpty())
        return;
    emit linkOpened(url);
    QDesktopServices::openUrl(url);
}

EULAController::EULAController(QWidget* parent) : QDialog(parent)
{
    setWindowTitle(windowTitleText());
    setModal(true);
    m_textView = new QTextBrowser(this);
    m_textView->setOpenExternalLinks(true);
    const QString file = Platform::resourcePath(QStringLiteral("EULA.html"));
    QFile in(file);
    if (!file.isEmpty() && in.open(QIODevice::ReadOnly))
        m_textView->setHtml(QString::fromUtf8(in.readAll()));
    else
        Platform::systemLog("EULAController: the agreement text is missing.");
    m_agree = new QPushButton(tr("&Agree"), this);
    m_decline = new QPushButton(tr("&Decline"), this);
    m_agree->setDefault(true);
    connect(m_agree, &QPushButton::clicked, this, &EULAController::agree);
    connect(m_decline, &QPushButton::clicked, this, &EULAController::decline);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(m_decline);
    buttons->addWidget(m_agree);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_textView, 1);
    layout->addLayout(buttons);
    resize(640, 480);
}

QString EULAController::windowTitleText()
{
    return tr("Lumora Fennix License Agreement");
}

void EULAController::showModalWindow()
{
    // Cleared on each showing, so an answer given earlier does not hide an unanswered close this
    // time.
    m_answered = false;
    show();
    raise();
    activateWindow();
    exec();
}

QString EULAController::text() const
{
    return m_textView->toPlainText();
}

void EULAController::agree()
{
    // Set before the window hides, so that closing it from here is not taken for leaving the
    // agreement unanswered. The delegate is told last, when the window is already hidden but
    // exec() has not yet returned to showModalWindow.
    m_answered = true;
    hide();
    done(QDialog::Accepted);
    if (m_delegate)
        m_delegate->eulaAccepted();
}

void EULAController::decline()
{
    m_answered = true;
    hide();
    done(QDialog::Rejected);
    if (m_delegate)
        m_delegate->eulaDeclined();
}

void EULAController::closedOtherwise()
{
    if (m_answered)
        return;
    m_answered = true;
    // Leaving the agreement unanswered ends the application.
    QCoreApplication::quit();
}

void EULAController::closeEvent(QCloseEvent* event)
{
    // For a visible dialog the base class calls reject(), which already runs closedOtherwise; the
    // second call below then finds m_answered set and does nothing.
    QDialog::closeEvent(event);
    closedOtherwise();
}

// The Escape key arrives here without a close event, so this path needs its own call to
// closedOtherwise.
void EULAController::reject()
{
    QDialog::reject();
    closedOtherwise();
}

}  // namespace Ui
