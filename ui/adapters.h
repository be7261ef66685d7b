#pragma once
// The interface's handles on the engine's item tree and file queue.
//
// A SyncItem adapter lives on the main thread. A folder's adapter keeps a
// mirror of the engine folder's children: filled under the tree's lock while
// the adapter connects to the item's signals, then kept in step by payloads
// that the slots take under the lock as the tree changes (the index, and for
// an addition the child now at it) and queue for the main thread in order.
// So an index that the main thread reads in the mirror always names the
// engine child that had it when the payload was taken, and the interface
// never meets an index that the tree has since moved on from.
//
// The adapter's signals are the interface's notices of a changed item, an
// added and a removed child (with the index). Slots hold a QPointer to the
// adapter, so a notice for an adapter that is gone is dropped; the adapter's
// connections are cut when it goes.
#include <QObject>
#include <QPointer>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/signals2/connection.hpp>

namespace Sync {
class SyncItem;
class FileQueue;
}  // namespace Sync

namespace Ui {

class SyncItem : public QObject {
    Q_OBJECT
public:
    /// Connects to the item's signals and fills the mirror (main thread).
    explicit SyncItem(const boost::shared_ptr<Sync::SyncItem>& item, QObject* parent = nullptr);
    ~SyncItem() override;

    /// The mirror's count for a folder; the largest unsigned value for a file.
    uint64_t numberOfChildren() const;
    /// The adapter of the child at `index`, made on first use; null for an
    /// index beyond the mirror.
    SyncItem* childAtIndex(uint64_t index);
    /// The engine child the mirror holds at `index` (null beyond it).
    boost::shared_ptr<Sync::SyncItem> mirroredChild(uint64_t index) const;
    /// The count of child adapters made so far (null entries included).
    size_t childArraySize() const { return m_children.size(); }

    QString name() const;
    /// The path below the sync folder ("" for the root).
    QString path() const;
    /// The sync folder (setting `folder`) joined with path().
    QString absolutePath() const;
    QString displayName() const;
    /// The item's sync state (a folder reports its most urgent child's).
    int state() const;
    bool isFolder() const;
    /// Time of last change and size of the file on disk; invalid and 0
    /// when it cannot be read.
    qint64 modificationTime() const;
    uint64_t size() const;

    /// A cached icon name; cleared on every change notice.
    QString image() const { return m_image; }
    void setImage(const QString& image) { m_image = image; }

    const boost::shared_ptr<Sync::SyncItem>& adaptedItem() const { return m_item; }

signals:
    void changed();
    void childAdded(qulonglong index);
    void childRemoved(qulonglong index);

private:
    void applyAdded(uint64_t index, const boost::shared_ptr<Sync::SyncItem>& child);
    void applyRemoved(uint64_t index);
    void applyChanged();

    boost::shared_ptr<Sync::SyncItem> m_item;
    bool m_folder;
    std::vector<boost::shared_ptr<Sync::SyncItem> > m_mirror;
    std::vector<std::unique_ptr<SyncItem> > m_children;
    boost::signals2::scoped_connection m_changedConnection;
    boost::signals2::scoped_connection m_addedConnection;
    boost::signals2::scoped_connection m_removedConnection;
    QString m_image;
};

/// The queue's counters for the status line, read from the engine's queue
/// (each under its own lock). A change of `bytesLeft`, `transferCount` or
/// `eta` calls `changed` on the engine's thread: the caller's hop, which must
/// only queue work (the wrapper's coalesced status hop).
class FileQueue : public QObject {
    Q_OBJECT
public:
    FileQueue(const boost::shared_ptr<Sync::FileQueue>& queue, std::function<void()> changed,
              QObject* parent = nullptr);
    ~FileQueue() override;

    uint64_t bytesLeft() const;
    uint64_t transferCount() const;
    /// Seconds; none while the queue knows no rate.
    boost::optional<unsigned> eta() const;

    const boost::shared_ptr<Sync::FileQueue>& adaptedQueue() const { return m_queue; }

private:
    boost::shared_ptr<Sync::FileQueue> m_queue;
    boost::signals2::scoped_connection m_bytesLeftConnection;
    boost::signals2::scoped_connection m_transferCountConnection;
    boost::signals2::scoped_connection m_etaConnection;
};

}  // namespace Ui
