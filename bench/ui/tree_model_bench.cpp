// The sync-status window's tree model over 100,000 engine items beside a
// QStandardItemModel fed the same rows in the same run, both shown in a
// QTreeView (offscreen unless a display is given):
//
// - Expand: expanding (and collapsing again) a folder of 10,000 children,
//   the view laid out and painted once ("frame"). The tree model reads the
//   folder's rows from its adapter on the first expansion; the standard
//   model holds them from the start, so its figure is the view's own cost.
// - Inserts: 1,000 files added to an expanded folder in one frame, as the
//   engine adds them (the adapters' queued notices applied, rows inserted
//   one by one), beside 1,000 QStandardItemModel::insertRow calls at the
//   same places; then one paint.
//
// Counters: ms_per_frame of each side and ratio (tree / standard; target
// at most 2).
//
//   build/bench/ui/bench_ui_tree_model [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QStandardItemModel>
#include <QTreeView>

#include <string>

#include "daemon/tree/sync_tree.h"
#include "ui/adapters.h"
#include "ui/main_queue.h"
#include "ui/sync_tree.h"

namespace {

const int kFolders = 10;
const int kChildren = 10000;  // 10 x 10,000 = 100,000 items
const int kInserts = 1000;

std::string childName(int i)
{
    return "file" + std::to_string(i) + ".txt";
}

Sync::NewSyncTree& tree()
{
    static Sync::NewSyncTree* t = [] {
        auto* made = new Sync::NewSyncTree;
        for (int f = 0; f < kFolders; ++f)
            for (int i = 0; i < kChildren; ++i)
                made->addFile(Sync::fs::Path("d" + std::to_string(f) + "/" + childName(i)));
        return made;
    }();
    return *t;
}

void drain()
{
    while (Ui::MainQueue::instance().pending() > 0)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QCoreApplication::processEvents();
}

void frame(QTreeView& view)
{
    view.viewport()->repaint();
}

// Both models are shown the same way: one size, uniform rows.
void showModel(QTreeView& view, QAbstractItemModel* model)
{
    view.setUniformRowHeights(true);
    view.setModel(model);
    view.resize(600, 400);
    view.show();
}

QStandardItemModel* standardModel()
{
    auto* model = new QStandardItemModel;
    model->setColumnCount(3);
    auto* root = new QStandardItem(QStringLiteral("Lumora"));
    model->appendRow(root);
    for (int f = 0; f < kFolders; ++f) {
        auto* folder = new QStandardItem(QStringLiteral("d%1").arg(f));
        QList<QStandardItem*> rows;
        for (int i = 0; i < kChildren; ++i)
            folder->appendRow({new QStandardItem(QString::fromStdString(childName(i))), new QStandardItem(QString()),
                               new QStandardItem(QStringLiteral("0 B"))});
        root->appendRow({folder, new QStandardItem(QString()), new QStandardItem(QStringLiteral("--"))});
    }
    return model;
}

void BM_ExpandTenThousandChildren(benchmark::State& state)
{
    Sync::NewSyncTree& t = tree();
    double treeMs = 0, standardMs = 0;
    int frames = 0;
    for (auto _ : state) {
        // Fresh adapters and model each round: the first expansion reads the folder.
        Ui::SyncItem root(t.getRoot());
        Ui::SyncTreeModel model;
        model.setRootItem(&root);
        QTreeView view;
        showModel(view, &model);
        view.expand(model.index(0, 0));
        QCoreApplication::processEvents();
        QStandardItemModel* standard = standardModel();
        QTreeView standardView;
        showModel(standardView, standard);
        standardView.expand(standard->index(0, 0));
        QCoreApplication::processEvents();

        QElapsedTimer timer;
        timer.start();
        const QModelIndex folder = model.index(3, 0, model.index(0, 0));
        view.expand(folder);
        frame(view);
        view.collapse(folder);
        frame(view);
        treeMs += timer.nsecsElapsed() / 1e6;

        timer.restart();
        const QModelIndex sfolder = standard->index(3, 0, standard->index(0, 0));
        standardView.expand(sfolder);
        frame(standardView);
        standardView.collapse(sfolder);
        frame(standardView);
        standardMs += timer.nsecsElapsed() / 1e6;
        ++frames;
        delete standard;
    }
    state.counters["tree_ms_per_frame"] = treeMs / frames / 2;
    state.counters["standard_ms_per_frame"] = standardMs / frames / 2;
    state.counters["ratio"] = standardMs > 0 ? treeMs / standardMs : 0;
}
BENCHMARK(BM_ExpandTenThousandChildren)->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_ThousandInsertsPerFrame(benchmark::State& state)
{
    Sync::NewSyncTree& t = tree();
    Ui::SyncItem root(t.getRoot());
    Ui::SyncTreeModel model;
    model.setRootItem(&root);
    QTreeView view;
    showModel(view, &model);
    const QModelIndex top = model.index(0, 0);
    view.expand(top);
    QCoreApplication::processEvents();
    view.expand(model.index(5, 0, top));
    QCoreApplication::processEvents();
    QStandardItemModel* standard = standardModel();
    QTreeView standardView;
    showModel(standardView, standard);
    standardView.expand(standard->index(0, 0));
    QStandardItem* sfolder = standard->item(0)->child(5);
    standardView.expand(sfolder->index());
    QCoreApplication::processEvents();

    double treeMs = 0, standardMs = 0;
    int frames = 0, round = 0;
    for (auto _ : state) {
        const std::string prefix = "d5/new" + std::to_string(round++) + "-";
        // The engine adds the files on its side first (not timed: the
        // engine's own cost), then the main thread's frame is timed.
        for (int i = 0; i < kInserts; ++i)
            t.addFile(Sync::fs::Path(prefix + std::to_string(i)));
        QElapsedTimer timer;
        timer.start();
        drain();
        frame(view);
        treeMs += timer.nsecsElapsed() / 1e6;

        timer.restart();
        for (int i = 0; i < kInserts; ++i)
            sfolder->insertRow(i * 7 % (sfolder->rowCount() + 1),
                               QList<QStandardItem*>{new QStandardItem(QStringLiteral("n%1").arg(i)),
                                                     new QStandardItem(QString()), new QStandardItem(QStringLiteral("0 B"))});
        frame(standardView);
        standardMs += timer.nsecsElapsed() / 1e6;
        ++frames;
    }
    state.counters["tree_ms_per_frame"] = treeMs / frames;
    state.counters["standard_ms_per_frame"] = standardMs / frames;
    state.counters["ratio"] = standardMs > 0 ? treeMs / standardMs : 0;
    delete standard;
}
BENCHMARK(BM_ThousandInsertsPerFrame)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    Ui::MainQueue::instance();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
