/*
 * Shows the sync items as an outline of name, date and size in a dialog. Every row has a Node
 * whose address travels in the QModelIndex; a folder's child nodes are made when the view fetches
 * them, and a row's adapter when adapterOf first needs it. Adapter signals then drive row
 * insertions, removals and repaints, while a new root from the daemon replaces the whole tree
 * through setRootItem. Model announcements run inside an Announcing scope, and a fetch asked for
 * during one is queued. The delegate paints the name cell from the icon, text and badge that
 * data() returns.
 */
#include "ui/sync_tree.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QDateTime>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QHeaderView>
#include <QLocale>
#include <QMenu>
#include <QPainter>
#include <QVBoxLayout>

#include <climits>
#include <cmath>

#include "daemon/tree/sync_tree.h"
#include "ui/adapters.h"
#include "ui/daemon_wrapper.h"
#include "ui/reveal.h"

namespace Ui {

// One row of the model. Indexes carry a raw pointer to it, so nodes live behind unique_ptr:
// growing or shifting the vector moves the pointers, never the nodes.
struct SyncTreeModel::Node {
    // The row's adapter, made when the row is first used (a folder of
    // 10,000 files shown in a window makes adapters only for what is seen).
    QPointer<SyncItem> item;
    // Tells an adapter not yet looked up from one that was looked up and is missing or has since
    // been destroyed; both leave item null.
    bool made = false;
    Node* parent = nullptr;
    int row = 0;
    bool folder = false;
    // Until this is set, child notices are ignored, because the first fetch reads the whole list.
    bool fetched = false;
    std::vector<std::unique_ptr<Node> > children;
    // While a change of this folder is announced, the adapter's mirror has
    // already changed but the rows are still numbered as before: rows from
    // `shiftFrom` on sit at their row plus `shiftBy` in the mirror.
    int shiftFrom = INT_MAX;
    int shiftBy = 0;
    QIcon icon;  // made when first shown, dropped on a change notice
    QMetaObject::Connection added, removed, changed;

    // The slots capture this node's raw pointer with the model as context. The model can outlive
    // the node, so Qt would not drop the connections by itself, and a later signal would reach
    // freed memory.
    ~Node()
    {
        QObject::disconnect(added);
        QObject::disconnect(removed);
        QObject::disconnect(changed);
    }
};

namespace {

const char* const kRootName = "Lumora";

// Sets a flag for the life of a scope (the scopes do not nest).
struct Announcing {
    bool& flag;
    explicit Announcing(bool& f) : flag(f) { flag = true; }
    ~Announcing() { flag = false; }
};

QPixmap makeBadge(const QColor& color)
{
    // A dot in the icon's lower right corner, ringed in white so it reads on
    // any icon.
    QPixmap badge(16, 16);
    badge.fill(Qt::transparent);
    QPainter painter(&badge);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(Qt::white, 1.5));
    painter.setBrush(color);
    painter.drawEllipse(QRectF(7.5, 7.5, 8, 8));
    return badge;
}

}  // namespace

SyncTreeModel::SyncTreeModel(QObject* parent) : QAbstractItemModel(parent) {}

SyncTreeModel::~SyncTreeModel() = default;

QPixmap SyncTreeModel::badgeForState(int state)
{
    // Built on the first call, not as globals, because a QPixmap needs the GUI application to
    // exist.
    static const QPixmap inSync = makeBadge(QColor(0x2e, 0xa0, 0x43));      // "status_insync"
    static const QPixmap syncing = makeBadge(QColor(0x1e, 0x88, 0xe5));     // "status_syncing"
    static const QPixmap error = makeBadge(QColor(0xe5, 0x39, 0x35));       // "status_error"
    static const QPixmap blacklist = makeBadge(QColor(0x9e, 0x9e, 0x9e));   // "status_blacklist"
    switch (state) {
    case 1:
        return blacklist;
    case 3:
        return inSync;
    case 0:
    case 2:
        return syncing;
    }
    return error;
}

QString SyncTreeModel::sizeText(bool folder, uint64_t size, const FileSizeFormatter& formatter)
{
    if (folder)
        return QStringLiteral("--");
    return formatter.stringFromNumber(boost::optional<uint64_t>(size));
}

void SyncTreeModel::setRootItem(SyncItem* root)
{
    Announcing announcing(m_announcing);
    beginResetModel();
    // Frees the old nodes, and with them their connections, inside the reset, after which the
    // views start afresh. A null root leaves the model empty.
    m_root.reset();
    if (root) {
        m_root.reset(new Node);
        m_root->item = root;
        m_root->made = true;
        m_root->folder = root->isFolder();
        watch(m_root.get());
    }
    endResetModel();
}

SyncItem* SyncTreeModel::rootItem() const
{
    return m_root ? m_root->item.data() : nullptr;
}

void SyncTreeModel::watch(Node* node)
{
    SyncItem* item = node->item;
    if (!item)
        return;
    node->changed = connect(item, &SyncItem::changed, this, [this, node] { onChanged(node); });
    if (node->folder) {
        node->added = connect(item, &SyncItem::childAdded, this, [this, node](qulonglong i) { onChildAdded(node, i); });
        node->removed =
            connect(item, &SyncItem::childRemoved, this, [this, node](qulonglong i) { onChildRemoved(node, i); });
    }
}

SyncItem* SyncTreeModel::adapterOf(Node* node) const
{
    if (!node->made) {
        // Marked before the lookup, so a row whose item is missing is not asked for again.
        node->made = true;
        Node* up = node->parent;
        SyncItem* parent = up ? up->item.data() : nullptr;
        // The mirror may be ahead of the row numbers. While an insertion at 2 is announced,
        // shiftFrom is 2 and shiftBy is 1, so row 3 is found at mirror index 4 and row 1 still at
        // 1.
        const int index = node->row + (up && node->row >= up->shiftFrom ? up->shiftBy : 0);
        node->item = parent && index >= 0 ? parent->childAtIndex(static_cast<uint64_t>(index)) : nullptr;
        const_cast<SyncTreeModel*>(this)->watch(node);
    }
    return node->item;
}

SyncTreeModel::Node* SyncTreeModel::nodeFor(const QModelIndex& index) const
{
    return index.isValid() ? static_cast<Node*>(index.internalPointer()) : nullptr;
}

QModelIndex SyncTreeModel::indexFor(Node* node, int column) const
{
    // A null node becomes the invalid index, which is how Qt names the top level; parent() relies
    // on this for the root.
    return node ? createIndex(node->row, column, node) : QModelIndex();
}

SyncItem* SyncTreeModel::itemForIndex(const QModelIndex& index) const
{
    Node* node = nodeFor(index);
    return node ? adapterOf(node) : nullptr;
}

QModelIndex SyncTreeModel::index(int row, int column, const QModelIndex& parent) const
{
    if (row < 0 || column < 0 || column >= kColumns)
        return QModelIndex();
    if (!parent.isValid())
        return row == 0 && m_root ? createIndex(0, column, m_root.get()) : QModelIndex();
    Node* node = nodeFor(parent);
    if (!node || static_cast<size_t>(row) >= node->children.size())
        return QModelIndex();
    return createIndex(row, column, node->children[static_cast<size_t>(row)].get());
}

QModelIndex SyncTreeModel::parent(const QModelIndex& child) const
{
    Node* node = nodeFor(child);
    return node ? indexFor(node->parent) : QModelIndex();
}

int SyncTreeModel::rowCount(const QModelIndex& parent) const
{
    // By Qt's convention children belong to column 0, so the other cells of a row report none.
    if (parent.isValid() && parent.column() != 0)
        return 0;
    if (!parent.isValid())
        return m_root ? 1 : 0;
    Node* node = nodeFor(parent);
    return node ? static_cast<int>(node->children.size()) : 0;
}

int SyncTreeModel::columnCount(const QModelIndex&) const
{
    return kColumns;
}

bool SyncTreeModel::hasChildren(const QModelIndex& parent) const
{
    if (!parent.isValid())
        return m_root != nullptr;
    if (parent.column() != 0)
        return false;
    Node* node = nodeFor(parent);
    // Every folder can be expanded, empty or not; a file cannot.
    return node && node->folder;
}

bool SyncTreeModel::canFetchMore(const QModelIndex& parent) const
{
    Node* node = nodeFor(parent);
    return node && node->folder && !node->fetched && adapterOf(node);
}

void SyncTreeModel::fetchMore(const QModelIndex& parent)
{
    Node* node = nodeFor(parent);
    if (!node || !node->folder || node->fetched || !adapterOf(node))
        return;
    // Inserting rows while another change is being announced would nest the begin and end calls,
    // so the fetch waits for the event loop. The persistent index follows the row through that
    // change and turns invalid if the row goes.
    if (m_announcing) {
        const QPersistentModelIndex later(parent);
        QMetaObject::invokeMethod(
            this, [this, later] { if (later.isValid()) fetchMore(later); }, Qt::QueuedConnection);
        return;
    }
    // Set even when the folder turns out empty, so a child added later is handled by onChildAdded
    // instead of being left for a first fetch.
    node->fetched = true;
    const uint64_t count = node->item->numberOfChildren();
    if (count == 0)
        return;
    Announcing announcing(m_announcing);
    beginInsertRows(parent, 0, static_cast<int>(count - 1));
    node->children.reserve(count);
    for (uint64_t i = 0; i < count; ++i) {
        std::unique_ptr<Node> child(new Node);
        // The folder flag comes from the engine's item, which leaves the child's adapter unmade
        // until the row is used. A missing engine item counts as a file.
        const boost::shared_ptr<Sync::SyncItem> engineItem = node->item->mirroredChild(i);
        child->parent = node;
        child->row = static_cast<int>(i);
        child->folder = engineItem && engineItem->IsFolder();
        node->children.push_back(std::move(child));
    }
    endInsertRows();
}

void SyncTreeModel::onChildAdded(Node* node, qulonglong index)
{
    if (!node->fetched || !node->item)
        return;  // read whole when first expanded
    // An index past the known rows is held to the end: with 5 rows, an index of 9 appends at 5.
    const size_t at = std::min<size_t>(index, node->children.size());
    Announcing announcing(m_announcing);
    // Set before beginInsertRows, because views may ask for data during that call while the mirror
    // already holds the new child.
    node->shiftFrom = static_cast<int>(at);
    node->shiftBy = 1;
    beginInsertRows(indexFor(node), static_cast<int>(at), static_cast<int>(at));
    std::unique_ptr<Node> child(new Node);
    const boost::shared_ptr<Sync::SyncItem> engineItem = node->item->mirroredChild(at);
    child->parent = node;
    child->folder = engineItem && engineItem->IsFolder();
    node->children.insert(node->children.begin() + static_cast<std::ptrdiff_t>(at), std::move(child));
    // Rows from the new one on take their new numbers, and the shift is dropped, before
    // endInsertRows lets the views read again.
    for (size_t i = at; i < node->children.size(); ++i)
        node->children[i]->row = static_cast<int>(i);
    node->shiftFrom = INT_MAX;
    node->shiftBy = 0;
    endInsertRows();
}

void SyncTreeModel::onChildRemoved(Node* node, qulonglong index)
{
    if (!node->fetched || index >= node->children.size())
        return;
    const int at = static_cast<int>(index);
    Announcing announcing(m_announcing);
    // The mirror has already lost the child: on removal of row 2, shiftFrom is 3 and shiftBy is
    // -1, so old row 3 is read at mirror index 2.
    node->shiftFrom = at + 1;
    node->shiftBy = -1;
    beginRemoveRows(indexFor(node), at, at);
    // Destroys the node with its subtree and connections; this has to wait until beginRemoveRows
    // has told the views.
    node->children.erase(node->children.begin() + at);
    for (size_t i = static_cast<size_t>(at); i < node->children.size(); ++i)
        node->children[i]->row = static_cast<int>(i);
    node->shiftFrom = INT_MAX;
    node->shiftBy = 0;
    endRemoveRows();
}

void SyncTreeModel::onChanged(Node* node)
{
    // The item, not its children.
    node->icon = QIcon();
    Announcing announcing(m_announcing);
    emit dataChanged(indexFor(node, 0), indexFor(node, kColumns - 1));
}

QVariant SyncTreeModel::data(const QModelIndex& index, int role) const
{
    Node* node = nodeFor(index);
    SyncItem* item = node ? adapterOf(node) : nullptr;
    if (!item)
        return QVariant();
    if (role == kPathRole)
        return item->absolutePath();
    switch (index.column()) {
    case kNameColumn:
        switch (role) {
        case Qt::DisplayRole:
        case Qt::ToolTipRole:
            return node == m_root.get() ? QString::fromLatin1(kRootName) : item->displayName();
        case Qt::DecorationRole:
            // The file icons belong to Qt Widgets, so without a QApplication the icon stays null.
            // Once made it is kept in the node for later paints.
            if (node->icon.isNull() && qobject_cast<QApplication*>(QCoreApplication::instance())) {
                static QFileIconProvider provider;
                if (node->folder) {
                    node->icon = provider.icon(QFileIconProvider::Folder);
                } else {
                    const QFileInfo info(item->absolutePath());
                    node->icon = info.exists() ? provider.icon(info) : provider.icon(QFileIconProvider::File);
                }
            }
            return node->icon;
        case kStateRole:
            return item->state();
        case kBadgeRole:
            return badgeForState(item->state());
        }
        break;
    case kDateColumn:
        if (role == Qt::DisplayRole) {
            const qint64 seconds = item->modificationTime();
            if (seconds < 0)
                return QString();
            const QDateTime when = QDateTime::fromSecsSinceEpoch(seconds);
            const QLocale locale;
            // The medium date style ("Dec 27, 2026") and the short time style.
            return locale.toString(when.date(), QStringLiteral("MMM d, yyyy")) + QLatin1Char(' ') +
                   locale.toString(when.time(), QLocale::ShortFormat);
        }
        break;
    case kSizeColumn:
        if (role == Qt::DisplayRole)
            return sizeText(node->folder, node->folder ? 0 : item->size(), m_formatter);
        if (role == Qt::TextAlignmentRole)
            return QVariant(Qt::AlignRight | Qt::AlignVCenter);
        break;
    }
    return QVariant();
}

QVariant SyncTreeModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return QVariant();
    switch (section) {
    case kNameColumn:
        return tr("Name");
    case kDateColumn:
        return tr("Date Modified");
    case kSizeColumn:
        return tr("Size");
    }
    return QVariant();
}

// --- The name cell ---

QRect ImageAndTextDelegate::imageRect(const QRect& frame)
{
    // For a frame at 0,0 that is 20 high, half of the spare 4 is 2, and less 1 the top is 1. A
    // half rounds up: at height 21, 2.5 becomes 3 and the top is 2.
    const int top = frame.top() - 1 + static_cast<int>(std::ceil((frame.height() - 16) * 0.5));
    return QRect(frame.left() + 3, top, 16, 16);
}

QRect ImageAndTextDelegate::titleRect(const QRect& frame)
{
    return QRect(frame.left() + 19 + 2, frame.top() + 2, frame.width() - 19, frame.height() - 4);
}

void ImageAndTextDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    QStyleOptionViewItem opt(option);
    initStyleOption(&opt, index);
    const QWidget* widget = opt.widget;
    QStyle* style = widget ? widget->style() : QApplication::style();
    // initStyleOption has filled the icon and text from data(). Both are kept aside and then taken
    // out of the option, so the style draws the background alone and the content is painted below
    // at its own place.
    const QIcon icon = opt.icon;
    const QString text = opt.text;
    // The row's background (selection, hover) as the style draws it.
    opt.text.clear();
    opt.icon = QIcon();
    opt.features &= ~QStyleOptionViewItem::HasDecoration;
    style->drawControl(QStyle::CE_ItemViewItem, &opt, painter, widget);

    const QRect frame = option.rect;
    QRect textRect;
    if (icon.isNull()) {
        const int textHeight = opt.fontMetrics.height();
        const int offset = static_cast<int>(std::floor((frame.height() - textHeight) * 0.5));
        textRect = frame.adjusted(0, offset, 0, -offset);
    } else {
        const QRect square = imageRect(frame);
        icon.paint(painter, square);
        const QVariant badge = index.data(SyncTreeModel::kBadgeRole);
        if (badge.canConvert<QPixmap>())
            painter->drawPixmap(square, badge.value<QPixmap>());
        textRect = titleRect(frame);
    }
    painter->save();
    painter->setFont(opt.font);
    painter->setPen(opt.palette.color(opt.state & QStyle::State_Selected ? QPalette::HighlightedText : QPalette::Text));
    // Cut in the middle, so the start of the name and its extension stay readable.
    const QString elided = opt.fontMetrics.elidedText(text, Qt::ElideMiddle, textRect.width());
    painter->drawText(textRect, Qt::AlignLeft | (icon.isNull() ? Qt::AlignTop : Qt::AlignVCenter), elided);
    painter->restore();
}

// --- The outline ---

ContextMenuOutlineView::ContextMenuOutlineView(QWidget* parent) : QTreeView(parent), m_menu(new QMenu(this))
{
    QAction* show = m_menu->addAction(tr("Show in File Manager"));
    connect(show, &QAction::triggered, this, &ContextMenuOutlineView::showInFinder);
    // Lets the view measure one row instead of all, which matters for folders with thousands of
    // files.
    setUniformRowHeights(true);
    setIconSize(QSize(16, 16));
}

// Remembers the clicked item as a side effect, for showInFinder to use when the action fires; a
// click on empty space clears it and gives no menu.
QMenu* ContextMenuOutlineView::menuForPoint(const QPoint& point)
{
    auto* model = qobject_cast<SyncTreeModel*>(this->model());
    const QModelIndex index = indexAt(point);
    SyncItem* item = model && index.isValid() ? model->itemForIndex(index) : nullptr;
    m_clickedOnItem = item;
    return item ? m_menu : nullptr;
}

void ContextMenuOutlineView::contextMenuEvent(QContextMenuEvent* event)
{
    if (QMenu* menu = menuForPoint(event->pos()))
        menu->popup(event->globalPos());
    // Accepted even with no menu, so the event does not travel on to the parent widget.
    event->accept();
}

void ContextMenuOutlineView::showInFinder()
{
    if (m_clickedOnItem)
        revealInFileManager(m_clickedOnItem->absolutePath());
    m_clickedOnItem = nullptr;
}

// --- The window ---

QString SyncTreeController::windowTitleText()
{
    return tr("Sync Status");
}

SyncTreeController::SyncTreeController(DaemonWrapper* daemon, QWidget* parent)
    : QDialog(parent), m_daemon(daemon), m_model(new SyncTreeModel(this)), m_outlineView(new ContextMenuOutlineView(this))
{
    setWindowTitle(windowTitleText());
    m_outlineView->setModel(m_model);
    // The view does not take ownership of a delegate, so the dialog is its parent.
    m_outlineView->setItemDelegateForColumn(SyncTreeModel::kNameColumn, new ImageAndTextDelegate(this));
    m_outlineView->header()->resizeSection(SyncTreeModel::kNameColumn, 300);
    m_outlineView->header()->resizeSection(SyncTreeModel::kDateColumn, 160);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_outlineView);
    resize(600, 400);
    if (daemon)
        // Direct: the wrapper announces a new root right after dropping the
        // old adapters, so the rows never outlive them.
        connect(daemon, &DaemonWrapper::rootItemChanged, this, &SyncTreeController::onRootItemChanged);
    // Takes up the root that already exists; later ones arrive through the signal. Without a
    // daemon the outline stays empty.
    onRootItemChanged();
}

void SyncTreeController::onRootItemChanged()
{
    m_model->setRootItem(m_daemon ? m_daemon->rootItem() : nullptr);
    // The reset has finished by now, so a fetch that expanding the root brings about runs at once
    // and is not queued.
    if (m_model->rowCount() > 0)
        m_outlineView->expand(m_model->index(0, 0));
}

}  // namespace Ui
