// The file chooser in each of its modes on a stick folder of the test's own
// (a tmpfs on /mnt/usb in private namespaces), and the release import it runs.
#include "filedialog.h"
#include "mainwindow.h"

#include "gui/database/tests/io_faults.h"
#include "isolation.h"
#include "modal_boxes.h"
#include "release_import.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <functional>
#include <string>
#include <vector>

namespace {

using vosttest::writeFile;

// Runs `answer` on the dialog once exec() has shown it.
int execAnswering(FileDialog &dialog, const std::function<void(FileDialog &)> &answer)
{
    // The zero timer cannot fire before an event loop runs, and the next loop is the one inside
    // exec(), so the answer meets a shown dialog. The answer must end in something that closes the
    // dialog, or exec() does not return and the test hangs.
    QTimer::singleShot(0, &dialog, [&dialog, answer] { answer(dialog); });
    return dialog.exec();
}

// Reads the rows from top to bottom, so a comparison with the result checks the order as well as
// the names. The object name must match the dialog's own widget, as findChild returns null
// otherwise.
QStringList listed(FileDialog &dialog)
{
    QStringList names;
    auto *table = dialog.findChild<QListWidget *>("filesTable");
    for (int row = 0; row < table->count(); ++row)
        names << table->item(row)->text();
    return names;
}

QString foundLabel(FileDialog &dialog)
{
    return dialog.findChild<QLabel *>("filesFoundLabel")->text();
}

QPushButton *ok(FileDialog &dialog)
{
    return dialog.findChild<QPushButton *>("okButton");
}

// A stick with packages of mixed case, a hidden file, a link, folders and a
// file in a sub-folder.
void fillStick()
{
    vosttest::mountTmpfs("/mnt/usb");
    // Each file holds its own name as its content, so a copy can later be recognised by its bytes.
    for (const char *name : {"RX_PMA_V2.1.0.vbu", "RX.run", "TX_QEX_V1.vbu", "rx_pma_v2.vbu", "RX_V3.run",
                             ".RX_PMA_hidden.vbu", "config.VCFG", "notes.txt"})
        writeFile(std::string("/mnt/usb/") + name, name);
    // The names in the sub-folder and of the folders below match the listing patterns, so only a
    // check of where and what an entry is keeps them out of the lists.
    writeFile("/mnt/usb/sub/RX_PMA_inner.vbu", "inner");
    QDir("/mnt/usb").mkdir("RX_PMA_folder.vbu");
    // Also used by the Save As refusals: "saved" typed with the extension .vcfg names this folder.
    QDir("/mnt/usb").mkdir("saved.vcfg");
    // The link points at a real package file, so it is left out for being a link and not for
    // leading nowhere. A failed ASSERT here ends only this helper; the calling test goes on.
    ASSERT_EQ(::symlink("/mnt/usb/RX.run", "/mnt/usb/RX_PMA_link.vbu"), 0);
}

// One table row per mode, each given to a fresh dialog on the same stick. The expected order
// ignores case: "RX_PMA_V2.1.0.vbu" comes before "rx_pma_v2.vbu" because "1" sorts before "v", and
// "config.VCFG" comes before "RX.run". For RX, "RX.run" is listed while "RX_V3.run" is not.
TEST(FileDialogModes, EachModeListsItsPatternsInOrderWithoutFoldersLinksOrHiddenFiles)
{
    fillStick();
    MainWindow window;
    const struct {
        const char *title, *deviceClass, *extension;
        QStringList names;
        const char *label;
        bool okEnabled;
    } cases[] = {
        {"Available Upgrade Files", "RX", ".vbu", {"RX.run", "RX_PMA_V2.1.0.vbu", "rx_pma_v2.vbu"},
         "3 file(s) found (Select File for Upgrade)", true},
        {"Available Upgrade Files", "MD", ".vbu", {"RX_PMA_V2.1.0.vbu", "rx_pma_v2.vbu"},
         "2 file(s) found (Select File for Upgrade)", true},
        {"Available Upgrade Files", "TX", ".vbu", {"TX_QEX_V1.vbu"}, "1 file(s) found (Select File for Upgrade)", true},
        {"Import Upgrade Files", "ALL", ".vbu", {"RX_PMA_V2.1.0.vbu", "rx_pma_v2.vbu", "TX_QEX_V1.vbu"},
         "3 file(s) found (Select file for import to manager)", true},
        {"Available Upgrade Files", "XX", ".vbu", {}, "0 file(s) found (Select File for Upgrade)", false},
        {"File Import", "*", ".vcfg", {"config.VCFG"}, "", true},
        {"Save As", "*", ".txenc",
         {"config.VCFG", "notes.txt", "RX.run", "RX_PMA_V2.1.0.vbu", "rx_pma_v2.vbu", "RX_V3.run", "TX_QEX_V1.vbu"},
         "7 file(s) found", true},
        // The manager's store is empty here.
        {"System Upgrade Files", "ALL", ".vbu", {}, "0 System upgrade file(s) found on manager", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.title) + " " + c.deviceClass);
        FileDialog dialog(&window, c.title, c.deviceClass, c.extension);
        EXPECT_EQ(dialog.windowTitle(), c.title);
        // Joined into one string so that a mismatch prints both lists in full.
        EXPECT_EQ(listed(dialog).join(",").toStdString(), c.names.join(",").toStdString());
        EXPECT_EQ(foundLabel(dialog).toStdString(), c.label);
        EXPECT_EQ(ok(dialog)->isEnabled(), c.okEnabled);
        EXPECT_TRUE(dialog.findChild<QComboBox *>("comboBoxFileExt")->isHidden());
        auto *table = dialog.findChild<QListWidget *>("filesTable");
        // The last row is preselected. With an empty list this reads 0 - 1 = -1, which is Qt's
        // value for no current row.
        EXPECT_EQ(table->currentRow(), table->count() - 1);
    }
    // In this mode the button is hidden, so the enabled state expected in the table above offers
    // the user nothing to press.
    FileDialog system(&window, "System Upgrade Files", "ALL", ".vbu");
    EXPECT_TRUE(ok(system)->isHidden());
    // The suggested name follows from the extension alone, and the field shows it without that
    // extension.
    FileDialog saveAs(&window, "Save As", "*", ".txenc");
    EXPECT_EQ(saveAs.findChild<QLineEdit *>("lineEditFileName")->text(), "TX_Diagnostics");
    EXPECT_EQ(FileDialog(&window, "Save As", "*", ".rxenc").findChild<QLineEdit *>("lineEditFileName")->text(),
              "RX_Diagnostics");
    EXPECT_EQ(FileDialog(&window, "Save As", "*", ".vcfg").findChild<QLineEdit *>("lineEditFileName")->text(),
              "config");
}

TEST(FileDialogModes, OnlyBareNamesOfFilesAreHandedBackAndTheDialogStaysOpenOtherwise)
{
    fillStick();
    MainWindow window;
    ModalBoxes boxes;

    // Save As: the typed name with the extension, lower case.
    {
        FileDialog dialog(&window, "Save As", "*", ".txenc");
        const int result = execAnswering(dialog, [](FileDialog &d) { ok(d)->click(); });
        EXPECT_EQ(result, QDialog::Accepted);
        EXPECT_EQ(window.selectedFileName, "TX_Diagnostics.txenc");
        EXPECT_EQ(window.selectedFile, "TX_Diagnostics.txenc");
    }
    // A marker value: if a refused name were handed to the window, the marker would be gone.
    window.selectedFileName = "before";
    // A null message means that one box must appear but its wording is left open.
    const struct {
        const char *typed;
        const char *message;
    } refused[] = {
        {"", "No File Name Specified"},
        {"../etc", nullptr},
        {"a/b", nullptr},
        {".hidden", nullptr},
        {"-rf", nullptr},
        {"a\tb", nullptr},
        // A folder on the stick is no file to write.
        {"saved", nullptr},
    };
    for (const auto &c : refused) {
        SCOPED_TRACE(c.typed);
        // Emptied for each name, so the count of one below covers this case alone.
        boxes.seen.clear();
        FileDialog dialog(&window, "Save As", "*", ".vcfg");
        bool stillOpen = false;
        const int result = execAnswering(dialog, [&](FileDialog &d) {
            d.findChild<QLineEdit *>("lineEditFileName")->setText(c.typed);
            ok(d)->click();
            // Taken before Cancel is pressed, since afterwards the dialog is closed in either
            // case. Cancel is what lets exec() return after a refusal.
            stillOpen = d.isVisible();
            d.findChild<QPushButton *>("cancelButton")->click();
        });
        EXPECT_TRUE(stillOpen);
        EXPECT_EQ(result, QDialog::Rejected);
        EXPECT_EQ(window.selectedFileName, "before");
        // An ASSERT and not an EXPECT, because the next lines read the first box.
        ASSERT_EQ(boxes.seen.size(), 1);
        if (c.message) {
            EXPECT_EQ(boxes.seen[0].text, c.message);
        }
    }

    // A listed name edited in place: handed back when it is still a file of
    // the stick, refused when it leaves the folder or names nothing.
    const struct {
        const char *edited;
        bool accepted;
    } edits[] = {{"RX.run", true}, {"../etc/passwd", false}, {"RX_PMA_gone.vbu", false}, {"RX_PMA_link.vbu", false}};
    for (const auto &e : edits) {
        SCOPED_TRACE(e.edited);
        FileDialog dialog(&window, "Available Upgrade Files", "RX", ".vbu");
        const int result = execAnswering(dialog, [&](FileDialog &d) {
            // The current item is the preselected last row, "rx_pma_v2.vbu", whose text is swapped
            // for the edited name.
            d.findChild<QListWidget *>("filesTable")->currentItem()->setText(e.edited);
            ok(d)->click();
            // An accepted name has already closed the dialog; a refused one leaves it open and it
            // must be closed here for exec() to return.
            if (d.isVisible())
                d.reject();
        });
        EXPECT_EQ(result == QDialog::Accepted, e.accepted);
        // The first case leaves "RX.run" in the window. That does not disturb the refused ones, as
        // each is compared with its own name.
        EXPECT_EQ(window.selectedFileName == e.edited, e.accepted);
    }

    // Escape does not close it; the inactivity time-out does.
    FileDialog dialog(&window, "Available Upgrade Files", "RX", ".vbu");
    bool afterEscape = false;
    const int result = execAnswering(dialog, [&](FileDialog &d) {
        QTest::keyClick(&d, Qt::Key_Escape);
        // Sampled before the signal below, which closes the dialog and would hide what Escape did.
        afterEscape = d.isVisible();
        emit window.closeActiveDialogs();
    });
    EXPECT_TRUE(afterEscape);
    EXPECT_EQ(result, QDialog::Rejected);
}

TEST(FileDialogModes, ImportCopiesTheChosenReleaseToTheStoreUnderAProgressWindow)
{
    fillStick();
    // An older release of the same kind as the chosen file; the import has to remove it.
    writeFile("/usr/local/RX_PMA_V1.0.vbu", "old");
    MainWindow window;
    ModalBoxes boxes;
    FileDialog dialog(&window, "Import Upgrade Files", "ALL", ".vbu");
    bool buttonsLocked = false;
    const int result = execAnswering(dialog, [&](FileDialog &d) {
        // Row 0 in this mode is "RX_PMA_V2.1.0.vbu", as the mode table above expects.
        d.findChild<QListWidget *>("filesTable")->setCurrentRow(0);
        ok(d)->click();
        // Read as soon as click() returns. The answer closes nothing itself, so exec() ends only
        // when the dialog accepts on its own.
        buttonsLocked = !ok(d)->isEnabled() && !d.findChild<QPushButton *>("cancelButton")->isEnabled();
    });
    EXPECT_TRUE(buttonsLocked);
    EXPECT_EQ(result, QDialog::Accepted);
    ASSERT_EQ(boxes.seen.size(), 1);
    EXPECT_EQ(boxes.seen[0].title, "Import Release");
    EXPECT_EQ(boxes.seen[0].text, "Release import successful");
    EXPECT_EQ(window.selectedFileName, "RX_PMA_V2.1.0.vbu");
    // The Hidden filter makes a leftover temporary copy show up here too.
    EXPECT_EQ(QDir("/usr/local").entryList(QDir::Files | QDir::Hidden), QStringList{"RX_PMA_V2.1.0.vbu"});
    EXPECT_EQ(vosttest::readFile("/usr/local/RX_PMA_V2.1.0.vbu"), "RX_PMA_V2.1.0.vbu");
}

// Calls importRelease directly, without a dialog, on two temporary folders. Old releases contain
// "old" and the stick's files other texts, so the bytes tell which release a store file is.
class ReleaseImport : public testing::Test {
protected:
    void SetUp() override
    {
        writeFile(stick / "TX2_QEX_V3.vbu", "new tx2");
        writeFile(stick / "RX_PMA_V2.vbu", "new rx");
        writeFile(stick / "rx_pma_v9.vbu", "lower case");
        fillStore();
        // These two sit below the top level under names that begin like the imported kind, and
        // must survive an import of it.
        writeFile(store / "TX2_folder/keep", "kept");
        writeFile(store / "nested/TX2_deep.vbu", "kept");
    }
    // Kept apart from SetUp so that the kill test can restore the same five files before each
    // round. TX2_ has two of them, so that more than one removal is exercised.
    void fillStore()
    {
        for (const char *old : {"TX2_QEX_V2.vbu", "TX2_old.run", "TX_QEX_V1.vbu", "RX_PMA_V1.vbu", "RX2_PMA_V1.vbu"})
            writeFile(store / old, "old");
    }
    // Sorted again because QDir orders without regard to case by default, while this sort goes by
    // character value: "RX2_" comes before "RX_", and "rx_pma_v9.vbu" after all upper-case names.
    // Hidden files are included so that a leftover partial copy is noticed.
    QStringList storeFiles()
    {
        QStringList names = QDir(QString::fromStdString(store.path())).entryList(QDir::Files | QDir::Hidden);
        names.sort();
        return names;
    }
    int import(const char *name)
    {
        return importRelease(name, QString::fromStdString(stick.path()), QString::fromStdString(store.path()));
    }
    vosttest::TempDir stick, store;
};

TEST_F(ReleaseImport, ReplacesTheOlderFilesOfItsKindOnTheTopLevelOnly)
{
    EXPECT_EQ(import("TX2_QEX_V3.vbu"), 0);
    EXPECT_EQ(storeFiles(), (QStringList{"RX2_PMA_V1.vbu", "RX_PMA_V1.vbu", "TX2_QEX_V3.vbu", "TX_QEX_V1.vbu"}));
    EXPECT_EQ(vosttest::readFile(store / "TX2_QEX_V3.vbu"), "new tx2");
    EXPECT_EQ(vosttest::readFile(store / "TX2_folder/keep"), "kept");
    EXPECT_EQ(vosttest::readFile(store / "nested/TX2_deep.vbu"), "kept");

    // "RX_" leaves "RX2_" alone; a name of no kind removes nothing.
    EXPECT_EQ(import("RX_PMA_V2.vbu"), 0);
    // The kind is matched by case: "rx_pma_v9.vbu" is copied, yet "RX_PMA_V2.vbu" stays beside it.
    EXPECT_EQ(import("rx_pma_v9.vbu"), 0);
    EXPECT_EQ(storeFiles(), (QStringList{"RX2_PMA_V1.vbu", "RX_PMA_V2.vbu", "TX2_QEX_V3.vbu", "TX_QEX_V1.vbu",
                                         "rx_pma_v9.vbu"}));
}

TEST_F(ReleaseImport, AFailedCopyKeepsTheReleaseThatWasThere)
{
    const QStringList before = storeFiles();
    // Gone from the stick, not a bare name, a folder on the stick.
    QDir(QString::fromStdString(stick.path())).mkdir("TX2_dir.vbu");
    for (const char *name : {"TX2_missing.vbu", "../TX2_QEX_V3.vbu", "-TX2", "TX2_dir.vbu"}) {
        EXPECT_EQ(import(name), 1) << name;
        EXPECT_EQ(storeFiles(), before) << name;
    }
    // A store that takes no writes: nothing removed, no partial copy left.
    ASSERT_EQ(::mount(store.path().c_str(), store.path().c_str(), nullptr, MS_BIND, nullptr), 0);
    // Linux ignores the read-only flag when a bind mount is first made, so it takes this second
    // remount. The store can still be listed, and the same import succeeds on a writable store.
    ASSERT_EQ(::mount(nullptr, store.path().c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
    EXPECT_EQ(import("TX2_QEX_V3.vbu"), 1);
    EXPECT_EQ(storeFiles(), before);
    ::umount(store.path().c_str());
}

// The copy is on the medium before its rename, the rename before the older
// releases go, and their removal before the import reports success: what a
// power cut keeps is what the kernel had flushed, which a kill never loses.
TEST_F(ReleaseImport, TheCopyIsFlushedBeforeItsRenameAndTheStoreAfterItAndAfterTheRemovals)
{
    iofault::record(true);
    EXPECT_EQ(import("TX2_QEX_V3.vbu"), 0);
    // Fetched before recording is switched off.
    std::vector<std::string> calls = iofault::recorded();
    iofault::record(false);

    // The store's calls only, by name in it.
    const std::string dir = store.path();
    std::vector<std::string> inStore;
    for (std::string call : calls) {
        if (call.find(dir) == std::string::npos)
            continue;
        // Repeats because a rename names the store twice. The replacement text does not contain
        // the folder's path, so the loop ends.
        for (size_t at; (at = call.find(dir)) != std::string::npos;)
            call.replace(at, dir.size(), "<store>");
        inStore.push_back(call);
    }
    // Compared as a whole, so an extra, absent or reordered call on the store fails the test.
    EXPECT_EQ(inStore, (std::vector<std::string>{
                           "fsync <store>/.import-TX2_QEX_V3.vbu",
                           "rename <store>/.import-TX2_QEX_V3.vbu <store>/TX2_QEX_V3.vbu",
                           "fsync <store>",
                           "unlink <store>/TX2_QEX_V2.vbu",
                           "unlink <store>/TX2_old.run",
                           "fsync <store>",
                       }));
}

// File calls left before the kill; set only in the forked child, so the parent's copy stays 0.
int stepsLeft = 0;

// Runs as the import's step hook. With a count of 1 the process dies at the first step. SIGKILL
// cannot be caught, so no cleanup code runs, much as in a power cut.
void killAtStep()
{
    if (--stepsLeft == 0)
        ::raise(SIGKILL);
}

// A power cut in the middle of an import: the store keeps a release of every
// kind, the one of the imported kind whole, and what the cut left beside the
// releases goes at the next import.
TEST_F(ReleaseImport, AnImportKilledAfterAnyFileCallLeavesAReleaseOfEachKindAndTheNextImportTidies)
{
    const QDir storeDir(QString::fromStdString(store.path()));
    // Each kind must have at least one release, and each release must hold either "old" or the
    // full new text; a truncated copy matches neither. Hidden files are not listed here, so a
    // partial ".import-" copy does not count as a release.
    auto expectAReleaseOfEachKind = [&] {
        for (const char *kind : {"RX_", "RX2_", "TX_", "TX2_"}) {
            const QStringList releases = storeDir.entryList({QString(kind) + "*"}, QDir::Files);
            EXPECT_FALSE(releases.isEmpty()) << kind << ": " << storeFiles().join(' ').toStdString();
            for (const QString &name : releases) {
                const std::string bytes = vosttest::readFile(store / name.toStdString());
                const bool imported = (name == "TX2_QEX_V3.vbu" && bytes == "new tx2") ||
                                      (name == "RX_PMA_V2.vbu" && bytes == "new rx");
                EXPECT_TRUE(bytes == "old" || imported)
                    << name.toStdString() << ": " << bytes;
            }
        }
    };
    int killedAt = 0;
    // Has no upper bound: each round kills one file call later, until the child finishes the
    // import before its count runs out.
    for (int step = 1;; ++step) {
        SCOPED_TRACE("killed after file call " + std::to_string(step));
        // Returns the store to the same start, hidden leftovers included, so that a step number
        // means the same call in each round.
        for (const QString &name : storeFiles())
            ASSERT_TRUE(QFile::remove(storeDir.filePath(name)));
        fillStore();
        // Left by an earlier import cut short.
        writeFile(store / ".import-TX_QEX_V0.vbu", "partial");
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // The child works on the same folders as the parent. It leaves through _exit, so it runs
        // neither the rest of the test nor the fixture's destructors.
        if (child == 0) {
            stepsLeft = step;
            setReleaseImportStepHook(killAtStep);
            ::_exit(import("TX2_QEX_V3.vbu"));
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // A normal exit means that the step lies beyond the last file call, so this round checks a
        // complete import and ends the loop.
        if (WIFEXITED(status)) {
            EXPECT_EQ(WEXITSTATUS(status), 0);
            EXPECT_EQ(storeFiles(),
                      (QStringList{"RX2_PMA_V1.vbu", "RX_PMA_V1.vbu", "TX2_QEX_V3.vbu", "TX_QEX_V1.vbu"}));
            break;
        }
        // Death by another signal would be a crash of the import and not the planned kill.
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
        killedAt = step;
        expectAReleaseOfEachKind();

        // Deliberately of another kind than the killed import: leftovers are cleared whatever kind
        // they belong to. The hook was set in the child only, so this import runs to its end.
        EXPECT_EQ(import("RX_PMA_V2.vbu"), 0);
        expectAReleaseOfEachKind();
        EXPECT_TRUE(storeDir.entryList({".import-*"}, QDir::Files | QDir::Hidden).isEmpty())
            << storeFiles().join(' ').toStdString();
    }
    // The leftover, the copy, the rename, a folder flush, two older releases.
    EXPECT_GE(killedAt, 6) << "the import made fewer file calls than expected";
}

} // namespace
