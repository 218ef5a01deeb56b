// The hot-key page, the keyboard language and the previous connection's
// launch script, on a main window in a world of its own.
#include "hotkey_script.h"
#include "isolation.h"
#include "mainwindow.h"
#include "ui_mainwindow.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDomDocument>
#include <QFile>
#include <QLabel>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

using vosttest::readFile;
using vosttest::writeFile;

// Checks the rewriting of the --hotkey option in a launch script's text, the language name derived
// from the keymap file, and the hot-key page driven through its widgets. The paths are fixed and
// shared, so a test that needs a window calls newUnit() first and builds its MainWindow after it.
// A click on the apply button is followed to two places: the database copy on disk, read back
// through saved(), and the script at SCRIPT. The last test also builds a second window to see what
// start-up does with the stored key.
const char SCRIPT[] = "/tmp/prevConnection.sh";

// Call this before a MainWindow is built, so that the window starts without the files of an
// earlier test. A file that does not exist is no error here, as the result of the removal is
// ignored.
void newUnit()
{
    for (const char *file : {"/tmp/logAfterConnect.xml", "/tmp/guiBootCount.txt", "/mnt/perm/VostDataA.xml",
                             "/mnt/perm/VostDataB.xml", "/mnt/perm/checksumA", "/mnt/perm/checksumB",
                             "/mnt/perm/keymap", SCRIPT})
        QFile::remove(file);
}

// Reads copy A from disk, not the window's document, so a match proves the apply wrote it. A
// missing file, element or attribute gives "(none)", which keeps it apart from an attribute stored
// empty.
QString saved(const char *element, const char *attribute)
{
    QDomDocument document;
    QFile file("/mnt/perm/VostDataA.xml");
    if (file.open(QIODevice::ReadOnly))
        document.setContent(&file);
    return document.documentElement().firstChildElement("Unit_Settings").firstChildElement(element).attribute(attribute,
                                                                                                             "(none)");
}

TEST(HotKeyScript, TheOptionIsSetRemovedOrInsertedBeforeTheLastWord)
{
    // An empty value means the option is to go, with its argument, wherever it stands: "--hotkey 1
    // --hotkey 3 host" becomes "host". An empty script counts as one empty last word, hence the
    // trailing blank in "--hotkey 2 ".
    const struct {
        const char *script;
        const char *value;
        const char *after;
    } cases[] = {
        {"/usr/bin/dfreerdp -g 1280x1024 --hotkey 2 10.0.0.5", "4", "/usr/bin/dfreerdp -g 1280x1024 --hotkey 4 10.0.0.5"},
        {"/usr/bin/dfreerdp -g 1280x1024 --hotkey 2 10.0.0.5", "", "/usr/bin/dfreerdp -g 1280x1024 10.0.0.5"},
        {"/usr/bin/dfreerdp -g 1280x1024 10.0.0.5", "3", "/usr/bin/dfreerdp -g 1280x1024 --hotkey 3 10.0.0.5"},
        {"/usr/bin/dfreerdp -g 1280x1024 10.0.0.5", "", "/usr/bin/dfreerdp -g 1280x1024 10.0.0.5"},
        // Double blanks are empty words and stay; an option at the end loses only itself.
        {"dfreerdp  -a 32 10.0.0.5\n", "1", "dfreerdp  -a 32 --hotkey 1 10.0.0.5\n"},
        {"dfreerdp 10.0.0.5 --hotkey", "", "dfreerdp 10.0.0.5"},
        {"dfreerdp 10.0.0.5 --hotkey", "2", "dfreerdp 10.0.0.5 --hotkey"},
        {"--hotkey 1 --hotkey 3 host", "", "host"},
        {"host", "2", "--hotkey 2 host"},
        {"", "2", "--hotkey 2 "},
    };
    for (const auto &c : cases)
        EXPECT_EQ(rewriteHotKeyOption(c.script, c.value).toStdString(), c.after) << c.script << " / " << c.value;
}

TEST(KeyboardLanguage, TheFilesCodeNamesTheLanguage)
{
    newUnit();
    MainWindow w;
    // The codes are matched exactly: "US" in capitals gives no name, while a missing or empty file
    // falls back to US. Only the first line counts, so "fr\nde" is FR.
    const struct {
        const char *file; // nullptr: no file
        const char *name;
    } cases[] = {
        {nullptr, "US"}, {"", "US"},    {"us", "US"}, {"uk", "UK"},     {"fr", "FR"},
        {"sv", "SW"},    {"no", "NO"},  {"de", "DE"}, {"de-ndk", ""},   {"US", ""},
        {"fr\nde", "FR"},
    };
    for (const auto &c : cases) {
        // Each row starts without the file, so the nullptr row really reads none.
        QFile::remove("/mnt/perm/keymap");
        if (c.file)
            writeFile("/mnt/perm/keymap", c.file);
        EXPECT_EQ(w.getKeymapLanguage().toStdString(), c.name) << (c.file ? c.file : "(none)");
        // The call also puts the name it returns on the label.
        EXPECT_EQ(w.ui->label_3->text().toStdString(), c.name);
    }
}

TEST(HotKeyPage, TheComboAndTheBoxKeepTheHelpTextInStep)
{
    newUnit();
    MainWindow w;
    // Without a Hot_Key element Alt-Alt shows, and no option is used.
    QDomElement settings = w.dbDocument.documentElement().firstChildElement("Unit_Settings");
    // The element is a handle onto the window's own tree, so this changes what loadHotKeyPage()
    // reads next.
    settings.removeChild(settings.firstChildElement("Hot_Key"));
    EXPECT_EQ(w.loadHotKeyPage(), 0);
    QStringList entries;
    for (int i = 0; i < w.ui->comboBoxHotKey->count(); ++i)
        entries << w.ui->comboBoxHotKey->itemText(i);
    EXPECT_EQ(entries, QStringList({"Alt-Alt", "Crtl-Crtl", "PrintScrn", "Shift-Shift", "Mouse Left+Right"}));
    EXPECT_EQ(w.ui->comboBoxHotKey->currentText(), "Alt-Alt");

    const QString functional = "To bring up On-Screen-Display press Hot-Key followed by \"o\".\nTo go to previous "
                               "connection press Hot-Key followed by \"p\".";
    w.ui->checkBoxFunctionalHotKey->setChecked(true);
    EXPECT_EQ(w.ui->labelHotKey->text(), functional);
    w.ui->comboBoxHotKey->setCurrentText("Mouse Left+Right");
    EXPECT_EQ(w.ui->labelHotKey->text(),
              "To bring up On-Screen-Display hold down Left and Right \nmouse buttons for 1 sec.");
    // The mouse choice clears the box as well as disabling it. Going back to a key enables it
    // again but does not bring the tick back.
    EXPECT_FALSE(w.ui->checkBoxFunctionalHotKey->isChecked());
    EXPECT_FALSE(w.ui->checkBoxFunctionalHotKey->isEnabled());
    w.ui->comboBoxHotKey->setCurrentText("Shift-Shift");
    EXPECT_TRUE(w.ui->checkBoxFunctionalHotKey->isEnabled());
    EXPECT_FALSE(w.ui->checkBoxFunctionalHotKey->isChecked());
    EXPECT_EQ(w.ui->labelHotKey->text(), "To bring up On-Screen-Display press Hot-Key.");
}

TEST(HotKeyPage, ApplyStoresBothSettingsAndRewritesThePreviousConnection)
{
    newUnit();
    {
        // The block ends this window's life before the second one is built below.
        MainWindow w;
        // Without the script only the database changes.
        w.loadHotKeyPage();
        w.ui->comboBoxHotKey->setCurrentText("Crtl-Crtl");
        w.ui->checkBoxFunctionalHotKey->setChecked(false);
        w.ui->buttonApplyHotKey->click();
        EXPECT_EQ(saved("Hot_Key", "hotkey"), "1");
        EXPECT_EQ(saved("Functional_HotKey", "key"), "Disable");
        EXPECT_FALSE(QFile::exists(SCRIPT));
        EXPECT_EQ(w.loadHotKeyPage(), 1);
        EXPECT_FALSE(w.ui->checkBoxFunctionalHotKey->isChecked());

        writeFile(SCRIPT, "/usr/bin/dfreerdp -g 1280x1024 10.0.0.5");
        // The mode is set so that the check after the apply can show that rewriting the script
        // keeps it executable.
        ASSERT_EQ(::chmod(SCRIPT, 0700), 0);
        w.ui->comboBoxHotKey->setCurrentText("Shift-Shift");
        w.ui->checkBoxFunctionalHotKey->setChecked(true);
        w.ui->buttonApplyHotKey->click();
        EXPECT_EQ(saved("Hot_Key", "hotkey"), "3");
        EXPECT_EQ(saved("Functional_HotKey", "key"), "Enable");
        EXPECT_EQ(readFile(SCRIPT), "/usr/bin/dfreerdp -g 1280x1024 --hotkey 3 10.0.0.5");
        struct stat st {};
        ASSERT_EQ(::stat(SCRIPT, &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);

        w.ui->comboBoxHotKey->setCurrentText("PrintScrn");
        w.ui->buttonApplyHotKey->click();
        // PrintScrn is stored as an empty attribute, not a missing one, and takes the option out
        // of the script. The page returns 0 for it, as it does without the element, but the combo
        // tells the two apart.
        EXPECT_EQ(saved("Hot_Key", "hotkey"), "");
        EXPECT_EQ(readFile(SCRIPT), "/usr/bin/dfreerdp -g 1280x1024 10.0.0.5");
        EXPECT_EQ(w.loadHotKeyPage(), 0);
        EXPECT_EQ(w.ui->comboBoxHotKey->currentText(), "PrintScrn");

        w.ui->comboBoxHotKey->setCurrentText("Mouse Left+Right");
        w.ui->buttonApplyHotKey->click();
        EXPECT_EQ(saved("Hot_Key", "hotkey"), "4");
    }
    // At start-up the stored key reaches a script written meanwhile.
    writeFile(SCRIPT, "/usr/bin/dfreerdp --hotkey 2 10.0.0.5");
    // The script says 2 and the database holds 4 from the last click; building the window is
    // enough to bring the script to 4.
    MainWindow w;
    EXPECT_EQ(readFile(SCRIPT), "/usr/bin/dfreerdp --hotkey 4 10.0.0.5");
    EXPECT_EQ(w.ui->comboBoxHotKey->currentText(), "Mouse Left+Right");
}

} // namespace
