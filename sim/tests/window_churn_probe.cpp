// Windows that come and go, for window searches that must bear with a
// window closing while they look: every 20 ms a new one is shown and the one
// before closes. Prints "churning" once the first is up.
//   window_churn_probe
#include <QApplication>
#include <QTimer>
#include <QWidget>

#include <cstdio>
#include <memory>

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    std::unique_ptr<QWidget> shown;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&shown] {
        auto next = std::make_unique<QWidget>();
        next->setWindowTitle(QStringLiteral("churn"));
        next->setGeometry(0, 0, 40, 40);
        next->show();
        shown = std::move(next);
    });
    timer.start(20);
    std::printf("churning\n");
    std::fflush(stdout);
    return app.exec();
}
