// Shows the main window as the front end does (600 x 450, centred) and
// photographs the whole screen once per tab and page:
//   mainwindow_preview <folder>
// writes <folder>/<tab>.png. Run it on a unit's 800 x 600 screen
// (mainwindow_screenshots.sh). Prints the text widgets too narrow for their
// text and exits 1 when a picture cannot be written.
#include "mainwindow.h"
#include "ui_mainwindow.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QPixmap>
#include <QScreen>
#include <QStackedWidget>
#include <QTabWidget>
#include <QThread>

#include <cstdio>

namespace {

struct Shot {
    const char *name;
    int tab;
    int page;  // of stackedWidget (Control) or stackedWidgetManage (Devices); -1: none
    bool fullScreen = false;  // the device tables may fill the screen
};

const Shot SHOTS[] = {
    {"connections", 0, -1},         {"control-resolution", 1, 0}, {"control-network", 1, 1},
    {"control-system", 1, 2},       {"control-hotkey", 1, 3},     {"control-powermode", 1, 4},
    {"control-preferences", 1, 5},  {"control-timers", 1, 6},     {"users", 2, -1},
    {"information", 3, -1},         {"devices-managed", 4, 0, true}, {"devices-discovered", 4, 1},
};

void settle()
{
    for (int i = 0; i < 5; ++i) {
        QApplication::processEvents();
        QThread::msleep(40);
    }
}

// Labels and buttons on the current page narrower than their text.
void reportClipped(const MainWindow &w, const char *shot)
{
    for (QWidget *widget : w.findChildren<QWidget *>()) {
        if (!widget->isVisible())
            continue;
        QString text;
        if (auto *label = qobject_cast<QLabel *>(widget))
            text = label->text();
        else if (auto *button = qobject_cast<QAbstractButton *>(widget))
            text = button->text();
        if (text.isEmpty())
            continue;
        QSize need = widget->minimumSizeHint();
        if (widget->width() < need.width() || widget->height() < need.height())
            std::printf("%s: %s is %dx%d, its text needs %dx%d\n", shot, qPrintable(widget->objectName()),
                        widget->width(), widget->height(), need.width(), need.height());
    }
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: mainwindow_preview <folder>\n");
        return 2;
    }
    QDir folder(QString::fromLocal8Bit(argv[1]));
    if (!folder.mkpath(".")) {
        std::fprintf(stderr, "mainwindow_preview: cannot make %s\n", argv[1]);
        return 1;
    }
    MainWindow w;
    // Every tab, the Devices tab too, which only a management unit's user gets.
    if (w.ui->tabWidget->indexOf(w.ui->ManagerTab) < 0)
        w.ui->tabWidget->addTab(w.ui->ManagerTab, "Devices");
    QRect screen = QGuiApplication::primaryScreen()->geometry();
    for (const Shot &shot : SHOTS) {
        if (shot.fullScreen) {
            w.setGeometry(screen);
        } else {
            w.resize(600, 450);
            w.move((screen.width() - 600) / 2, (screen.height() - 450) / 2);
        }
        w.show();
        w.ui->tabWidget->setCurrentIndex(shot.tab);
        if (shot.tab == 1)
            w.ui->stackedWidget->setCurrentIndex(shot.page);
        else if (shot.tab == 4)
            w.ui->stackedWidgetManage->setCurrentIndex(shot.page);
        settle();
        reportClipped(w, shot.name);
        QPixmap picture = QGuiApplication::primaryScreen()->grabWindow(0);
        if (!picture.save(folder.filePath(QString(shot.name) + ".png"))) {
            std::fprintf(stderr, "mainwindow_preview: cannot write %s.png\n", shot.name);
            return 1;
        }
    }
    return 0;
}
