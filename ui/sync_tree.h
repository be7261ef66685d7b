#pragma once
// The sync-status window: the engine's item tree as an outline, one top row
// "Lumora" for the sync folder and its folders and files below, each with
// its icon, a badge for its sync state, its modification date and its size,
// and a context menu that reveals the item in the file manager.
//
// The model keeps one node per shown row over the interface's SyncItem
// adapters. A folder's rows are taken from its adapter when the folder is
// first expanded (fetchMore); from then on the adapter's notices (which
// arrive on the main thread in the engine's order, each after the adapter's
// own mirror changed) insert, remove and refresh single rows, so no notice
// ever waits for the main thread.
#include <QAbstractItemModel>
#include <QDialog>
#include <QIcon>
#include <QPixmap>
#include <QPointer>
#include <QStyledItemDelegate>
#include <QTreeView>

#include <memory>
#include <vector>

#include "ui/small_views.h"

namespace Ui {

class SyncItem;

class SyncTreeModel : public QAbstractItemModel {
    Q_OBJECT
public:
    enum Column { kNameColumn, kDateColumn, kSizeColumn, kColumns };
    /// The item's sync state (int) and its badge (QPixmap) under the name column.
    static const int kStateRole = Qt::UserRole + 1;
    static const int kBadgeRole = Qt::UserRole + 2;
    /// The item's absolute path.
    static const int kPathRole = Qt::UserRole + 3;

    explicit SyncTreeModel(QObject* parent = nullptr);
    ~SyncTreeModel() override;

    /// Shows the tree of `root` (none: no rows); reloads everything.
    void setRootItem(SyncItem* root);
    SyncItem* rootItem() const;
    /// The adapter of a row (null for an invalid index).
    SyncItem* itemForIndex(const QModelIndex& index) const;

    QModelIndex index(int row, int column, const QModelIndex& parent = QModelIndex()) const override;
    QModelIndex parent(const QModelIndex& child) const override;
    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    bool hasChildren(const QModelIndex& parent = QModelIndex()) const override;
    bool canFetchMore(const QModelIndex& parent) const override;
    void fetchMore(const QModelIndex& parent) override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

    /// The badge of a state: 1 blacklisted, 3 in sync, 0 and 2 syncing, any
    /// other an error.
    static QPixmap badgeForState(int state);
    /// The size column's text for an item ("--" for a folder).
    static QString sizeText(bool folder, uint64_t size, const FileSizeFormatter& formatter);

private:
    struct Node;
    Node* nodeFor(const QModelIndex& index) const;
    SyncItem* adapterOf(Node* node) const;
    QModelIndex indexFor(Node* node, int column = 0) const;
    void watch(Node* node);
    void onChildAdded(Node* node, qulonglong index);
    void onChildRemoved(Node* node, qulonglong index);
    void onChanged(Node* node);

    std::unique_ptr<Node> m_root;  // the top row, "Lumora"
    // True while a change is being announced: a view that asks for a
    // folder's rows from its slots gets them on the next turn, so changes
    // never nest.
    bool m_announcing = false;
    FileSizeFormatter m_formatter;
};

/// The name cell: the 16 by 16 icon in a 19-point strip, the badge drawn on
/// it, the name beside it; without an icon the text is centred vertically.
class ImageAndTextDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    explicit ImageAndTextDelegate(QObject* parent = nullptr) : QStyledItemDelegate(parent) {}
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    /// Where the icon square lies in a cell of `frame`.
    static QRect imageRect(const QRect& frame);
    /// Where the text lies in a cell of `frame` with an icon.
    static QRect titleRect(const QRect& frame);
};

/// The outline with the per-row context menu ("Show in File Manager").
class ContextMenuOutlineView : public QTreeView {
    Q_OBJECT
public:
    explicit ContextMenuOutlineView(QWidget* parent = nullptr);
    SyncItem* clickedOnItem() const { return m_clickedOnItem; }
    /// The menu for a point of the viewport: none below the last row.
    QMenu* menuForPoint(const QPoint& point);

public slots:
    void showInFinder();

protected:
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    QMenu* m_menu;
    QPointer<SyncItem> m_clickedOnItem;
};

class DaemonWrapper;

/// The window; follows the wrapper's root item.
class SyncTreeController : public QDialog {
    Q_OBJECT
public:
    explicit SyncTreeController(DaemonWrapper* daemon, QWidget* parent = nullptr);
    static QString windowTitleText();
    SyncTreeModel* model() const { return m_model; }
    ContextMenuOutlineView* outlineView() const { return m_outlineView; }

public slots:
    void onRootItemChanged();

private:
    QPointer<DaemonWrapper> m_daemon;
    SyncTreeModel* m_model;
    ContextMenuOutlineView* m_outlineView;
};

}  // namespace Ui
