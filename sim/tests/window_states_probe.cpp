// Asks a unit screen's window manager what the front end asks of it and
// prints each window's geometry as the X server gives it back:
//   "normal X Y W H", "maximized X Y W H", "restored X Y W H" for a window
//   put at (50, 60), 300 x 200, then maximised, then made normal again;
//   "frameless X Y W H" for a frameless window put at (400, 300), 200 x 100.
// A geometry that does not come within 5 s is printed as it stands.
#include <QApplication>
#include <QElapsedTimer>
#include <QWidget>

#include <cstdio>
#include <functional>

namespace {

void settle(const std::function<bool()> &done)
{
    QElapsedTimer clock;
    clock.start();
    while (!done() && clock.elapsed() < 5000)
        QApplication::processEvents(QEventLoop::AllEvents, 50);
    // Late configure events of the same change.
    clock.restart();
    while (clock.elapsed() < 200)
        QApplication::processEvents(QEventLoop::AllEvents, 50);
}

void print(const char *what, const QWidget &window)
{
    const QRect g = window.geometry();
    std::printf("%s %d %d %d %d\n", what, g.x(), g.y(), g.width(), g.height());
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    if (argc != 1) {
        std::fprintf(stderr, "usage: window_states_probe\n");
        return 2;
    }
    const QRect normal(50, 60, 300, 200);
    QWidget window;
    window.setGeometry(normal);
    window.show();
    settle([&] { return window.isVisible() && window.geometry() == normal; });
    print("normal", window);
    window.showMaximized();
    settle([&] { return window.geometry() != normal; });
    print("maximized", window);
    window.showNormal();
    settle([&] { return window.geometry() == normal; });
    print("restored", window);

    const QRect placed(400, 300, 200, 100);
    QWidget frameless(nullptr, Qt::FramelessWindowHint);
    frameless.setGeometry(placed);
    frameless.show();
    settle([&] { return frameless.isVisible() && frameless.geometry() == placed; });
    print("frameless", frameless);
    return 0;
}
