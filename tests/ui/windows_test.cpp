// The transfer-errors and sync-status windows on a real display: rows of
// the errors list replaced in place and never selected, the link cell's
// hover and the reveal through a FileManager1 stub on the session bus (and
// the parent folder for a gone file); the sync tree's model checked by
// QAbstractItemModelTester while the engine's tree changes from another
// thread, equal to the tree at quiescence, with its badges, sizes and the
// context menu. Screenshots are saved and checked by texts and pixels.
#include <QAbstractItemModelTester>
#include <QApplication>
#include <QDBusConnection>
#include <QDesktopServices>
#include <QFile>
#include <QHeaderView>
#include <QImage>
#include <QMenu>
#include <QMouseEvent>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include <atomic>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <boost/make_shared.hpp>

#include "daemon/file_queue/file_queue.h"
#include "daemon/tree/sync_tree.h"
#include "platform/settings.h"
#include "tests/ui/ui_test_util.h"
#include "ui/adapters.h"
#include "ui/app_controller.h"
#include "ui/daemon_wrapper.h"
#include "ui/main_queue.h"
#include "ui/small_views.h"
#include "ui/sync_tree.h"
#include "ui/transfer_errors.h"

// Stands in for the desktop's file manager on the session bus.
class FileManagerStub : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")
public:
    // Grows across calls, and the tests compare the whole joined list, so a second reveal where
    // one is expected fails the comparison.
    QStringList shown;
public slots:
    // Exported over D-Bus by ExportAllSlots, so the signature is part of the contract: a string
    // list of URIs, then a string, which is ignored here.
    void ShowItems(const QStringList& uris, const QString&) { shown << uris; }
};

// Records the folders that QDesktopServices was asked to open.
class OpenedUrls : public QObject {
    Q_OBJECT
public:
    // Holds plain local paths, not URLs, so that a test can compare them directly with the
    // fixture's folder.
    QStringList opened;
public slots:
    // Called by its name, the "open" given to setUrlHandler, so it has to stay a slot that takes a
    // QUrl.
    void open(const QUrl& url) { opened << url.toLocalFile(); }
};

namespace {

// The model tester's findings (it reports them as warnings of its category).
QStringList g_modelFailures;
// Set while a ModelTesterWatch is alive; recordModelFailures passes messages on to it and the
// watch's destructor puts it back.
QtMessageHandler g_previousHandler = nullptr;
// Copies the tester's messages into the list and still forwards every message, so the usual log
// output is not lost while the watch is active.
void recordModelFailures(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (context.category && QByteArray(context.category) == "qt.modeltest")
        g_modelFailures << message;
    if (g_previousHandler)
        g_previousHandler(type, context, message);
}

// Declare it before the QAbstractItemModelTester: locals are destroyed in reverse order, so the
// tester goes first and the watch still hears its last messages before it judges them.
struct ModelTesterWatch {
    ModelTesterWatch()
    {
        // The list is global, so findings left by an earlier test would otherwise fail this one
        // too.
        g_modelFailures.clear();
        g_previousHandler = qInstallMessageHandler(recordModelFailures);
    }
    ~ModelTesterWatch()
    {
        qInstallMessageHandler(g_previousHandler);
        // EXPECT and not ASSERT, because a fatal assertion returns from the function, which a
        // destructor does not allow.
        EXPECT_TRUE(g_modelFailures.isEmpty()) << g_modelFailures.join(QStringLiteral("\n")).toStdString();
    }
};

// An empty list gives "" and two entries give "a, b", so comparing the result with one path checks
// both the path and that there was exactly one.
std::string join(const QStringList& list)
{
    return list.join(QStringLiteral(", ")).toStdString();
}

// Must be built before the window under test, since it sets the folder setting and redirects file
// URLs. The destructor's body runs before the members are destroyed, so the handler and the bus
// object are withdrawn while urls and stub still exist.
struct Fixture {
    QTemporaryDir dir;
    QString folder;
    OpenedUrls urls;
    FileManagerStub stub;
    // True when the bus is connected, the object is exported and the name is granted. It stays
    // false, for instance, when another process owns the name, and then no ShowItems call can be
    // expected here.
    bool stubRegistered = false;

    Fixture()
    {
        folder = dir.path() + QStringLiteral("/Lumora");
        QDir().mkpath(folder + QStringLiteral("/Docs"));
        Platform::Settings::standard().setValue(QStringLiteral("folder"), folder);
        // From here on, opening a file: URL through QDesktopServices calls urls.open instead of
        // starting a program on the desktop.
        QDesktopServices::setUrlHandler(QStringLiteral("file"), &urls, "open");
        QDBusConnection bus = QDBusConnection::sessionBus();
        // The object is exported before the name is requested, so a caller that finds the name
        // also finds the object behind it.
        if (bus.isConnected() && bus.registerObject(QStringLiteral("/org/freedesktop/FileManager1"), &stub,
                                                    QDBusConnection::ExportAllSlots))
            stubRegistered = bus.registerService(QStringLiteral("org.freedesktop.FileManager1"));
    }
    ~Fixture()
    {
        QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
        QDBusConnection bus = QDBusConnection::sessionBus();
        if (stubRegistered)
            bus.unregisterService(QStringLiteral("org.freedesktop.FileManager1"));
        // Done even when the name was refused, because the object may have been exported before
        // that.
        bus.unregisterObject(QStringLiteral("/org/freedesktop/FileManager1"));
    }
    // Creates a five-byte file and returns its full path. The parent directory must exist already:
    // the constructor makes Docs, and opening a file does not create directories. The data is
    // flushed when f is destroyed on return.
    QString touch(const QString& relative)
    {
        QFile f(folder + QLatin1Char('/') + relative);
        f.open(QIODevice::WriteOnly);
        f.write("12345");
        return f.fileName();
    }
};

// Delivers the event synchronously, so its effects can be checked on the next line. The position
// is in viewport coordinates, the same ones that visualRect returns. The last argument is the set
// of buttons held down: a press passes the left button, a release leaves it empty because the
// button is already up.
void sendMouse(QWidget* viewport, QEvent::Type type, const QPoint& at, Qt::MouseButtons buttons = Qt::NoButton)
{
    // A move event carries no causing button; presses and releases are those of the left button.
    const Qt::MouseButton button = type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton;
    QMouseEvent event(type, QPointF(at), viewport->mapToGlobal(QPointF(at)), button, buttons, Qt::NoModifier);
    QApplication::sendEvent(viewport, &event);
}

void save(QWidget* w, const QString& name)
{
    const QString file = UiTest::screenshotDir() + QLatin1Char('/') + name;
    EXPECT_TRUE(w->grab().save(file)) << file.toStdString();
}

TEST(TransferErrorsWindow, RowsReplacedInPlaceNeverSelectedAndRevealed)
{
    Fixture fx;
    const QString a = fx.touch(QStringLiteral("Docs/a.txt"));
    const QString b = fx.touch(QStringLiteral("Docs/b.txt"));
    // 0 is the answer for a path that is not listed, even on an empty list.
    EXPECT_EQ(Ui::TransferErrors().findErrorForPath(QStringLiteral("x")), 0u);

    // Declared before the window that is built on it, so it outlives the window and its model.
    Ui::TransferErrors errors;
    Ui::TransferFailedController window(errors);
    ModelTesterWatch watch;
    // In Warning mode a broken model rule is logged instead of aborting the process, which is what
    // lets the watch collect it.
    QAbstractItemModelTester tester(window.model(), QAbstractItemModelTester::FailureReportingMode::Warning);
    errors.addError(QStringLiteral("A network error occurred."), QStringLiteral("Docs/a.txt"));
    errors.addError(QStringLiteral("Unable to read local file."), QStringLiteral("Docs/b.txt"));
    // The second error for Docs/a.txt replaces the first one. Three adds therefore give two rows,
    // and a.txt stays in row 0 with the newer text.
    errors.addError(QStringLiteral("File would exceed your account quota."), QStringLiteral("Docs/a.txt"));
    Ui::TransferErrorsModel* model = window.model();
    ASSERT_EQ(model->rowCount(), 2);
    EXPECT_EQ(model->index(0, Ui::TransferErrorsModel::kFilenameColumn).data().toString().toStdString(), "a.txt");
    EXPECT_EQ(model->index(0, Ui::TransferErrorsModel::kErrorColumn).data().toString().toStdString(),
              "File would exceed your account quota.");
    // The error was added with the relative path Docs/a.txt; the role gives the absolute one,
    // placed under the folder from the settings.
    EXPECT_EQ(model->index(0, 0).data(Ui::TransferErrorsModel::kPathRole).toString(), a);
    EXPECT_FALSE(model->index(0, Ui::TransferErrorsModel::kIconColumn).data(Qt::DecorationRole).value<QIcon>().isNull());
    EXPECT_FALSE(model->flags(model->index(0, 1)) & Qt::ItemIsSelectable);

    // A path that is not listed: no change at all.
    QSignalSpy removed(model, &QAbstractItemModel::rowsRemoved);
    QSignalSpy reset(model, &QAbstractItemModel::modelReset);
    QSignalSpy changed(model, &QAbstractItemModel::dataChanged);
    errors.removeErrorForPath(QStringLiteral("Docs/none.txt"));
    EXPECT_EQ(removed.count() + reset.count() + changed.count(), 0);

    window.show();
    // The cell rectangles below are taken after the window is exposed, when the table has been
    // laid out.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    Ui::TrackableTableView* table = window.tableView();
    QWidget* viewport = table->viewport();
    // Row 1 is Docs/b.txt, whose file stays on disk; row 0 is kept for the case of the gone file.
    const QRect linkCell = table->visualRect(model->index(1, Ui::TransferErrorsModel::kFilenameColumn));
    const QRect errorCell = table->visualRect(model->index(1, Ui::TransferErrorsModel::kErrorColumn));
    QSignalSpy clicks(table, &Ui::TrackableTableView::linkClicked);

    // A click outside a link cell does nothing and selects nothing.
    sendMouse(viewport, QEvent::MouseButtonPress, errorCell.center(), Qt::LeftButton);
    sendMouse(viewport, QEvent::MouseButtonRelease, errorCell.center());
    EXPECT_EQ(clicks.count(), 0);
    EXPECT_FALSE(table->selectionModel()->hasSelection());
    // -1 stands for no row, here and for mouseRow below.
    EXPECT_EQ(table->clickedRow(), -1);

    // Over the link: the pointing hand; away from it the base value again.
    sendMouse(viewport, QEvent::MouseMove, linkCell.center());
    EXPECT_EQ(table->mouseRow(), 1);
    EXPECT_EQ(viewport->cursor().shape(), Qt::PointingHandCursor);
    save(&window, QStringLiteral("transfer-errors-hover.png"));
    sendMouse(viewport, QEvent::MouseMove, errorCell.center());
    EXPECT_EQ(table->mouseRow(), -1);
    EXPECT_EQ(table->clickedRow(), -1);
    EXPECT_NE(viewport->cursor().shape(), Qt::PointingHandCursor);

    // The link reveals the file through the file manager.
    sendMouse(viewport, QEvent::MouseMove, linkCell.center());
    sendMouse(viewport, QEvent::MouseButtonPress, linkCell.center(), Qt::LeftButton);
    sendMouse(viewport, QEvent::MouseButtonRelease, linkCell.center());
    EXPECT_EQ(clicks.count(), 1);
    EXPECT_FALSE(table->selectionModel()->hasSelection());
    if (fx.stubRegistered) {
        // The call travels through the session bus and does not arrive within the click, so the
        // test has to wait for it.
        UiTest::waitUntil([&] { return !fx.stub.shown.isEmpty(); }, 20, [&] { return "no ShowItems call"; });
        EXPECT_EQ(join(fx.stub.shown), QUrl::fromLocalFile(b).toString().toStdString());
    } else {
        ADD_FAILURE() << "no session bus for the file-manager stub";
    }
    // A gone file: its folder is opened.
    QFile::remove(a);
    // The file is gone but its row is still listed, so the row can be clicked as before.
    const QRect firstLink = table->visualRect(model->index(0, Ui::TransferErrorsModel::kFilenameColumn));
    sendMouse(viewport, QEvent::MouseMove, firstLink.center());
    sendMouse(viewport, QEvent::MouseButtonPress, firstLink.center(), Qt::LeftButton);
    sendMouse(viewport, QEvent::MouseButtonRelease, firstLink.center());
    // No wait is needed here: the URL handler runs inside this process during the release event.
    // The stub is not involved, so this part does not depend on the bus.
    EXPECT_EQ(join(fx.urls.opened), (fx.folder + QStringLiteral("/Docs")).toStdString());

    // The tips link and the window's texts.
    EXPECT_EQ(window.linkField()->link().toString(), Ui::TransferFailedController::tipsAddress());
    EXPECT_TRUE(window.linkField()->text().contains(QStringLiteral("View tips on fixing sync errors")));
    save(&window, QStringLiteral("transfer-errors.png"));

    // Success removes the row; a start of syncing empties the list.
    errors.removeErrorForPath(QStringLiteral("Docs/a.txt"));
    ASSERT_EQ(model->rowCount(), 1);
    // Docs/b.txt moves up from row 1 to row 0 once the row above it is removed.
    EXPECT_EQ(model->index(0, 1).data().toString().toStdString(), "b.txt");
    errors.removeAllErrors();
    EXPECT_EQ(model->rowCount(), 0);
    // Assigning a fresh list (as the controller's tests do) keeps the model attached.
    errors.addError(QStringLiteral("x"), QStringLiteral("c"));
    errors = Ui::TransferErrors();
    EXPECT_EQ(model->rowCount(), 0);
    // An empty model alone would not prove that it still follows the list after the assignment;
    // the row that appears for this add does.
    errors.addError(QStringLiteral("x"), QStringLiteral("c"));
    EXPECT_EQ(model->rowCount(), 1);
}

// --- The sync tree ---

void drainMainQueue()
{
    // Changes made on the engine's thread reach the model as calls queued for the main thread, so
    // the model can be compared with the tree once none are pending.
    UiTest::waitUntil([] { return Ui::MainQueue::instance().pending() == 0; }, 60,
                      [] { return std::to_string(Ui::MainQueue::instance().pending()) + " hops pending"; });
    // One more pass for events that the last queued calls may have posted themselves.
    QCoreApplication::processEvents();
}

// Fetches every folder's rows, all the way down.
void fetchAll(Ui::SyncTreeModel* model, const QModelIndex& parent)
{
    // The model loads rows lazily, so fetching has to come before rowCount; otherwise a folder
    // that was never opened would look empty. An invalid parent starts at the top.
    if (model->canFetchMore(parent))
        model->fetchMore(parent);
    for (int i = 0; i < model->rowCount(parent); ++i)
        fetchAll(model, model->index(i, 0, parent));
}

// The first difference between the model's rows and the engine's tree.
std::string compare(Ui::SyncTreeModel* model, const QModelIndex& index, const Sync::SyncItem::ptr& item,
                    const std::string& path)
{
    // The recursion ends at files, which must not claim children in the model.
    if (!item->IsFolder())
        return model->hasChildren(index) ? path + ": a file with children" : "";
    // Counts the rows loaded so far, so run fetchAll first, and compare when no other thread is
    // changing the tree. A missing row is reported like "Lumora/d1: 99 rows, tree has 100".
    const int rows = model->rowCount(index);
    if (static_cast<uint64_t>(rows) != item->GetNumberOfChildren())
        return path + ": " + std::to_string(rows) + " rows, tree has " + std::to_string(item->GetNumberOfChildren());
    for (int i = 0; i < rows; ++i) {
        Sync::SyncItem::ptr child = item->GetChildAtIndex(static_cast<uint32_t>(i));
        const QModelIndex row = model->index(i, 0, index);
        Ui::SyncItem* adapter = model->itemForIndex(row);
        // Compares the item pointers and not the names, so a row that still points to a removed
        // item of the same name is found too. Order counts as well: row i must be child i.
        if (!adapter || adapter->adaptedItem() != child)
            return path + ": row " + std::to_string(i) + " is not " + child->GetName().str();
        std::string below = compare(model, row, child, path + "/" + child->GetName().str());
        if (!below.empty())
            return below;
    }
    return "";
}

// Built on first use, when the application object exists, and then shared: setUpDaemonWrapper runs
// once however many tests call this. What one test installs in the daemon wrapper is therefore
// still there for the next.
Ui::AppController& controller()
{
    static Ui::AppController* c = [] {
        Ui::AppController& ctl = Ui::AppController::theController();
        ctl.setUpDaemonWrapper();
        return &ctl;
    }();
    return *c;
}

TEST(SyncTree, ModelFollowsTheEngineTree)
{
    Fixture fx;
    Ui::AppController& c = controller();
    Ui::SyncTreeController window(c.daemon());
    Ui::SyncTreeModel* model = window.model();
    ModelTesterWatch watch;
    QAbstractItemModelTester tester(model, QAbstractItemModelTester::FailureReportingMode::Warning);
    // The controller is shared, so this relies on running before the other test that installs an
    // engine.
    EXPECT_EQ(model->rowCount(), 0);  // no engine yet

    Sync::NewSyncTree tree;
    for (int d = 0; d < 10; ++d)
        tree.addFolder(Sync::fs::Path("d" + std::to_string(d)));
    tree.addFolder(Sync::fs::Path("empty"));
    auto queue = boost::make_shared<Sync::FileQueue>(Sync::Connection::HttpConnectionPoolPtr());
    c.daemon()->installAdapters(queue, tree.getRoot());
    ASSERT_EQ(model->rowCount(), 1);
    const QModelIndex top = model->index(0, 0);
    EXPECT_EQ(top.data().toString().toStdString(), "Lumora");
    window.show();
    // Opened before the thread starts, so the rows arrive in, and vanish from, folders that the
    // view is showing.
    window.outlineView()->expandAll();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

    // 1,000 files arrive from an engine thread while expanded folders go.
    std::atomic<bool> done{false};
    std::thread engine([&tree, &done] {
        for (int i = 0; i < 1000; ++i) {
            // The last digit picks the folder: f123 goes to d3, and each of the ten folders gets
            // 100 files.
            tree.addFile(Sync::fs::Path("d" + std::to_string(i % 10) + "/f" + std::to_string(i)));
            // True for 50, 150 and so on to 950. All of these end in 0, so the ten subfolders all
            // land in d0.
            if (i % 100 == 50)
                tree.addFolder(Sync::fs::Path("d" + std::to_string(i % 10) + "/sub" + std::to_string(i)));
            // d0/sub50 was made at step 50, so the view has had time to show it before it is
            // removed here.
            if (i == 700)
                tree.remove(Sync::fs::Path("d0/sub50"));
        }
        tree.remove(Sync::fs::Path("d3"));  // an expanded folder with 100 files
        // Set after the last change to the tree, so the main loop does not stop early.
        done = true;
    });
    int expansions = 0;
    while (!done.load()) {
        // The main thread has to keep running its event loop, as the queued changes are applied to
        // the model there while the engine is still working.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        // Every twentieth pass opens the folders that have arrived since; on each pass it would
        // mostly repeat work on rows already open.
        if (++expansions % 20 == 0)
            window.outlineView()->expandAll();
    }
    // After the join no other thread touches the tree, so compare can read it. The order matters:
    // join, drain the queued changes, fetch the remaining rows, then compare.
    engine.join();
    drainMainQueue();
    fetchAll(model, QModelIndex());
    EXPECT_EQ(compare(model, top, tree.getRoot(), "Lumora"), "");
    // Eleven folders were added, d0 to d9 and "empty".
    EXPECT_EQ(model->rowCount(top), 10);  // d3 went

    // A file has no disclosure triangle, an empty folder has one; sizes.
    const QModelIndex empty = model->index(9, 0, top);
    ASSERT_EQ(empty.data().toString().toStdString(), "empty");
    // hasChildren is true for a folder even with no rows in it, so it cannot be used to tell
    // whether a folder is empty.
    EXPECT_TRUE(model->hasChildren(empty));
    EXPECT_EQ(model->index(9, Ui::SyncTreeModel::kSizeColumn, top).data().toString().toStdString(), "--");
    const QModelIndex d1 = model->index(1, 0, top);
    ASSERT_EQ(d1.data().toString().toStdString(), "d1");
    const QModelIndex file = model->index(0, 0, d1);
    EXPECT_FALSE(model->hasChildren(file));
    EXPECT_EQ(model->index(0, Ui::SyncTreeModel::kSizeColumn, d1).data().toString().toStdString(), "0 B");
    window.outlineView()->collapseAll();
    window.outlineView()->expand(top);
    window.outlineView()->expand(d1);
    QCoreApplication::processEvents();
    save(&window, QStringLiteral("sync-tree.png"));
}

TEST(SyncTree, BadgesByStateAndTheContextMenu)
{
    Fixture fx;
    Ui::AppController& c = controller();
    Sync::NewSyncTree tree;
    // 7 lies above the error state 4 and must be drawn with the same badge.
    const int states[] = {0, 1, 2, 3, 4, 7};
    // The names rise with the states, so row i shows states[i]; the loop below relies on that.
    for (int s : states)
        tree.addFile(Sync::fs::Path("s" + std::to_string(s) + ".txt"))->SetState(static_cast<SyncState>(s));
    // The one file that exists on disk. It is row 3, used for the reveal of a present file, while
    // s4.txt in row 4 serves as the gone one.
    fx.touch(QStringLiteral("s3.txt"));
    auto queue = boost::make_shared<Sync::FileQueue>(Sync::Connection::HttpConnectionPoolPtr());
    c.daemon()->installAdapters(queue, tree.getRoot());
    Ui::SyncTreeController window(c.daemon());
    Ui::SyncTreeModel* model = window.model();
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    window.outlineView()->expandAll();
    drainMainQueue();
    const QModelIndex top = model->index(0, 0);
    // Exactly the six files of this tree: nothing may remain from a tree that an earlier test
    // installed in the shared controller.
    ASSERT_EQ(model->rowCount(top), 6);
    // The viewport is grabbed and not the window, so that visualRect coordinates apply to the
    // image directly.
    const QImage shot = window.outlineView()->viewport()->grab().toImage();
    window.grab().save(UiTest::screenshotDir() + QStringLiteral("/sync-tree-badges.png"));
    for (int i = 0; i < 6; ++i) {
        const QModelIndex row = model->index(i, 0, top);
        EXPECT_EQ(row.data(Ui::SyncTreeModel::kStateRole).toInt(), states[i]);
        const QRect square = Ui::ImageAndTextDelegate::imageRect(window.outlineView()->visualRect(row));
        const QImage expected = Ui::SyncTreeModel::badgeForState(states[i]).toImage();
        const QColor want = expected.pixelColor(11, 11);
        const QPoint at = square.topLeft() + QPoint(11, 11);
        // The rectangles are in logical pixels and the image in device pixels. At a ratio of 2,
        // the point (24, 31) is read at (48, 62).
        const qreal dpr = shot.devicePixelRatio();
        const QColor got = shot.pixelColor(QPoint(int(at.x() * dpr), int(at.y() * dpr)));
        // The three channel differences are added up, which leaves room for small drawing
        // differences: 10 in each channel gives 30 and passes, 15 in each gives 45 and fails.
        EXPECT_LT(std::abs(got.red() - want.red()) + std::abs(got.green() - want.green()) +
                      std::abs(got.blue() - want.blue()),
                  40)
            << "state " << states[i] << " badge pixel " << got.name().toStdString() << ", want "
            << want.name().toStdString();
    }
    // States 0 and 2 share the syncing badge, 4 and above the error badge.
    EXPECT_EQ(Ui::SyncTreeModel::badgeForState(0).toImage(), Ui::SyncTreeModel::badgeForState(2).toImage());
    EXPECT_EQ(Ui::SyncTreeModel::badgeForState(4).toImage(), Ui::SyncTreeModel::badgeForState(9).toImage());
    EXPECT_NE(Ui::SyncTreeModel::badgeForState(3).toImage(), Ui::SyncTreeModel::badgeForState(4).toImage());

    // No menu below the last row; the reveal of a present file goes to the
    // file manager, of a gone one to its folder.
    Ui::ContextMenuOutlineView* view = window.outlineView();
    // Two pixels above the bottom edge, where six rows do not reach.
    EXPECT_EQ(view->menuForPoint(QPoint(5, view->viewport()->height() - 2)), nullptr);
    EXPECT_EQ(view->clickedOnItem(), nullptr);
    const QRect present = view->visualRect(model->index(3, 0, top));
    // menuForPoint also remembers the item under the point, and showInFinder acts on that item and
    // then clears it. Each reveal therefore needs its own menuForPoint call first.
    ASSERT_NE(view->menuForPoint(present.center()), nullptr);
    view->showInFinder();
    EXPECT_EQ(view->clickedOnItem(), nullptr);
    if (fx.stubRegistered) {
        UiTest::waitUntil([&] { return !fx.stub.shown.isEmpty(); }, 20, [&] { return "no ShowItems call"; });
        EXPECT_EQ(join(fx.stub.shown), QUrl::fromLocalFile(fx.folder + QStringLiteral("/s3.txt")).toString().toStdString());
    }
    // s4.txt was never created on disk, so the reveal falls back to its parent, which is the
    // synced folder itself.
    ASSERT_NE(view->menuForPoint(view->visualRect(model->index(4, 0, top)).center()), nullptr);
    view->showInFinder();
    EXPECT_EQ(join(fx.urls.opened), fx.folder.toStdString());
}

TEST(SyncTree, CellGeometry)
{
    const QRect frame(10, 20, 200, 18);
    // The image starts 3 pixels inside the cell, at 10 + 3 = 13, and ends at 29. The title starts
    // 2 pixels after that, at 31, and 2 pixels lower than the cell.
    EXPECT_EQ(Ui::ImageAndTextDelegate::imageRect(frame), QRect(13, 20, 16, 16));
    EXPECT_EQ(Ui::ImageAndTextDelegate::titleRect(frame), QRect(31, 22, 181, 14));
    // A fixed locale keeps the decimal point in "1.5 KB" independent of the machine's settings.
    Ui::FileSizeFormatter formatter(QLocale(QLocale::English));
    EXPECT_EQ(Ui::SyncTreeModel::sizeText(true, 0, formatter).toStdString(), "--");
    EXPECT_EQ(Ui::SyncTreeModel::sizeText(false, 1500, formatter).toStdString(), "1.5 KB");
}

}  // namespace

LMR_UI_TEST_MAIN(QApplication, nullptr)

#include "windows_test.moc"
