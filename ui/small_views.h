#pragma once
// Small reusable pieces of the interface's windows: the byte-count text, a
// label that acts as a hyperlink, the hyperlink text itself, and the window
// that asks the user to accept the end-user agreement.
#include <QDialog>
#include <QLabel>
#include <QLocale>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <cstdint>

#include <boost/optional.hpp>

class QTextBrowser;
class QPushButton;

namespace Ui {

/// Byte counts in decimal steps: "0 B", "1.5 KB", "123 KB", "18.4 EB".
class FileSizeFormatter {
public:
    explicit FileSizeFormatter(const QLocale& locale = QLocale());
    /// A null text for none.
    QString stringFromNumber(const boost::optional<uint64_t>& number) const;
    const QStringList& units() const { return m_units; }

private:
    QLocale m_locale;
    QStringList m_units;
};

/// Rich text that links the whole of `text` to `url`, in blue.
QString hyperlinkFromString(const QString& text, const QUrl& url);

/// A label whose text is a link: the pointing hand and an underline while
/// the pointer is over it; a click opens the link of its text (none: nothing).
class LinkTextField : public QLabel {
    Q_OBJECT
public:
    explicit LinkTextField(QWidget* parent = nullptr);
    /// The link of the text, or an empty URL.
    QUrl link() const;

signals:
    void linkOpened(const QUrl& url);

protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
};

/// The agreement's two answers.
class EULADelegate {
public:
    virtual ~EULADelegate() = default;
    virtual void eulaAccepted() = 0;
    virtual void eulaDeclined() = 0;
};

/// The end-user agreement window: the text from the shipped "EULA.html",
/// "Agree" and "Decline". The buttons only tell the delegate; closing the
/// window any other way quits the application.
class EULAController : public QDialog {
    Q_OBJECT
public:
    explicit EULAController(QWidget* parent = nullptr);

    void setDelegate(EULADelegate* delegate) { m_delegate = delegate; }
    /// Shows the window modally and returns when it is answered or closed.
    void showModalWindow();
    QString text() const;
    QTextBrowser* textView() const { return m_textView; }
    QPushButton* agreeButton() const { return m_agree; }
    QPushButton* declineButton() const { return m_decline; }

    /// The window's title, also how tests and tools find it.
    static QString windowTitleText();

public slots:
    void agree();
    void decline();

protected:
    void closeEvent(QCloseEvent* event) override;
    void reject() override;

private:
    void closedOtherwise();

    QTextBrowser* m_textView;
    QPushButton* m_agree;
    QPushButton* m_decline;
    EULADelegate* m_delegate = nullptr;
    bool m_answered = false;
};

}  // namespace Ui
