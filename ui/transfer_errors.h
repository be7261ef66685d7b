#pragma once
// The files that did not sync and the window that lists them: one row per
// path (its icon, name and error text), in the order the paths first
// failed; a new error for a listed path replaces its row in place. The
// name column is a link that reveals the file; rows are never selected.
#include <QAbstractTableModel>
#include <QDialog>
#include <QIcon>
#include <QPersistentModelIndex>
#include <QString>
#include <QStyledItemDelegate>
#include <QTableView>

#include <cstddef>
#include <utility>
#include <vector>

namespace Ui {

class LinkTextField;
class TransferErrorsModel;

/// The list itself (a plain value, so the controller keeps one and tests
/// can reset it by assignment). A model attached with `setModel` hears of
/// every change and keeps its views in step.
class TransferErrors {
public:
    TransferErrors() = default;
    TransferErrors(const TransferErrors& other);
    /// Takes the other's rows; the attached model stays and sees a reset.
    TransferErrors& operator=(const TransferErrors& other);

    void addError(const QString& message, const QString& path);
    void removeErrorForPath(const QString& path);
    void removeAllErrors();
    size_t count() const { return m_errors.size(); }
    /// The index of the row for `path`, or count() when none has it.
    size_t findErrorForPath(const QString& path) const;
    /// The message for a path; a null text when it has none.
    QString errorForPath(const QString& path) const;
    const std::vector<std::pair<QString, QString> >& errors() const { return m_errors; }  // (path, message)
    /// The file's icon when its row was made (null without a GUI).
    QIcon iconAt(size_t row) const { return row < m_icons.size() ? m_icons[row] : QIcon(); }

    void setModel(TransferErrorsModel* model) { m_model = model; }

private:
    std::vector<std::pair<QString, QString> > m_errors;
    std::vector<QIcon> m_icons;
    TransferErrorsModel* m_model = nullptr;
};

/// The table's model over a TransferErrors list. Columns by identifier:
/// "icon", "filename" (a link), "error"; the full path under Qt::ToolTipRole
/// and kPathRole.
class TransferErrorsModel : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Column { kIconColumn, kFilenameColumn, kErrorColumn, kColumns };
    static const int kPathRole = Qt::UserRole + 1;

    /// `errors` must outlive the model.
    explicit TransferErrorsModel(TransferErrors& errors, QObject* parent = nullptr);
    ~TransferErrorsModel() override;

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    /// The column identifiers, which are also the row keys.
    static QString columnIdentifier(int column);

private:
    friend class TransferErrors;
    TransferErrors& m_errors;
};

/// Draws the name as a link: underlined while the pointer is over it.
class LinkItemDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    explicit LinkItemDelegate(QObject* parent = nullptr) : QStyledItemDelegate(parent) {}
    void setHovered(const QPersistentModelIndex& index) { m_hovered = index; }
    QPersistentModelIndex hovered() const { return m_hovered; }
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;

private:
    QPersistentModelIndex m_hovered;
};

/// A table that tracks the cell under the mouse: over a link cell it shows
/// the pointing hand and underlines the link; a click on a link cell sends
/// `linkClicked` with its row; the table itself never selects.
class TrackableTableView : public QTableView {
    Q_OBJECT
public:
    explicit TrackableTableView(QWidget* parent = nullptr);
    /// The columns whose cells are links.
    void setLinkColumn(int column) { m_linkColumn = column; }
    int mouseRow() const { return m_mouseRow; }
    int mouseColumn() const { return m_mouseColumn; }
    /// The tracked row while a link cell is under the mouse; else the row
    /// of the last click (-1 when none).
    int clickedRow() const { return m_mouseRow >= 0 ? m_mouseRow : m_clickedRow; }

signals:
    void linkClicked(int row);

protected:
    void mouseMoveEvent(QMouseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    void track(const QModelIndex& index);

    LinkItemDelegate* m_linkDelegate;
    int m_linkColumn = -1;
    int m_mouseRow = -1;
    int m_mouseColumn = -1;
    int m_clickedRow = -1;
    int m_pressedRow = -1;
};

/// The transfer-errors window.
class TransferFailedController : public QDialog {
    Q_OBJECT
public:
    explicit TransferFailedController(TransferErrors& errors, QWidget* parent = nullptr);

    static QString windowTitleText();
    /// The tips page (setting `syncErrorTipsUri`, else the built-in page).
    static QString tipsAddress();

    TrackableTableView* tableView() const { return m_tableView; }
    TransferErrorsModel* model() const { return m_model; }
    LinkTextField* linkField() const { return m_linkField; }

public slots:
    /// Reveals the file of the table's clicked row.
    void onLinkClicked();

private:
    TransferErrors& m_errors;
    TransferErrorsModel* m_model;
    TrackableTableView* m_tableView;
    LinkTextField* m_linkField;
};

}  // namespace Ui
