// MainWindow: the Resolution page (connection and on-screen resolutions).
#include "mainwindow.h"
#include "ui_mainwindow.h"

#include "atomic_file.h"
#include "database_edit.h"
#include "edid_modes.h"
#include "hal.h"
#include "kestal_syslog.h"
#include "launch_script.h"
#include "part_numbers.h"
#include "shell_helpers.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QDomElement>
#include <QFile>
#include <QListWidget>
#include <QSaveFile>
#include <QStyle>
#include <QTextStream>
#include <QTimer>

namespace {

// Read by loadGuiResolution() and rewritten by on_applyGUIReslButton_2_clicked(); both look for
// lines that start with "mode".
const char DIRECTFBRC[] = "/usr/local/directfbrc";

// The size part of a mode name: the text before its first blank.
QString sizePart(const QString &mode)
{
    // Text without a blank comes back whole, so "Auto" stays "Auto".
    return mode.section(QLatin1Char(' '), 0, 0);
}

// The list of a box opens as wide as its widest entry with the check mark
// beside it, however narrow the box: a cut entry cannot be told from its
// neighbours ("192...080").
void fitListToEntries(QComboBox *box)
{
    // The width is measured from the entries present now, so the box must be filled before this is
    // called.
    QAbstractItemView *list = box->view();
    const QStyle *style = list->style();
    // The entry's own size leaves out the check mark of the chosen one.
    int extra = style->pixelMetric(QStyle::PM_IndicatorWidth, nullptr, list) +
                style->pixelMetric(QStyle::PM_CheckBoxLabelSpacing, nullptr, list) + 2 * list->frameWidth();
    // A scroll bar takes its width from the entries, but it appears only when there are more of
    // them than the list shows at once.
    if (box->count() > box->maxVisibleItems())
        extra += style->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, list);
    list->setMinimumWidth(list->sizeHintForColumn(0) + extra);
}

} // namespace

QString MainWindow::localDeviceType()
{
    return lookupDeviceType(localModelNumber());
}

QStringList MainWindow::fillDisplayModeList()
{
    return offeredDisplayModes();
}

// Returns 0, or -1 after the user has been told why, so callers need no message of their own. If
// decoding fails, `modes` and `preferred` may already have been changed.
int MainWindow::getEdidModes(QStringList &modes, QString &preferred)
{
    unsigned char edid[128] = {};
    if (readEdid(edid) != 0) {
        setVisible(false);
        userMessage("Error", "Error retrieving monitor's EDID");
        // The window comes back once the box is closed.
        setVisible(true);
        return -1;
    }
    const EdidModes decoded = decodeEdidModes(edid);
    modes << decoded.modes;
    preferred = decoded.preferred;
    if (decoded.result != 0) {
        userMessage(decoded.errorTitle, decoded.errorText);
        return -1;
    }
    return 0;
}

// The order of the result matters: where the preferred mode is known and usable it comes first,
// and the "Auto" choices of both boxes take the first mode. Units without "Fennic" in their type
// ask the HAL; the others decode the EDID and keep what the program offers.
QStringList MainWindow::getSupportedDisplayModes()
{
    QStringList result;
    const QString deviceType = unitDeviceType();
    // A unit whose part number is unknown has no known monitor bus.
    if (deviceType == "null")
        return fillDisplayModeList();
    if (!deviceType.contains("Fennic")) {
        // Zeroed, so that a slot left unfilled begins with a zero byte and ends the loop below.
        char table[HAL_MODE_SLOTS][HAL_MODE_SLOT_SIZE] = {};
        char preferred[HAL_MODE_SLOT_SIZE] = {};
        hal_get_display_resolutions(table[0], preferred);
        QStringList names;
        // The preferred mode goes in first and later repeats are dropped: preferred B with a table
        // of A, B gives B, A.
        names << QString::fromLatin1(preferred);
        for (int i = 0; i < HAL_MODE_SLOTS && table[i][0]; ++i)
            names << QString::fromLatin1(table[i]);
        // An empty name is no mode: it would be written as "mode=" or "-g ".
        for (const QString &name : names) {
            if (!name.isEmpty() && !result.contains(name))
                result << name;
        }
        if (result.isEmpty())
            result = fillDisplayModeList();
        return result;
    }

    QStringList modes;
    QString preferred;
    if (getEdidModes(modes, preferred) == -1)
        return fillDisplayModeList();
    // Keeps the modes known to both sides, in the order of the offered list.
    for (const QString &offered : fillDisplayModeList()) {
        if (modes.contains(offered))
            result << offered;
    }
    // The preferred mode moves to the front only if it survived the filter, so a mode that is not
    // offered does not slip in.
    if (result.contains(preferred)) {
        result.removeAll(preferred);
        result.prepend(preferred);
    }
    // The empty list is still returned. The resolution box then holds "Auto" alone, and Apply
    // refuses it for want of a mode.
    if (result.isEmpty())
        userMessage("Critical Error", "Attached monitor is not supported. Please replace and try again.");
    return result;
}

// "Auto" must be item 0 and the first mode item 1, because both Apply handlers rely on these
// positions.
void MainWindow::fillResolutionCombos()
{
    ui->comboBox->clear();
    ui->comboBoxGUIRes->clear();
    const QString stored = getScreenResolutionSetting();
    ui->comboBox->addItem("Auto");
    ui->comboBox->addItems(getSupportedDisplayModes());
    for (int i = 0; i < ui->comboBox->count(); ++i) {
        // The setting holds the size alone, so only that part is compared. Of several entries with
        // the same size the last is selected; with no match the box stays on "Auto".
        if (sizePart(ui->comboBox->itemText(i)) == stored)
            ui->comboBox->setCurrentIndex(i);
    }
    ui->comboBoxGUIRes->addItem("Auto");
    // Item 1 is added even without a mode, then with an empty text, which the Apply handler
    // recognises and refuses.
    ui->comboBoxGUIRes->addItem(ui->comboBox->count() > 1 ? sizePart(ui->comboBox->itemText(1)) : QString());
    for (int i = 0; i < ui->comboBox->count(); ++i) {
        const QString entry = ui->comboBox->itemText(i);
        for (const char *size : {"1280x1024", "1280x720", "800x600"}) {
            if (entry.startsWith(size)) {
                ui->comboBoxGUIRes->addItem(size);
                break;
            }
        }
    }
    fitListToEntries(ui->comboBox);
    fitListToEntries(ui->comboBoxGUIRes);
    // Comes last because it selects among the entries added above.
    loadGuiResolution();
}

void MainWindow::loadGuiResolution()
{
    QFile file(DIRECTFBRC);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        kestal_syslog(3, "MainWindow: Can not open file for reading: %s", DIRECTFBRC);
        return;
    }
    QTextStream in(&file);
    while (!in.atEnd()) {
        const QString line = in.readLine();
        if (!line.startsWith("mode"))
            continue;
        bool known = false;
        for (const char *size : {"1280x1024", "800x600", "1280x720"}) {
            // The whole line must match. A size outside these three, such as "mode=1920x1080",
            // leaves `known` false and the box goes to "Auto".
            if (line != QString("mode=") + size)
                continue;
            known = true;
            for (int i = 0; i < ui->comboBoxGUIRes->count(); ++i) {
                if (ui->comboBoxGUIRes->itemText(i).startsWith(size))
                    ui->comboBoxGUIRes->setCurrentIndex(i);
            }
        }
        if (!known)
            ui->comboBoxGUIRes->setCurrentIndex(0);
    }
}

// Stores the size for later connections; the current display is not switched here.
void MainWindow::on_applyScResButton_clicked()
{
    kestal_syslog(5, "%s", "MainWindow: Action Apply RDP Connection Screen Resolution.\n");
    QString text = ui->comboBox->currentText();
    // "Auto" is replaced by the first mode before saving, so the database holds a real size and
    // the box shows that entry the next time it is filled.
    if (text == "Auto")
        text = ui->comboBox->count() > 1 ? ui->comboBox->itemText(1) : QString();
    const QString size = sizePart(text);
    if (size.isEmpty()) {
        userMessage("Error", "No screen resolution can be applied: the monitor reports no mode.");
        return;
    }
    dbFileName = dbFiles.currentFileCheck();
    dbFiles.backupDatabaseFile(dbFileName);
    // Sets every "Screen_Resolution" in every group, so it does not matter that
    // getScreenResolutionSetting() returns the last one.
    auto setSize = [&size](QDomDocument &document) {
        for (QDomElement settings = document.documentElement().firstChildElement("Unit_Settings"); !settings.isNull();
             settings = settings.nextSiblingElement("Unit_Settings")) {
            for (QDomElement stored = settings.firstChildElement("Screen_Resolution"); !stored.isNull();
                 stored = stored.nextSiblingElement("Screen_Resolution"))
                stored.setAttribute("Default", size);
        }
    };
    if (!vostdb::applyDatabaseEdit(dbFiles, setSize, vostdb::SaveProtocol::LiveCopy,
                                   [this](const QString &title, const QString &message) { userMessage(title, message); }))
        kestal_syslog(3, "MainWindow: Can not open file: %s", dbFileName.toLocal8Bit().constData());
}

// Rewrites the mode in the file and closes the window so that the new mode is taken up. A failure
// before the file is replaced returns without closing.
void MainWindow::on_applyGUIReslButton_2_clicked()
{
    kestal_syslog(5, "%s", "MainWindow: Action Apply GUI Resolution.\n");
    // "Auto" turns into item 1, the size of the first mode, and the box shows the size really
    // used.
    if (ui->comboBoxGUIRes->currentIndex() == 0)
        ui->comboBoxGUIRes->setCurrentIndex(1);
    const QString size = ui->comboBoxGUIRes->currentText();
    if (size.isEmpty()) {
        userMessage("Error", "No GUI resolution can be applied: the monitor reports no mode.");
        return;
    }
    const QString newLine = "mode=" + size;

    QFile file(DIRECTFBRC);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        kestal_syslog(3, "MainWindow: Can not open file for reading: %s", DIRECTFBRC);
        return;
    }
    QStringList lines;
    QTextStream in(&file);
    while (!in.atEnd())
        lines << in.readLine();
    file.close();
    if (!lines.isEmpty()) {
        lines[0].remove('\n');
        lines[0].remove('\t');
        lines[0].remove('\r');
    }
    bool hasMode = false;
    bool changed = false;
    for (const QString &line : lines) {
        if (line.startsWith("mode")) {
            hasMode = true;
            changed = line != newLine;
        }
    }
    // A file without a "mode" line gets none added. If the wanted mode is already set, nothing is
    // written and the window stays open.
    if (!hasMode || !changed)
        return;

    QByteArray contents;
    for (const QString &line : lines)
        contents += (line.startsWith("mode") ? newLine : line).toUtf8() + "\n";
    QSaveFile out(DIRECTFBRC);
    // The old file stays in place unless all three steps succeed, since QSaveFile replaces it only
    // at commit().
    if (!out.open(QIODevice::WriteOnly | QIODevice::Text) || out.write(contents) != contents.size() || !out.commit()) {
        // The front end would come back in its old mode: no restart.
        kestal_syslog(3, "MainWindow: Can not open file for writing: %s", DIRECTFBRC);
        userMessage("Error", "GUI Resolution could not be changed.");
        return;
    }
    // The new mode is in place and the restart takes it; only a power cut
    // could still bring back the old one.
    if (!vostdb::syncDirectoryOf(DIRECTFBRC))
        kestal_syslog(3, "MainWindow: Can not flush the folder of file: %s", DIRECTFBRC);
    userMessage("GUI Resolution", "GUI Resolution has changed. The GUI will reload now.");

    // Null when no entry is selected; the hand-over then carries row -1 and an empty name.
    QListWidgetItem *current = ui->listWidgetVM->currentItem();
    // Unwritten, the front end comes back to the log-on dialog instead of
    // the same user: that is all, so it goes without a log line.
    launch::writeOwnerOnlyFile(launch::handoverPath,
                               launch::handoverText(ui->curUNamelbl->text(), ui->listWidgetVM->currentRow(),
                                                    current ? current->text() : QString("")));
    runShellCommand("touch /tmp/noErrorCode.txt");
    // The zero timer closes the window from the event loop, after this handler has returned.
    QTimer::singleShot(0, this, &QWidget::close);
}

// Returns the last stored size in document order, or a null string when there is none.
QString MainWindow::getScreenResolutionSetting()
{
    QString resolution;
    const QDomElement root = dbDocument.documentElement();
    for (QDomElement settings = root.firstChildElement("Unit_Settings"); !settings.isNull();
         settings = settings.nextSiblingElement("Unit_Settings")) {
        for (QDomElement stored = settings.firstChildElement("Screen_Resolution"); !stored.isNull();
             stored = stored.nextSiblingElement("Screen_Resolution"))
            resolution = stored.attribute("Default");
    }
    return resolution;
}
