// Saves that the file system refuses part of the way through: "/mnt/perm",
// a small tmpfs, turns read-only or fills after each file operation of each
// save step in turn. Whatever operation failed, the document the front end
// then holds is the one the next start loads, and what the user is told
// says which: the database as it was before the edit, or one only partly
// saved.
#include "atomic_file.h"
#include "configuration_export.h"
#include "database_edit.h"
#include "database_files.h"
#include "database_pull.h"
#include "database_schema.h"
#include "database_serializer.h"
#include "database_test_support.h"
#include "io_faults.h"

#include "isolation.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <sys/mount.h>
#include <unistd.h>

using namespace vostdb;
using namespace dbtest;

namespace {

const char *const perm = "/mnt/perm";
const QString fillerPath = QStringLiteral("/mnt/perm/filler");

enum class Fault { ReadOnly, Full };

void turn(Fault fault)
{
    if (fault == Fault::ReadOnly) {
        if (::mount(nullptr, perm, nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0)
            ADD_FAILURE() << "remount read-only: " << std::strerror(errno);
        return;
    }
    const int fd = ::open("/mnt/perm/filler", O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    const char block[4096] = {};
    while (::write(fd, block, sizeof block) > 0) {
    }
    ::close(fd);
}

// A reboot remounts the partition writable; a full one stays full.
void reboot(Fault fault)
{
    if (fault == Fault::ReadOnly && ::mount(nullptr, perm, nullptr, MS_REMOUNT, nullptr) != 0)
        ADD_FAILURE() << "remount writable: " << std::strerror(errno);
}

int operationsLeft = 0;
Fault pendingFault = Fault::ReadOnly;

void faultAfterCount(FileStep, const QString &)
{
    if (operationsLeft > 0 && --operationsLeft == 0)
        turn(pendingFault);
}

QByteArray withConnection(const QString &name)
{
    QDomDocument document = buildDefaultDatabase(false);
    document.documentElement().firstChildElement("Connections").firstChildElement().setAttribute("Name", name);
    return serializeDatabase(document);
}

void laySound(const QString &copy, const QString &checksum, const QByteArray &bytes)
{
    putFile(copy, bytes);
    putFile(checksum, QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex() + '\n');
}

void start(DatabaseFiles &files)
{
    files.dbFileName = files.currentFileCheck();
    files.loadDatabaseFile();
}

QDomElement unitSetting(const QDomDocument &document, const char *element)
{
    return document.documentElement().firstChildElement("Unit_Settings").firstChildElement(element);
}

void renameConnection(QDomDocument &document)
{
    document.documentElement().firstChildElement("Connections").firstChildElement().setAttribute("Name", "edited");
}

void rememberAdmin(QDomDocument &document)
{
    unitSetting(document, "RememberLastUser").setAttribute("User_name", "admin");
}

void carryAutoPowerMode(QDomDocument &document)
{
    unitSetting(document, "Power_Mode").setAttribute("PowerMode", "Auto");
}

const QString error = QStringLiteral("Error/");

// What a step that shows no box of its own would be told by one.
QStringList told(EditSave saved)
{
    if (saved == EditSave::Saved)
        return {};
    return {error + (saved == EditSave::Undone ? settingsNotSavedText : settingsPartlySavedText)};
}

struct SaveStep {
    const char *name;
    std::function<void(QDomDocument &)> edit;
    // Runs the step on a front end started from the copies; what the user
    // was shown goes to `messages`.
    std::function<void(DatabaseFiles &, QStringList &messages)> run;
    QStringList saved, notSaved, partlySaved;
};

const SaveStep saveSteps[] = {
    {"mainWindowSave", renameConnection,
     [](DatabaseFiles &files, QStringList &messages) {
         files.dbFileName = files.currentFileCheck();
         files.backupDatabaseFile(files.dbFileName);
         applyDatabaseEdit(files, renameConnection, SaveProtocol::LiveCopy,
                           [&messages](const QString &title, const QString &text) { messages << title + "/" + text; });
     },
     {}, {error + settingsNotSavedText}, {error + settingsPartlySavedText}},
    {"twoCopySave", renameConnection,
     [](DatabaseFiles &files, QStringList &messages) {
         const DatabaseSnapshot before(files.dbDocument);
         renameConnection(files.dbDocument);
         saveDatabaseEdit(
             files, before, SaveProtocol::BothCopies,
             [&messages](const QString &title, const QString &text) { messages << title + "/" + text; }, "xmldata");
     },
     {}, {error + settingsNotSavedText}, {error + settingsPartlySavedText}},
    {"importOnAManagedReceiver", carryAutoPowerMode,
     [](DatabaseFiles &files, QStringList &messages) {
         const DatabaseSnapshot before(files.dbDocument, DatabaseSnapshot::Check::Now);
         carryAutoPowerMode(files.dbDocument);
         messages << told(saveOrUndoEdit(files, before, SaveProtocol::CopyA));
     },
     {}, {error + settingsNotSavedText}, {error + settingsPartlySavedText}},
    {"logInsRememberedUser", rememberAdmin,
     [](DatabaseFiles &files, QStringList &messages) {
         files.dbFileName = files.currentFileCheck();
         files.backupDatabaseFile(files.dbFileName);
         AttributeEdits edits;
         edits.set(unitSetting(files.dbDocument, "RememberLastUser"), "User_name", "admin");
         messages << told(saveOrUndoEdit(files, edits, SaveProtocol::LiveCopy, "LoginDialog"));
     },
     {}, {error + settingsNotSavedText}, {error + settingsPartlySavedText}},
    {"exportsCarriedSettings", carryAutoPowerMode,
     [](DatabaseFiles &files, QStringList &messages) {
         putFile(guiSettingsPath, "power_mode=SIGNAGE\n");
         exportConfiguration(files, stickExportActions([&messages](const QString &title, const QString &text) {
                 messages << title + "/" + text;
             }));
     },
     {"Information/Export successfully completed."}, {error + "Export failed. " + settingsNotSavedText},
     {error + "Export failed. " + settingsPartlySavedText}},
};

void PrintTo(const SaveStep &step, std::ostream *out)
{
    *out << step.name;
}

class refused_save : public PermWorld, public testing::WithParamInterface<SaveStep> {
protected:
    void SetUp() override
    {
        vosttest::mountTmpfs("/mnt");
        vosttest::mountTmpfs("/mnt/usb");
        vosttest::mountTmpfs("/usr/local");
        QDir().mkpath(QStringLiteral("/usr/local/gui_files"));
    }

    void TearDown() override { setFileStepHook(nullptr); }

    // A small partition as a main-window save leaves it: copy A holds the
    // current database, copy B the one before.
    void lay()
    {
        ::umount2(perm, MNT_DETACH);
        QDir().mkpath(QLatin1String(perm));
        ASSERT_EQ(::mount("tmpfs", perm, "tmpfs", 0, "size=256k,mode=0755"), 0) << std::strerror(errno);
        laySound(copyAPath, checksumAPath, current);
        laySound(copyBPath, checksumBPath, older);
    }

    const QByteArray current = withConnection(QStringLiteral("current"));
    const QByteArray older = withConnection(QStringLiteral("older"));
};

TEST_P(refused_save, theFrontEndHoldsWhatTheNextStartLoadsAndSaysWhich)
{
    const SaveStep &step = GetParam();
    QDomDocument edit = parse(current);
    step.edit(edit);
    const QByteArray edited = serializeDatabase(edit);

    for (const Fault fault : {Fault::ReadOnly, Fault::Full}) {
        int notSaved = 0;
        for (int after = 0;; ++after) {
            SCOPED_TRACE((fault == Fault::ReadOnly ? "read-only" : "full") + std::string(" after file operation ")
                         + std::to_string(after));
            lay();
            DatabaseFiles files(host());
            start(files);
            ASSERT_TRUE(serializeDatabase(files.dbDocument) == current);
            messages.clear();
            pendingFault = fault;
            operationsLeft = after;
            if (after == 0)
                turn(fault);
            setFileStepHook(faultAfterCount);
            step.run(files, messages);
            setFileStepHook(nullptr);
            const bool faulted = operationsLeft == 0;
            const QByteArray held = serializeDatabase(files.dbDocument);
            const QStringList said = messages;

            reboot(fault);
            DatabaseFiles next(host());
            start(next);
            EXPECT_TRUE(serializeDatabase(next.dbDocument) == held)
                << "held:\n" << held.toStdString() << "next start:\n" << next.dbDocument.toString(1).toStdString();
            if (said == step.saved) {
                EXPECT_TRUE(held == edited);
            } else if (said == step.notSaved) {
                EXPECT_TRUE(held == current);
                ++notSaved;
            } else {
                EXPECT_EQ(said.join('|').toStdString(), step.partlySaved.join('|').toStdString());
                EXPECT_TRUE(held == edited || held == older);
            }
            // Nothing is left of the refused temporaries; what is not the
            // database's is left alone.
            QStringList names = QDir(QLatin1String(perm)).entryList(QDir::Files);
            names.removeAll(QStringLiteral("VostDataA.xml"));
            names.removeAll(QStringLiteral("VostDataB.xml"));
            names.removeAll(QStringLiteral("checksumA"));
            names.removeAll(QStringLiteral("checksumB"));
            EXPECT_EQ(names.join(' ').toStdString(), fault == Fault::Full && faulted ? "filler" : "");
            if (HasFailure())
                return;
            if (!faulted) {
                EXPECT_EQ(said.join('|').toStdString(), step.saved.join('|').toStdString());
                break;
            }
        }
        EXPECT_GT(notSaved, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Steps, refused_save, testing::ValuesIn(saveSteps),
                         [](const testing::TestParamInfo<SaveStep> &info) { return std::string(info.param.name); });

// A path held by a directory refuses one file for good, while the rest of
// the partition takes what the undo writes back.
class blocked_save : public PermWorld {
protected:
    // Copy A holds the current database, copy B the one before, and the
    // front end has started from them.
    void SetUp() override
    {
        PermWorld::SetUp();
        messages.clear();
        laySound(copyAPath, checksumAPath, current);
        laySound(copyBPath, checksumBPath, older);
        files = std::make_unique<DatabaseFiles>(host());
        start(*files);
        renamed.clear();
        setFileStepHook(recordRenames);
    }
    void TearDown() override { setFileStepHook(nullptr); }

    void block(const QString &path)
    {
        QFile::remove(path);
        ASSERT_TRUE(QDir().mkpath(path + "/in-the-way"));
    }

    const QByteArray current = withConnection(QStringLiteral("current"));
    const QByteArray older = withConnection(QStringLiteral("older"));
    std::unique_ptr<DatabaseFiles> files;
};

// The undo writes back only the copies the save replaced, the last first,
// and stops at the first file it cannot write. The save writes copy B, then
// copy A, each with its checksum file.
TEST_F(blocked_save, theUndoRewritesOnlyWhatTheSaveReplaced)
{
    const struct {
        const char *name;
        QString blocked; // empty: the edit holds a character no copy can
        QStringList renamed;
        bool undone;
    } cases[] = {
        {"nothing written", QString(), {}, true},
        {"copy B refused", copyBPath, {}, true},
        // Copy B is written back; its checksum file still refuses, and copy
        // A, sound as it was, is what the next start loads.
        {"checksum B refused", checksumBPath, {copyBPath, copyBPath}, true},
        {"copy A refused", copyAPath, {copyBPath, checksumBPath, copyBPath, checksumBPath}, true},
        // Copy A is written back first; its checksum file still refuses, and
        // copy B, sound with the edit, is what the next start loads.
        {"checksum A refused", checksumAPath, {copyBPath, checksumBPath, copyAPath, copyAPath}, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        if (!c.blocked.isEmpty())
            block(c.blocked);
        QDomDocument edit = files->dbDocument.cloneNode(true).toDocument();
        renameConnection(edit);
        if (c.blocked.isEmpty())
            unitSetting(edit, "AutoLogin").setAttribute("AutoLogUser", QString(QChar(0xFFFF)));
        const QByteArray edited = serializeDatabase(edit);

        const DatabaseSnapshot before(files->dbDocument);
        files->dbDocument = edit;
        EXPECT_FALSE(saveDatabaseEdit(
            *files, before, SaveProtocol::BothCopies,
            [this](const QString &title, const QString &text) { messages << title + "/" + text; }, "xmldata"));

        EXPECT_EQ(renamed.join(' ').toStdString(), c.renamed.join(' ').toStdString());
        EXPECT_EQ(messages.join('|'), error + (c.undone ? settingsNotSavedText : settingsPartlySavedText));
        const QByteArray held = serializeDatabase(files->dbDocument);
        EXPECT_TRUE(held == (c.undone ? current : edited));
        if (c.blocked != copyBPath && c.blocked != checksumBPath) {
            const QByteArray &copyB = c.blocked.isEmpty() ? older : c.blocked == copyAPath ? current : edited;
            EXPECT_TRUE(fileBytes(copyBPath) == copyB);
        }
        DatabaseFiles next(host());
        start(next);
        EXPECT_TRUE(serializeDatabase(next.dbDocument) == held);
        TearDown();
    }
}

// A rename that reports a failure but has replaced the copy, or one after
// which the folder cannot be flushed: the save is refused, the undo writes
// the copy back all the same, and both copies are left sound with the
// database before the edit.
TEST_F(blocked_save, aReplacementThatTookEffectDespiteAnErrorIsUndoneToo)
{
    const struct {
        const char *name;
        iofault::Call call;
        QString path;
    } faults[] = {
        {"copy A's rename", iofault::Call::Rename, copyAPath},
        {"the folder's flush", iofault::Call::Fsync, QStringLiteral("/mnt/perm")},
    };
    const struct {
        const char *name;
        std::function<void()> prepare;
        SaveProtocol protocol;
    } saves[] = {
        {"main-window save",
         [this] {
             files->dbFileName = files->currentFileCheck();
             files->backupDatabaseFile(files->dbFileName);
         },
         SaveProtocol::LiveCopy},
        {"two-copy save", [] {}, SaveProtocol::BothCopies},
    };
    for (const auto &fault : faults) {
        for (const auto &c : saves) {
            SCOPED_TRACE(std::string(fault.name) + " in a " + c.name);
            SetUp();
            c.prepare();
            const DatabaseSnapshot before(files->dbDocument);
            renameConnection(files->dbDocument);
            iofault::failOn(fault.call, fault.path);
            const bool saved = saveDatabaseEdit(
                *files, before, c.protocol,
                [this](const QString &title, const QString &text) { messages << title + "/" + text; }, "xmldata");
            EXPECT_EQ(iofault::failed(), 1);
            iofault::clear();

            EXPECT_FALSE(saved);
            EXPECT_EQ(messages.join('|'), error + settingsNotSavedText);
            EXPECT_TRUE(serializeDatabase(files->dbDocument) == current);
            EXPECT_TRUE(fileBytes(copyAPath) == current);
            EXPECT_TRUE(bothCopiesAreSound());
            TearDown();
        }
    }
}

// The schema upgrade at start cannot write checksum A: the front end holds
// what the next start loads, upgraded as that start upgrades it.
TEST_F(blocked_save, anUpgradeWhoseChecksumCannotBeWrittenHoldsWhatTheNextStartLoads)
{
    auto earlierSchema = [](const QByteArray &bytes) {
        QDomDocument document = parse(bytes);
        document.documentElement().removeChild(document.documentElement().firstChildElement("TX_Devices"));
        return serializeDatabase(document);
    };
    laySound(copyAPath, checksumAPath, earlierSchema(current));
    laySound(copyBPath, checksumBPath, earlierSchema(older));
    files = std::make_unique<DatabaseFiles>(host());
    start(*files);
    block(checksumAPath);

    testing::internal::CaptureStdout();
    files->upgradeDatabaseSchema();
    const std::string out = testing::internal::GetCapturedStdout();

    EXPECT_NE(out.find("MainWindow: Schema upgrade not saved, applied in memory only"), std::string::npos) << out;
    DatabaseFiles next(host());
    start(next);
    addMissingSchemaParts(next.dbDocument);
    EXPECT_TRUE(serializeDatabase(next.dbDocument) == serializeDatabase(files->dbDocument))
        << "held:\n" << files->dbDocument.toString(1).toStdString() << "next start:\n"
        << next.dbDocument.toString(1).toStdString();
    QDomDocument olderUpgraded = parse(earlierSchema(older));
    addMissingSchemaParts(olderUpgraded);
    EXPECT_TRUE(sameTree(olderUpgraded, files->dbDocument));
}

// The pulled copy is installed, and its checksum file's rename or the
// folder's flush fails: whether the checksum file followed or not, the front
// end holds the pulled database, and so does the next start, never copy B,
// a save behind. A checksum file that did not follow waits beside copy A for
// the next check, and copy B is made copy A's twin should it never get in.
TEST_F(blocked_save, aPullWhoseChecksumCannotFollowItsCopyHoldsWhatTheNextStartLoads)
{
    const QByteArray pulled = withConnection(QStringLiteral("pulled"));
    const struct {
        const char *name;
        std::function<void()> fault;
        bool installed;
        bool copyBTwin;
    } cases[] = {
        {"checksum A's place held by a directory", [this] { block(checksumAPath); }, false, true},
        {"checksum A's rename refused",
         [] { iofault::failOn(iofault::Call::RefusedRename, checksumAPath); }, false, true},
        {"checksum A's rename done but reported failed",
         [] { iofault::failOn(iofault::Call::Rename, checksumAPath); }, true, false},
        {"copy A's rename done but reported failed", [] { iofault::failOn(iofault::Call::Rename, copyAPath); }, true,
         false},
        {"the folder's flush", [] { iofault::failOn(iofault::Call::Fsync, QStringLiteral("/mnt/perm"), -1); }, true,
         false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        laySound(pulledCopyPath, pulledChecksumPath, pulled);
        c.fault();

        EXPECT_EQ(installPulledCopy(*files), c.installed);
        EXPECT_GT(iofault::failed() + int(QFileInfo(checksumAPath).isDir()), 0);
        iofault::clear();

        EXPECT_TRUE(serializeDatabase(files->dbDocument) == pulled);
        EXPECT_TRUE(fileBytes(copyBPath) == (c.copyBTwin ? pulled : older));
        DatabaseFiles next(host());
        start(next);
        EXPECT_TRUE(serializeDatabase(next.dbDocument) == pulled)
            << "next start:\n" << next.dbDocument.toString(1).toStdString();
        EXPECT_FALSE(QFile::exists(pulledChecksumPath));
        TearDown();
    }
}

} // namespace
