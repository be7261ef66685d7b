/*
 * Wraps engine objects in QObjects that the interface can read on the main thread. A folder's
 * adapter copies the child list once, under the tree's lock; from then on the engine's signals
 * only queue closures that edit the copy and emit the matching Qt signal. Child adapters are made
 * on demand and kept in a second list that runs in step with the copy as far as it reaches. The
 * queue adapter keeps no copy: it passes change signals on and reads each counter when asked.
 */
#include "ui/adapters.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>

#include <boost/thread/recursive_mutex.hpp>

#include "daemon/file_queue/file_queue.h"
#include "daemon/tree/sync_tree.h"
#include "platform/settings.h"
#include "platform/system.h"
#include "ui/main_queue.h"

namespace Ui {

SyncItem::SyncItem(const boost::shared_ptr<Sync::SyncItem>& item, QObject* parent)
    : QObject(parent), m_item(item), m_folder(item && item->IsFolder())
{
    MainQueue::instance();  // made here, on the main thread, before any slot posts
    // Without an item nothing is connected and m_folder is false, so the child methods answer as
    // they do for a file.
    if (!m_item)
        return;
    QPointer<SyncItem> self(this);
    // Connect and fill the mirror in one hold of the tree's lock: every
    // change after it reaches the slots below, none before it is missed.
    boost::recursive_mutex::scoped_lock lock(*m_item->lock());
    m_changedConnection = m_item->Changed.connect([self](Sync::SyncItem&) {
        postToMain([self] {
            if (self)
                self->applyChanged();
        });
    });
    if (m_folder) {
        // The tree signals with its lock held, so the child at the index is
        // the one just added, and the payload is queued in the tree's order.
        m_addedConnection = m_item->ChildAdded.connect([self](Sync::SyncItem& folder, unsigned long index) {
            boost::shared_ptr<Sync::SyncItem> child = folder.GetChildAtIndex(static_cast<uint32_t>(index));
            postToMain([self, index, child] {
                if (self)
                    self->applyAdded(index, child);
            });
        });
        m_removedConnection = m_item->ChildRemoved.connect([self](Sync::SyncItem&, unsigned long index) {
            postToMain([self, index] {
                if (self)
                    self->applyRemoved(index);
            });
        });
        const uint64_t count = m_item->GetNumberOfChildren();
        m_mirror.reserve(count);
        for (uint64_t i = 0; i < count; ++i)
            m_mirror.push_back(m_item->GetChildAtIndex(static_cast<uint32_t>(i)));
    }
}

SyncItem::~SyncItem()
{
    // The scoped connections are cut here; a slot that runs meanwhile only
    // queues a closure, which finds the QPointer empty.
    m_changedConnection.disconnect();
    m_addedConnection.disconnect();
    m_removedConnection.disconnect();
}

uint64_t SyncItem::numberOfChildren() const
{
    if (!m_folder)
        return UINT64_MAX;
    return m_mirror.size();
}

// The adapter returned belongs to m_children; the pointer dies when the child is removed or this
// adapter goes. The list grows only as far as it is asked: with 5 children, asking for index 2
// first makes 3 slots and fills the last.
SyncItem* SyncItem::childAtIndex(uint64_t index)
{
    if (!m_folder || index >= m_mirror.size())
        return nullptr;
    if (index >= m_children.size())
        m_children.resize(index + 1);
    if (!m_children[index] && m_mirror[index])
        m_children[index].reset(new SyncItem(m_mirror[index]));
    return m_children[index].get();
}

boost::shared_ptr<Sync::SyncItem> SyncItem::mirroredChild(uint64_t index) const
{
    if (index >= m_mirror.size())
        return boost::shared_ptr<Sync::SyncItem>();
    return m_mirror[index];
}

// A slot is inserted in m_children only when the new child lands inside it. With 3 slots made, a
// child added at 1 moves slots 1 and 2 up, level with the mirror; one added at 4 lies beyond them
// and needs no slot.
void SyncItem::applyAdded(uint64_t index, const boost::shared_ptr<Sync::SyncItem>& child)
{
    if (index > m_mirror.size())
        index = m_mirror.size();
    m_mirror.insert(m_mirror.begin() + static_cast<std::ptrdiff_t>(index), child);
    if (index < m_children.size())
        m_children.insert(m_children.begin() + static_cast<std::ptrdiff_t>(index), std::unique_ptr<SyncItem>());
    emit childAdded(index);
}

// Erasing the slot destroys the child's adapter before childRemoved is emitted, so a receiver must
// go by the index and not use a pointer it kept.
void SyncItem::applyRemoved(uint64_t index)
{
    if (index < m_mirror.size())
        m_mirror.erase(m_mirror.begin() + static_cast<std::ptrdiff_t>(index));
    if (index < m_children.size())
        m_children.erase(m_children.begin() + static_cast<std::ptrdiff_t>(index));
    emit childRemoved(index);
}

void SyncItem::applyChanged()
{
    emit changed();
    m_image.clear();
}

QString SyncItem::name() const
{
    return m_item ? QString::fromStdString(m_item->GetName().str()) : QString();
}

QString SyncItem::path() const
{
    return m_item ? QString::fromStdString(m_item->makePath().str()) : QString();
}

// The root's empty path() gives the folder setting as it is. Otherwise the two are joined, so
// /data/sync and a/b.txt give /data/sync/a/b.txt.
QString SyncItem::absolutePath() const
{
    const QString folder = Platform::Settings::standard().stringValue(QStringLiteral("folder"));
    const QString relative = path();
    if (relative.isEmpty())
        return folder;
    return QDir::cleanPath(folder + QLatin1Char('/') + relative);
}

QString SyncItem::displayName() const
{
    const QString absolute = absolutePath();
    return absolute.isEmpty() ? name() : QFileInfo(absolute).fileName();
}

int SyncItem::state() const
{
    return m_item ? static_cast<int>(m_item->GetState()) : 0;
}

bool SyncItem::isFolder() const
{
    return m_folder;
}

// Asks the disk and not the engine's record, through the current folder setting; a missing file
// gives -1.
qint64 SyncItem::modificationTime() const
{
    QFileInfo info(absolutePath());
    return info.exists() ? info.lastModified().toSecsSinceEpoch() : -1;
}

uint64_t SyncItem::size() const
{
    QFileInfo info(absolutePath());
    return info.exists() ? static_cast<uint64_t>(info.size()) : 0;
}

FileQueue::FileQueue(const boost::shared_ptr<Sync::FileQueue>& queue, std::function<void()> changed, QObject* parent)
    : QObject(parent), m_queue(queue)
{
    MainQueue::instance();
    Platform::systemLog("%s: Initialized with fileQueue %p.", "-[FileQueue initWithAdaptedFileQueue:]",
                        static_cast<void*>(queue.get()));
    // Without a queue or a callback nothing is connected. The getters still work and give 0, or no
    // time, for a missing queue.
    if (!m_queue || !changed)
        return;
    m_bytesLeftConnection = m_queue->bytesLeft.changed.connect(changed);
    m_transferCountConnection = m_queue->transferCount.changed.connect(changed);
    m_etaConnection = m_queue->eta.changed.connect(changed);
}

FileQueue::~FileQueue() = default;

uint64_t FileQueue::bytesLeft() const
{
    return m_queue ? m_queue->bytesLeft.value() : 0;
}

uint64_t FileQueue::transferCount() const
{
    return m_queue ? m_queue->transferCount.value() : 0;
}

boost::optional<unsigned> FileQueue::eta() const
{
    return m_queue ? m_queue->eta.value() : boost::optional<unsigned>();
}

}  // namespace Ui
