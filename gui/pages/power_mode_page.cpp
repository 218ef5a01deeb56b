// MainWindow: the Power Mode page and the power-mode tools.
#include "mainwindow.h"
#include "ui_mainwindow.h"

#include "database_edit.h"
#include "gui_settings_file.h"
#include "kestal_syslog.h"

#include <QDomElement>
#include <QProcess>

namespace {

// Names the entry that Apply writes and loadPowerModeSetting() reads back.
const char POWER_MODE_KEY[] = "power_mode";
const char GROUP_BOX_STYLE[] = "QGroupBox {font-size: 14px; font-weight: bold;}";

// Runs one power tool and waits for it at most `boundMs`; a tool still
// running then is killed (a hung bus must not freeze the front end). The
// tool's standard output, and whether it ended by itself.
QString runPowerTool(const QString &program, const QStringList &arguments, int boundMs, bool *ended)
{
    QProcess tool;
    tool.start(program, arguments, QIODevice::ReadWrite);
    if (!tool.waitForStarted(boundMs)) {
        // Not there or not runnable: it answered nothing, and changed nothing.
        *ended = true;
        return QString();
    }
    // A tool that reads its input sees the end of it and does not wait for more.
    tool.closeWriteChannel();
    if (!tool.waitForFinished(boundMs)) {
        // The short second wait collects the killed process before the QProcess is destroyed.
        tool.kill();
        tool.waitForFinished(1000);
        kestal_syslog(3, "MainWindow: %s did not end within %d s and was stopped.\n",
                      program.toLocal8Bit().constData(), boundMs / 1000);
        *ended = false;
        return QString();
    }
    *ended = true;
    return QString::fromLocal8Bit(tool.readAllStandardOutput());
}

// Searches the "Unit_Settings" groups in order and returns the first match, or a null element. The
// element shares its data with the document, so an attribute set on it changes the document.
QDomElement unitSettingsChild(QDomDocument &document, const char *name)
{
    for (QDomElement settings = document.documentElement().firstChildElement("Unit_Settings"); !settings.isNull();
         settings = settings.nextSiblingElement("Unit_Settings")) {
        QDomElement child = settings.firstChildElement(name);
        if (!child.isNull())
            return child;
    }
    return QDomElement();
}

} // namespace

// Anything without "SIGNAGE" reads as "Manual", including the empty text of a tool that was
// stopped. `answered` is what tells a real "Manual" from a timeout.
QString MainWindow::readPowerMode(bool *answered)
{
    bool ended = false;
    const QString output = runPowerTool(dutyprofileReadPath, {}, powerToolBoundMs, &ended);
    *answered = ended;
    if (output.contains("SIGNAGE"))
        return "Auto";
    return "Manual";
}

// Drops the flag, so "Manual" from here can also mean that the tool did not end in time.
QString MainWindow::getPowerButtonMode()
{
    bool answered = false;
    return readPowerMode(&answered);
}

// Takes the tool's own words, "SIGNAGE" for Auto and "DESKTOP" for Manual. The outcome is not
// passed on.
void MainWindow::applyPowerButtonMode(QString word)
{
    bool ended = false;
    runPowerTool(dutyprofileWritePath, {word}, powerToolBoundMs, &ended);
}

// The stored setting wins over the hardware. With "Auto" stored and no "SIGNAGE" in the tool's
// answer, the box shows Auto and "SIGNAGE" is written to bring the hardware into line.
void MainWindow::loadPowerModeSetting()
{
    ui->comboBoxPowerMode->clear();
    ui->groupBoxPowerMode->setStyleSheet(GROUP_BOX_STYLE);
    ui->comboBoxPowerMode->addItems({"Manual", "Auto"});

    bool answered = false;
    const QString current = readPowerMode(&answered);
    const QString stored = readGuiSetting(POWER_MODE_KEY);
    const bool wantAuto = stored.startsWith("Auto");
    ui->comboBoxPowerMode->setCurrentIndex(wantAuto ? 1 : 0);
    // A tool that did not answer in time leaves the hardware alone.
    if (!answered)
        return;
    if (wantAuto && !current.contains("Auto"))
        applyPowerButtonMode("SIGNAGE");
    else if (!wantAuto && !current.contains("Manual"))
        applyPowerButtonMode("DESKTOP");
}

// The database comes first: if it cannot be saved, the method returns before the settings file and
// the hardware are changed.
void MainWindow::on_applyButtonPowerMode_clicked()
{
    kestal_syslog(5, "%s", "MainWindow: Action Apply Power Mode.\n");
    dbFileName = dbFiles.currentFileCheck();
    dbFiles.backupDatabaseFile(dbFileName);

    const bool manual = ui->comboBoxPowerMode->currentText() == "Manual";
    auto setMode = [manual](QDomDocument &document) {
        QDomElement mode = unitSettingsChild(document, "Power_Mode");
        // A missing "Power_Mode" is left missing, and the edit then changes nothing.
        if (!mode.isNull())
            mode.setAttribute("PowerMode", manual ? "Manual" : "Auto");
    };
    if (!vostdb::applyDatabaseEdit(dbFiles, setMode, vostdb::SaveProtocol::LiveCopy,
                                   [this](const QString &title, const QString &text) { userMessage(title, text); })) {
        kestal_syslog(3, "Vostgui: Can not open file for writing: %s", dbFileName.toLocal8Bit().constData());
        return;
    }
    rewriteGuiSetting(POWER_MODE_KEY, manual ? "Manual" : "Auto");
    applyPowerButtonMode(manual ? "DESKTOP" : "SIGNAGE");
}

void MainWindow::on_toolButtonPowerMode_clicked()
{
    kestal_syslog(6, "%s", "MainWindow: Action Open Power Mode Page.\n");
    // Index 4 is the one left out of ControlPage in preferences_page.cpp; both must follow the
    // page order of the form.
    ui->stackedWidget->setCurrentIndex(4);
}
