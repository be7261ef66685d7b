/*
 * Keeps a list of failed paths with a message and an icon each, and shows it in a table whose name
 * cells act as links. Changes to the list go through `TransferErrors`, which wraps each one in the
 * attached model's begin and end calls so that open views stay in step; the model holds no rows
 * itself and reads the list on demand. Mouse events in the table run through `track`, which
 * decides whether a link is under the pointer. A completed click emits `linkClicked`, and the
 * controller turns the clicked row into a full path to reveal. The list must outlive the window,
 * because the model writes to it on destruction.
 */
#include "ui/transfer_errors.h"

#include <QDir>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHeaderView>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>

#include "platform/log.h"
#include "platform/settings.h"
#include "platform/system.h"
#include "ui/reveal.h"
#include "ui/small_views.h"

namespace Ui {

namespace {

// The engine names files below the sync folder; the window shows and
// reveals the file on disk.
QString absoluteErrorPath(const QString& path)
{
    // With the folder setting "/home/u/Sync", "docs/a.txt" becomes "/home/u/Sync/docs/a.txt",
    // while an absolute path comes back untouched. The setting is read on each call, so a changed
    // folder takes effect at the next lookup.
    if (!QDir::isRelativePath(path))
        return path;
    const QString folder = Platform::Settings::standard().stringValue(QStringLiteral("folder"));
    return QDir::cleanPath(folder + QLatin1Char('/') + path);
}

QIcon iconForPath(const QString& path)
{
    // Icons need a GUI application (the controller's tests run without one).
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        return QIcon();
    // Built on the first call that gets past the check above, so it is never created without a GUI
    // application.
    static QFileIconProvider provider;
    const QFileInfo info(absoluteErrorPath(path));
    // The provider can only pick a specific icon for a file on disk; a path that is gone gets the
    // generic file icon.
    if (info.exists())
        return provider.icon(info);
    return provider.icon(QFileIconProvider::File);
}

}  // namespace

// --- The list ---

TransferErrors::TransferErrors(const TransferErrors& other) : m_errors(other.m_errors), m_icons(other.m_icons) {}

// Copies rows and icons but not the model pointer, so views of this list stay attached to it. The
// reset brackets the copy because row counts may differ, which invalidates the indexes views hold.
TransferErrors& TransferErrors::operator=(const TransferErrors& other)
{
    if (this == &other)
        return *this;
    if (m_model)
        m_model->beginResetModel();
    m_errors = other.m_errors;
    m_icons = other.m_icons;
    if (m_model)
        m_model->endResetModel();
    return *this;
}

// Linear search on the path exactly as it was added, before it is resolved against the sync
// folder, so adding and removing must use the same spelling.
size_t TransferErrors::findErrorForPath(const QString& path) const
{
    for (size_t i = 0; i < m_errors.size(); ++i)
        if (m_errors[i].first == path)
            return i;
    return m_errors.size();
}

// Keeps one row per path. `m_errors` and `m_icons` are parallel vectors, so each change must touch
// both at the same position.
void TransferErrors::addError(const QString& message, const QString& path)
{
    const size_t row = findErrorForPath(path);
    const QIcon icon = iconForPath(path);
    // One line per change, so a running application's list can be followed
    // in its log.
    UiLog(3) << "-[TransferFailedController addError:forPath:] - '" << path.toStdString() << "': "
             << message.toStdString() << (row < m_errors.size() ? " (replaced)" : " (added)");
    if (row < m_errors.size()) {
        m_errors[row].second = message;
        // The icon is looked up again, since the file may have appeared or vanished since the
        // first error.
        m_icons[row] = icon;
        if (m_model)
            emit m_model->dataChanged(m_model->index(static_cast<int>(row), 0),
                                      m_model->index(static_cast<int>(row), TransferErrorsModel::kColumns - 1));
        return;
    }
    const int at = static_cast<int>(m_errors.size());
    // Qt requires the announcement before the data changes, with the row numbers the new rows will
    // have: with three rows listed, the new one is 3 to 3.
    if (m_model)
        m_model->beginInsertRows(QModelIndex(), at, at);
    m_errors.emplace_back(path, message);
    m_icons.push_back(icon);
    if (m_model)
        m_model->endInsertRows();
}

void TransferErrors::removeErrorForPath(const QString& path)
{
    const size_t row = findErrorForPath(path);
    if (row >= m_errors.size())
        return;  // nothing listed: no change, no reload
    UiLog(3) << "-[TransferFailedController removeErrorForPath:] - '" << path.toStdString() << "'";
    // The row number is the one before the erase; later rows move up by one once `endRemoveRows`
    // has run.
    if (m_model)
        m_model->beginRemoveRows(QModelIndex(), static_cast<int>(row), static_cast<int>(row));
    m_errors.erase(m_errors.begin() + static_cast<std::ptrdiff_t>(row));
    m_icons.erase(m_icons.begin() + static_cast<std::ptrdiff_t>(row));
    if (m_model)
        m_model->endRemoveRows();
}

void TransferErrors::removeAllErrors()
{
    if (m_model)
        m_model->beginResetModel();
    m_errors.clear();
    m_icons.clear();
    if (m_model)
        m_model->endResetModel();
}

QString TransferErrors::errorForPath(const QString& path) const
{
    const size_t row = findErrorForPath(path);
    return row < m_errors.size() ? m_errors[row].second : QString();
}

// --- The model ---

TransferErrorsModel::TransferErrorsModel(TransferErrors& errors, QObject* parent)
    : QAbstractTableModel(parent), m_errors(errors)
{
    // The list holds a single model pointer, so it reports its changes to one model at a time.
    m_errors.setModel(this);
}

TransferErrorsModel::~TransferErrorsModel()
{
    // Detaches from the list, which would otherwise call into a destroyed model at its next
    // change.
    m_errors.setModel(nullptr);
}

QString TransferErrorsModel::columnIdentifier(int column)
{
    switch (column) {
    case kIconColumn:
        return QStringLiteral("icon");
    case kFilenameColumn:
        return QStringLiteral("filename");
    case kErrorColumn:
        return QStringLiteral("error");
    }
    return QString();
}

int TransferErrorsModel::rowCount(const QModelIndex& parent) const
{
    // A table has no child rows, so a valid parent must report zero.
    return parent.isValid() ? 0 : static_cast<int>(m_errors.count());
}

int TransferErrorsModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : kColumns;
}

QVariant TransferErrorsModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() < 0 || static_cast<size_t>(index.row()) >= m_errors.count())
        return QVariant();
    const auto& row = m_errors.errors()[static_cast<size_t>(index.row())];
    // Answered before the column is looked at, so every cell of a row gives the full path;
    // `onLinkClicked` relies on this when it asks column 0.
    if (role == kPathRole || role == Qt::ToolTipRole)
        return absoluteErrorPath(row.first);
    switch (index.column()) {
    case kIconColumn:
        if (role == Qt::DecorationRole)
            return m_errors.iconAt(static_cast<size_t>(index.row()));
        break;
    case kFilenameColumn:
        if (role == Qt::DisplayRole)
            return QFileInfo(row.first).fileName();
        if (role == Qt::ForegroundRole)
            return QColor(Qt::blue);
        break;
    case kErrorColumn:
        if (role == Qt::DisplayRole)
            return row.second;
        break;
    }
    return QVariant();
}

QVariant TransferErrorsModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return QVariant();
    switch (section) {
    case kFilenameColumn:
        return tr("File");
    case kErrorColumn:
        return tr("Error");
    }
    return QString();
}

Qt::ItemFlags TransferErrorsModel::flags(const QModelIndex& index) const
{
    // Enabled but never selectable.
    return index.isValid() ? Qt::ItemIsEnabled : Qt::NoItemFlags;
}

// --- Link cells ---

void LinkItemDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    // The option is const, so the underline goes on a copy. The base class replaces the font only
    // when the model supplies one, which `TransferErrorsModel` does not.
    QStyleOptionViewItem opt(option);
    if (m_hovered.isValid() && m_hovered == index)
        opt.font.setUnderline(true);
    QStyledItemDelegate::paint(painter, opt, index);
}

TrackableTableView::TrackableTableView(QWidget* parent)
    : QTableView(parent), m_linkDelegate(new LinkItemDelegate(this))
{
    // Without tracking, Qt sends move events only while a button is held, and hovering would go
    // unnoticed.
    setMouseTracking(true);
    setSelectionMode(QAbstractItemView::NoSelection);
    setFocusPolicy(Qt::NoFocus);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setItemDelegate(m_linkDelegate);
}

// Records the link cell under the pointer, or -1 for both row and column when there is none, and
// repaints only the cells whose underline changes.
void TrackableTableView::track(const QModelIndex& index)
{
    const bool onLink = index.isValid() && index.column() == m_linkColumn;
    const int row = onLink ? index.row() : -1;
    const int column = onLink ? index.column() : -1;
    if (row == m_mouseRow && column == m_mouseColumn)
        return;
    // Taken before `setHovered` overwrites it. Being persistent, it turns invalid if its row has
    // been removed, and the repaint below is then skipped.
    const QPersistentModelIndex old = m_linkDelegate->hovered();
    m_mouseRow = row;
    m_mouseColumn = column;
    m_linkDelegate->setHovered(onLink ? QPersistentModelIndex(index) : QPersistentModelIndex());
    if (onLink)
        viewport()->setCursor(Qt::PointingHandCursor);
    else
        viewport()->unsetCursor();
    if (old.isValid())
        viewport()->update(visualRect(old));
    if (onLink)
        viewport()->update(visualRect(index));
}

void TrackableTableView::mouseMoveEvent(QMouseEvent* event)
{
    track(indexAt(event->position().toPoint()));
    event->accept();
}

void TrackableTableView::leaveEvent(QEvent* event)
{
    // An invalid index clears the hover, so no underline or hand cursor remains after the pointer
    // leaves.
    track(QModelIndex());
    QTableView::leaveEvent(event);
}

void TrackableTableView::mousePressEvent(QMouseEvent* event)
{
    // The table itself never handles a click: no selection, no current row.
    track(indexAt(event->position().toPoint()));
    // Holds -1 when the press was not on a link.
    m_pressedRow = m_mouseRow;
    event->accept();
}

void TrackableTableView::mouseReleaseEvent(QMouseEvent* event)
{
    track(indexAt(event->position().toPoint()));
    const int pressed = m_pressedRow;
    // Cleared before the signal is emitted, so a slot that runs further events does not find a
    // stale press.
    m_pressedRow = -1;
    event->accept();
    // A click needs press and release on the same link row: pressing on row 2 and releasing on row
    // 3 emits nothing.
    if (event->button() == Qt::LeftButton && pressed >= 0 && pressed == m_mouseRow) {
        m_clickedRow = pressed;
        emit linkClicked(pressed);
    }
}

void TrackableTableView::mouseDoubleClickEvent(QMouseEvent* event)
{
    // Qt delivers the second press of a double click here, so `m_pressedRow` stays -1 and the
    // release after it emits no second `linkClicked`.
    event->accept();
}

// --- The window ---

QString TransferFailedController::windowTitleText()
{
    return tr("Transfer Errors");
}

QString TransferFailedController::tipsAddress()
{
    const QString configured = Platform::Settings::standard().stringValue(QStringLiteral("syncErrorTipsUri"));
    if (!configured.isEmpty())
        return configured;
    return tr("https://www.lumora-fennix.com/support/sync-errors");
}

TransferFailedController::TransferFailedController(TransferErrors& errors, QWidget* parent)
    : QDialog(parent), m_errors(errors), m_model(new TransferErrorsModel(errors, this)),
      m_tableView(new TrackableTableView(this)), m_linkField(new LinkTextField(this))
{
    setWindowTitle(windowTitleText());
    m_tableView->setModel(m_model);
    m_tableView->setLinkColumn(TransferErrorsModel::kFilenameColumn);
    m_tableView->verticalHeader()->hide();
    m_tableView->setShowGrid(false);
    m_tableView->setIconSize(QSize(16, 16));
    m_tableView->horizontalHeader()->setSectionResizeMode(TransferErrorsModel::kIconColumn, QHeaderView::Fixed);
    m_tableView->setColumnWidth(TransferErrorsModel::kIconColumn, 24);
    m_tableView->setColumnWidth(TransferErrorsModel::kFilenameColumn, 200);
    m_tableView->horizontalHeader()->setStretchLastSection(true);
    // The slot drops the signal's row argument and asks the table for `clickedRow` instead.
    connect(m_tableView, &TrackableTableView::linkClicked, this, &TransferFailedController::onLinkClicked);
    m_linkField->setText(hyperlinkFromString(tr("View tips on fixing sync errors"), QUrl(tipsAddress())));

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_tableView);
    layout->addWidget(m_linkField);
    resize(560, 320);
}

void TransferFailedController::onLinkClicked()
{
    Platform::systemLog("%s: called.", "-[TransferFailedController onLinkClicked:]");
    const int row = m_tableView->clickedRow();
    // The list can shrink after a click, so the remembered row is checked against the current
    // count.
    if (row < 0 || static_cast<size_t>(row) >= m_errors.count())
        return;
    revealInFileManager(m_model->data(m_model->index(row, 0), TransferErrorsModel::kPathRole).toString());
}

}  // namespace Ui
