// A window for screen tests in simulated units: it fills the unit's screen
// with one colour and holds a line edit; each line typed and ended with
// Return is printed as "typed: <text>", each mouse press on the window as
// "pressed: <x> <y>".
//   screen_probe <title> <#rrggbb>
#include <QApplication>
#include <QColor>
#include <QLineEdit>
#include <QMouseEvent>
#include <QScreen>
#include <QWidget>

#include <cstdio>

namespace {

class PressPrinter : public QObject {
protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::MouseButtonPress) {
            const QPoint at = static_cast<QMouseEvent *>(event)->pos();
            std::printf("pressed: %d %d\n", at.x(), at.y());
            std::fflush(stdout);
        }
        return QObject::eventFilter(watched, event);
    }
};

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    if (argc != 3 || !QColor::isValidColor(QString::fromLatin1(argv[2]))) {
        std::fprintf(stderr, "usage: screen_probe <title> <#rrggbb>\n");
        return 2;
    }
    QWidget window;
    window.setWindowTitle(QString::fromLocal8Bit(argv[1]));
    QPalette palette = window.palette();
    palette.setColor(QPalette::Window, QColor(QString::fromLatin1(argv[2])));
    window.setPalette(palette);
    window.setAutoFillBackground(true);
    window.setGeometry(QGuiApplication::primaryScreen()->geometry());
    PressPrinter presses;
    window.installEventFilter(&presses);

    QLineEdit edit(&window);
    // Below the strip where a browser's VNC page shows its status banner.
    edit.setGeometry(20, 120, 300, 30);
    QObject::connect(&edit, &QLineEdit::returnPressed, [&edit] {
        std::printf("typed: %s\n", edit.text().toLocal8Bit().constData());
        std::fflush(stdout);
        edit.clear();
    });
    window.show();
    edit.setFocus();
    std::printf("shown\n");
    std::fflush(stdout);
    return app.exec();
}
