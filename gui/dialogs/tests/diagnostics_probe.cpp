// Runs the receiver diagnostics dialog inside a simulated receiver as a user
// would and prints what it showed, one fact a line, for diagnostics_sim_test:
//
//   diagnostics_probe <file name> yes|no
//
// Run is pressed; the file chooser gets <file name>; the overwrite question
// is answered yes or no. Lines: "BOX <title>|<text>", "CHOOSER <title>",
// "CLOSED <result>".
#include "debugdialog.h"
#include "mainwindow.h"

#include "modal_boxes.h"

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include <cstdio>

namespace {

void say(const QString &line)
{
    std::printf("\n%s\n", line.toUtf8().constData());
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    if (argc != 3)
        return 2;
    MainWindow w;
    ModalBoxes boxes;
    boxes.answer("Diagnostics File", "", QString(argv[2]) == "yes" ? QMessageBox::Yes : QMessageBox::No);
    const QString name = argv[1];
    boxes.onDialog("FileDialog", [&](QDialog *chooser) {
        say("CHOOSER " + chooser->windowTitle());
        chooser->findChild<QLineEdit *>("lineEditFileName")->setText(name);
        chooser->findChild<QPushButton *>("okButton")->click();
    });
    debugDialog dialog(&w, "Diagnostics");
    QTimer::singleShot(0, &dialog, [&] { dialog.findChild<QPushButton *>("buttonRunDebug")->click(); });
    // The dialog stays open after a failure: Back once a box has been answered
    // and no job runs.
    QTimer closer;
    QObject::connect(&closer, &QTimer::timeout, [&] {
        if (!boxes.seen.isEmpty() && QApplication::activeModalWidget() == &dialog)
            dialog.findChild<QPushButton *>("pushButtonBack")->click();
    });
    closer.start(200);
    const int result = dialog.exec();
    for (const ModalBoxes::Box &box : boxes.seen)
        say("BOX " + box.title + "|" + box.text);
    say(QString("CLOSED %1").arg(result));
    return 0;
}
