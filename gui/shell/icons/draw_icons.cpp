// Draws the front end's icons (32 x 32) into the folder given as argument.
// The images are committed; this program is run by hand when one changes:
//   cmake --build build --target draw_icons && build/gui/shell/draw_icons gui/shell/icons
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>

#include <cmath>
#include <cstdio>
#include <functional>

namespace {

const QColor BLUE(40, 90, 170), GREEN(40, 150, 60), RED(200, 40, 40), GREY(90, 90, 90),
    LIGHT(235, 235, 235), GOLD(220, 160, 30);

// The stand reaches 4 pixels below `r`, plus half the pen: for (3, 4, 26, 18) the screen ends at y
// 22 and the foot lies at 26. Callers must leave that room in the 32 pixel image.
void monitor(QPainter &p, QRectF r, QColor frame)
{
    p.setPen(QPen(frame, 2));
    p.setBrush(QColor(170, 200, 240));
    p.drawRoundedRect(r, 2, 2);
    p.drawLine(QPointF(r.center().x(), r.bottom()), QPointF(r.center().x(), r.bottom() + 4));
    p.drawLine(QPointF(r.center().x() - 5, r.bottom() + 4), QPointF(r.center().x() + 5, r.bottom() + 4));
}

void person(QPainter &p, QPointF at, double scale, QColor c)
{
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    p.drawEllipse(at + QPointF(-4 * scale, -12 * scale), 4 * scale, 4 * scale);
    // Qt counts angles in sixteenths of a degree, so 180 * 16 is the upper half of the circle. The
    // shoulders are 16 * scale wide and their flat edge lies 2 * scale below `at`.
    p.drawChord(QRectF(at.x() - 8 * scale, at.y() - 6 * scale, 16 * scale, 16 * scale), 0, 180 * 16);
}

void plus(QPainter &p, QPointF c, QColor colour)
{
    p.setPen(Qt::NoPen);
    // The white disc is one pixel larger than the coloured one and leaves a rim that sets the
    // badge off from the picture under it.
    p.setBrush(Qt::white);
    p.drawEllipse(c, 7, 7);
    p.setBrush(colour);
    p.drawEllipse(c, 6, 6);
    p.setPen(QPen(Qt::white, 2.5));
    p.drawLine(c + QPointF(-3.5, 0), c + QPointF(3.5, 0));
    p.drawLine(c + QPointF(0, -3.5), c + QPointF(0, 3.5));
}

void arrow(QPainter &p, QPointF from, QPointF to, QColor c)
{
    p.setPen(QPen(c, 4, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(from, to);
    // The line starts at the tip. setAngle and setLength keep a line's first point, so both barbs
    // grow from the tip, 35 degrees either side of the shaft. For an arrow to the right the
    // shaft's angle is 180 and the barbs lie at 215 and 145.
    QLineF line(to, from);
    QLineF a = line, b = line;
    a.setAngle(line.angle() + 35);
    b.setAngle(line.angle() - 35);
    a.setLength(9);
    b.setLength(9);
    p.drawLine(a);
    p.drawLine(b);
}

void letter(QPainter &p, QRectF r, const QString &text, QColor c, int pixels)
{
    QFont f("DejaVu Sans");
    // A size in pixels, not points, keeps the letter the same whatever the resolution of the paint
    // device.
    f.setPixelSize(pixels);
    f.setBold(true);
    p.setFont(f);
    p.setPen(c);
    p.drawText(r, Qt::AlignCenter, text);
}

void disc(QPainter &p, QColor c)
{
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    p.drawEllipse(QRectF(3, 3, 26, 26));
}

void gear(QPainter &p, QPointF c, double r, QColor colour)
{
    p.setPen(QPen(colour, 5, Qt::SolidLine, Qt::FlatCap));
    // Eight teeth, 45 degrees apart. They start at 0.6 r, inside the hub of 0.7 r drawn next, so
    // no gap shows between the two: with r = 13 a tooth runs from 7.8 to 13 and the hub covers up
    // to 9.1.
    for (int i = 0; i < 8; ++i) {
        double a = i * M_PI / 4;
        p.drawLine(c + QPointF(std::cos(a) * r * 0.6, std::sin(a) * r * 0.6),
                   c + QPointF(std::cos(a) * r, std::sin(a) * r));
    }
    p.setPen(Qt::NoPen);
    p.setBrush(colour);
    p.drawEllipse(c, r * 0.7, r * 0.7);
    // The hole is painted, not cut out, so it does not show what lies behind the gear.
    p.setBrush(LIGHT);
    p.drawEllipse(c, r * 0.3, r * 0.3);
}

void tray(QPainter &p, QColor c)
{
    p.setPen(QPen(c, 3, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    // Open at the top, so that an arrow drawn at x 16 passes between the sides at 5 and 27.
    p.drawPolyline(QPolygonF({QPointF(5, 18), QPointF(5, 28), QPointF(27, 28), QPointF(27, 18)}));
}

// One picture: the file's suffix also picks the image format, and `draw` gets a new painter on a
// clear 32 x 32 image.
struct Icon {
    const char *file;
    std::function<void(QPainter &)> draw;
};

// Coordinates are pixels with y growing downwards, and later calls paint over earlier ones. The
// helpers leave their pen and brush set, so an entry that draws by itself after a helper must set
// its own.
const Icon ICONS[] = {
    {"mobile_me.ico", [](QPainter &p) { disc(p, BLUE); monitor(p, QRectF(9, 9, 14, 10), Qt::white); }},
    {"shutdown.ico", [](QPainter &p) {
         p.setPen(QPen(RED, 4, Qt::SolidLine, Qt::RoundCap));
         // From 120 degrees the arc runs 300 counter-clockwise to 420, that is 60. The gap from 60
         // to 120 is at the top, where the bar goes through.
         p.drawArc(QRectF(5, 6, 22, 22), 120 * 16, 300 * 16);
         p.drawLine(QPointF(16, 3), QPointF(16, 15));
     }},
    {"connections.png", [](QPainter &p) {
         monitor(p, QRectF(2, 4, 13, 10), BLUE);
         monitor(p, QRectF(17, 14, 13, 10), BLUE);
         p.setPen(QPen(GREEN, 2, Qt::DashLine));
         p.drawLine(QPointF(9, 20), QPointF(17, 10));
     }},
    {"preferences_system.ico", [](QPainter &p) { gear(p, QPointF(16, 16), 13, GREY); }},
    {"groupevent.png", [](QPainter &p) {
         // The two overlap; the green person comes second and so stands in front.
         person(p, QPointF(11, 16), 1.0, BLUE);
         person(p, QPointF(21, 22), 1.0, GREEN);
     }},
    {"Info.png", [](QPainter &p) { disc(p, BLUE); letter(p, QRectF(0, 0, 32, 32), "i", Qt::white, 22); }},
    {"img_landscape_add.ico", [](QPainter &p) {
         p.setPen(QPen(GREY, 2));
         p.setBrush(QColor(150, 200, 240));
         p.drawRect(QRectF(2, 5, 22, 17));
         p.setPen(Qt::NoPen);
         p.setBrush(GREEN);
         p.drawPolygon(QPolygonF({QPointF(3, 21), QPointF(11, 11), QPointF(18, 21)}));
         // The badge's rim has a radius of 7 and so ends at 30, still inside the image.
         plus(p, QPointF(23, 23), GREEN);
     }},
    {"edit.png", [](QPainter &p) {
         p.setPen(QPen(GOLD, 6, Qt::SolidLine, Qt::FlatCap));
         // The flat cap cuts the shaft off square at (10, 22), which is the middle of the tip's
         // base from (8, 20) to (12, 24); the two join without a step.
         p.drawLine(QPointF(25, 7), QPointF(10, 22));
         p.setPen(Qt::NoPen);
         p.setBrush(GREY);
         p.drawPolygon(QPolygonF({QPointF(8, 20), QPointF(12, 24), QPointF(5, 27)}));
     }},
    {"remove.ico", [](QPainter &p) {
         disc(p, RED);
         p.setPen(QPen(Qt::white, 4, Qt::SolidLine, Qt::RoundCap));
         p.drawLine(QPointF(10, 16), QPointF(22, 16));
     }},
    {"connect_creating.ico", [](QPainter &p) {
         // Barbs reach about 5 pixels sideways (9 * sin 35). Those of the two arrows sit at
         // opposite ends, so rows 10 pixels apart are enough.
         arrow(p, QPointF(3, 12), QPointF(26, 12), GREEN);
         arrow(p, QPointF(29, 22), QPointF(6, 22), BLUE);
     }},
    {"add_user.ico", [](QPainter &p) { person(p, QPointF(13, 20), 1.2, BLUE); plus(p, QPointF(24, 23), GREEN); }},
    {"Export.png", [](QPainter &p) { tray(p, GREY); arrow(p, QPointF(16, 23), QPointF(16, 4), BLUE); }},
    {"Help.png", [](QPainter &p) { disc(p, GREEN); letter(p, QRectF(0, 0, 32, 32), "?", Qt::white, 22); }},
    {"upgrade.ico", [](QPainter &p) { disc(p, GREEN); arrow(p, QPointF(16, 25), QPointF(16, 8), Qt::white); }},
    {"import.png", [](QPainter &p) { tray(p, GREY); arrow(p, QPointF(16, 3), QPointF(16, 22), GREEN); }},
    {"system.ico", [](QPainter &p) {
         p.setPen(Qt::NoPen);
         p.setBrush(GREY);
         // The plate goes first; the gear is light and would hardly show without it.
         p.drawRoundedRect(QRectF(4, 4, 24, 24), 3, 3);
         gear(p, QPointF(16, 16), 9, LIGHT);
     }},
    {"network.png", [](QPainter &p) {
         p.setPen(QPen(GREY, 2));
         p.drawLine(QPointF(16, 8), QPointF(6, 25));
         p.drawLine(QPointF(16, 8), QPointF(26, 25));
         p.drawLine(QPointF(6, 25), QPointF(26, 25));
         p.setPen(Qt::NoPen);
         p.setBrush(BLUE);
         // Drawn after the lines, so the discs cover the line ends.
         for (QPointF c : {QPointF(16, 8), QPointF(6, 25), QPointF(26, 25)})
             p.drawEllipse(c, 5, 5);
     }},
    {"password.png", [](QPainter &p) {
         p.setPen(QPen(GOLD, 4));
         p.setBrush(Qt::NoBrush);
         p.drawEllipse(QRectF(3, 9, 13, 13));
         // Starts where the ring's box ends, at x 3 + 13 = 16.
         p.drawLine(QPointF(16, 16), QPointF(29, 16));
         p.drawLine(QPointF(25, 16), QPointF(25, 22));
         p.drawLine(QPointF(29, 16), QPointF(29, 21));
     }},
    {"Transmitter.png", [](QPainter &p) {
         p.setPen(Qt::NoPen);
         p.setBrush(BLUE);
         p.drawRoundedRect(QRectF(3, 18, 18, 11), 2, 2);
         p.setPen(QPen(GREEN, 2.5, Qt::SolidLine, Qt::RoundCap));
         p.setBrush(Qt::NoBrush);
         // Both boxes have their centre at (19, 11), so the quarter arcs, from the right to the
         // top, are concentric waves with radii 7 and 11.
         p.drawArc(QRectF(12, 4, 14, 14), 0, 90 * 16);
         p.drawArc(QRectF(8, 0, 22, 22), 0, 90 * 16);
     }},
    {"Restore.png", [](QPainter &p) {
         p.setPen(QPen(BLUE, 4, Qt::SolidLine, Qt::RoundCap));
         // Starts at the top and runs 270 degrees counter-clockwise to the right side, which
         // leaves the upper right quarter open. The triangle covers the arc's start at (16, 5).
         p.drawArc(QRectF(5, 5, 22, 22), 90 * 16, 270 * 16);
         p.setPen(Qt::NoPen);
         p.setBrush(BLUE);
         p.drawPolygon(QPolygonF({QPointF(9, 1), QPointF(18, 6), QPointF(9, 12)}));
     }},
    {"resolution.png", [](QPainter &p) {
         monitor(p, QRectF(3, 4, 26, 18), GREY);
         p.setPen(QPen(BLUE, 2));
         p.drawLine(QPointF(7, 8), QPointF(25, 18));
         // Two short strokes at each end of the diagonal make it a double arrow.
         p.drawLine(QPointF(7, 8), QPointF(12, 8));
         p.drawLine(QPointF(7, 8), QPointF(7, 11));
         p.drawLine(QPointF(25, 18), QPointF(20, 18));
         p.drawLine(QPointF(25, 18), QPointF(25, 15));
     }},
    {"Hot_key.png", [](QPainter &p) {
         p.setPen(QPen(GREY, 2));
         p.setBrush(LIGHT);
         p.drawRoundedRect(QRectF(3, 4, 26, 24), 4, 4);
         // The letter's box lies 2 pixels higher than the key's, which lifts the K above the
         // middle.
         letter(p, QRectF(3, 2, 26, 24), "K", RED, 18);
     }},
    {"Timer.png", [](QPainter &p) {
         p.setPen(QPen(GREY, 3));
         p.setBrush(Qt::white);
         p.drawEllipse(QRectF(3, 3, 26, 26));
         p.setPen(QPen(RED, 2.5, Qt::SolidLine, Qt::RoundCap));
         // Both hands start at the dial's centre, 3 + 26 / 2 = 16.
         p.drawLine(QPointF(16, 16), QPointF(16, 7));
         p.drawLine(QPointF(16, 16), QPointF(22, 19));
     }},
    {"Key.png", [](QPainter &p) {
         p.setPen(QPen(GOLD.darker(130), 2));
         p.setBrush(GOLD);
         p.drawEllipse(QRectF(3, 9, 13, 13));
         p.setBrush(Qt::white);
         // Shares the centre (9.5, 15.5) with the bow around it; the shaft lies on the same
         // height.
         p.drawEllipse(QRectF(7, 13, 5, 5));
         p.setPen(QPen(GOLD.darker(130), 4, Qt::SolidLine, Qt::FlatCap));
         p.drawLine(QPointF(16, 15.5), QPointF(29, 15.5));
         p.drawLine(QPointF(25, 15.5), QPointF(25, 21));
         p.drawLine(QPointF(21, 15.5), QPointF(21, 20));
     }},
    {"privateConn.png", [](QPainter &p) {
         monitor(p, QRectF(3, 4, 26, 18), BLUE);
         person(p, QPointF(16, 18), 0.9, BLUE);
     }},
    {"sharedConn.png", [](QPainter &p) {
         monitor(p, QRectF(3, 4, 26, 18), GREEN);
         // At scale 0.8 a body is 12.8 wide, so two of them fit side by side, slightly overlapped,
         // on a screen 26 wide.
         person(p, QPointF(11, 18), 0.8, GREEN);
         person(p, QPointF(21, 18), 0.8, GREEN);
     }},
    {"rx.png", [](QPainter &p) { monitor(p, QRectF(3, 4, 26, 18), BLUE); letter(p, QRectF(3, 4, 26, 18), "RX", BLUE, 11); }},
    {"tx.png", [](QPainter &p) { monitor(p, QRectF(3, 4, 26, 18), GREEN); letter(p, QRectF(3, 4, 26, 18), "TX", GREEN, 11); }},
    // Status of a managed device: on line, off line, upgrade result.
    {"connected.png", [](QPainter &p) {
         // The three status icons share this disc, 20 wide around (16, 16); they differ in its
         // colour and in the white sign on it.
         p.setPen(Qt::NoPen);
         p.setBrush(GREEN);
         p.drawEllipse(QRectF(6, 6, 20, 20));
         p.setPen(QPen(Qt::white, 3, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
         p.drawPolyline(QPolygonF({QPointF(11, 16), QPointF(15, 20), QPointF(21, 12)}));
     }},
    {"disconnected.png", [](QPainter &p) {
         p.setPen(Qt::NoPen);
         p.setBrush(RED);
         p.drawEllipse(QRectF(6, 6, 20, 20));
         p.setPen(QPen(Qt::white, 3, Qt::SolidLine, Qt::RoundCap));
         p.drawLine(QPointF(12, 12), QPointF(20, 20));
         p.drawLine(QPointF(20, 12), QPointF(12, 20));
     }},
    {"upgrading.png", [](QPainter &p) {
         p.setPen(Qt::NoPen);
         p.setBrush(GOLD);
         p.drawEllipse(QRectF(6, 6, 20, 20));
         p.setPen(QPen(Qt::white, 3, Qt::SolidLine, Qt::RoundCap));
         // Stops 2 pixels short of the tip at (16, 11); the round cap closes most of that
         // distance.
         p.drawLine(QPointF(16, 21), QPointF(16, 13));
         p.drawLine(QPointF(16, 11), QPointF(12, 15));
         p.drawLine(QPointF(16, 11), QPointF(20, 15));
     }},
};

} // namespace

int main(int argc, char **argv)
{
    // Must come before the application object, which loads the platform plugin when it is built.
    // With "offscreen" no display is needed.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: draw_icons <folder>\n");
        return 2;
    }
    QDir folder(QString::fromLocal8Bit(argv[1]));
    for (const Icon &icon : ICONS) {
        QImage image(32, 32, QImage::Format_ARGB32);
        // A new QImage holds undefined pixels, so it is cleared before anything is drawn.
        image.fill(Qt::transparent);
        QPainter p(&image);
        p.setRenderHint(QPainter::Antialiasing);
        icon.draw(p);
        // The painter has to let go of the image before it is saved.
        p.end();
        QString name = QString::fromLatin1(icon.file);
        const char *format = name.endsWith(".ico") ? "ICO" : "PNG";
        // The first failure ends the run, and icons written before it stay. Saving does not create
        // the folder, so it must exist.
        if (!image.save(folder.filePath(name), format)) {
            std::fprintf(stderr, "draw_icons: cannot write %s\n", icon.file);
            return 1;
        }
    }
    return 0;
}
