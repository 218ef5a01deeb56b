// An edit that no copy can hold (a character XML does not allow) on the
// largest database: it is undone rather than kept in memory, and a held
// document that would not read back whole is never let go, so no later step
// puts a tree cut short in its place and saves it over the copies.
#include "configuration_export.h"
#include "database_copy_reader.h"
#include "database_edit.h"
#include "database_files.h"
#include "database_pull.h"
#include "database_serializer.h"
#include "database_test_support.h"
#include "database_window_fake.h"
#include "largest_database.h"
#include "xmldata.h"

#include "isolation.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <functional>

using namespace vostdb;
using namespace dbtest;

namespace {

// U+FFFF as UTF-8: read from the settings file as it stands, refused by
// every parser of a copy.
const QByteArray unwritableUser = "ab\xEF\xBF\xBF" "cd";

QDomElement unitSetting(const QDomDocument &document, const char *element)
{
    return document.documentElement().firstChildElement("Unit_Settings").firstChildElement(element);
}

QByteArray checksumOf(const QByteArray &bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex() + '\n';
}

void laySound(const QString &copy, const QString &checksum, const QByteArray &bytes)
{
    putFile(copy, bytes);
    putFile(checksum, checksumOf(bytes));
}

// Both copies hold these bytes, each with its checksum file.
testing::AssertionResult copiesHold(const QByteArray &a, const QByteArray &b)
{
    if (fileBytes(copyAPath) != a || fileBytes(checksumAPath) != checksumOf(a))
        return testing::AssertionFailure() << "copy A or its checksum is not what was expected";
    if (fileBytes(copyBPath) != b || fileBytes(checksumBPath) != checksumOf(b))
        return testing::AssertionFailure() << "copy B or its checksum is not what was expected";
    return testing::AssertionSuccess();
}

class unwritable_edit : public testing::Test {
protected:
    // Both copies hold the largest database, and the front end has started
    // from them.
    void SetUp() override
    {
        vosttest::mountTmpfs("/mnt");
        vosttest::mountTmpfs("/mnt/perm");
        vosttest::mountTmpfs("/mnt/usb");
        vosttest::mountTmpfs("/usr/local");
        QDir().mkpath(QStringLiteral("/usr/local/gui_files"));

        messages.clear();
        laySound(copyAPath, checksumAPath, largest);
        laySound(copyBPath, checksumBPath, largest);
        start();
    }

public:
    // As the front end starts: check, then load.
    void start()
    {
        window = std::make_unique<FakeWindow>(DatabaseHost{
            [] { return true; }, [this](const QString &title, const QString &text) { messages << title + "/" + text; }});
        files().dbFileName = files().currentFileCheck();
        files().loadDatabaseFile();
        ASSERT_EQ(files().dbFileName, copyAPath);
    }

    DatabaseFiles &files() { return window->files; }

    QByteArray held() { return serializeDatabase(files().dbDocument); }

    // The largest database with `edit` made to it, as its copy holds it.
    QByteArray largestWith(const std::function<void(QDomDocument &)> &edit)
    {
        QDomDocument document = parse(largest);
        edit(document);
        return serializeDatabase(document);
    }

    ExportActions stick()
    {
        return stickExportActions([this](const QString &title, const QString &text) { messages << title + "/" + text; });
    }

    static void SetUpTestSuite()
    {
        largest = serializeDatabase(largestDatabase());
        ASSERT_TRUE(copyLoadFault(largest).isEmpty());
    }

    static QByteArray largest;
    std::unique_ptr<FakeWindow> window;
    QStringList messages;
};

QByteArray unwritable_edit::largest;

void setPowerMode(QDomDocument &d)
{
    unitSetting(d, "Power_Mode").setAttribute("PowerMode", "Auto");
}

void setVersion(QDomDocument &d)
{
    d.documentElement().firstChildElement("RX_Devices").firstChildElement("RX").setAttribute("SW_ver", "V9");
}

void remember(QDomDocument &d)
{
    unitSetting(d, "RememberLastUser").setAttribute("User_name", "admin");
}

QByteArray otherDatabase()
{
    return serializeDatabase(parse(databaseNamed(QStringLiteral("other"))));
}

const std::string refusedExport = "Error/Export failed. Settings could not be saved.";

// A step after an export whose write of the carried settings was refused.
struct LaterStep {
    const char *name;
    std::function<void(unwritable_edit &)> run;
    std::function<void(QDomDocument &)> edit; // what the step saves
    bool backupHoldsTheEdit;
    std::string messages;
};

const LaterStep laterSteps[] = {
    {"aSecondExportAndAMainWindowSave",
     [](unwritable_edit &t) {
         exportConfiguration(t.files(), t.stick());
         t.files().dbFileName = t.files().currentFileCheck();
         t.files().backupDatabaseFile(t.files().dbFileName);
         EXPECT_TRUE(applyDatabaseEdit(t.files(), setPowerMode, SaveProtocol::LiveCopy,
                                       [&t](const QString &title, const QString &text) {
                                           t.messages << title + "/" + text;
                                       }));
     },
     setPowerMode, false, refusedExport},
    {"aTwoCopySaveOfTheDatabaseObject",
     [](unwritable_edit &t) {
         xmldata object(t.window.get());
         object.updateSwVersion("rx", widestReceiver(0).ipAddr, "V9");
     },
     setVersion, true, ""},
    {"aRefusedPullAndTheLogInsSave",
     [](unwritable_edit &t) {
         // A sound checksum for a copy that is no database.
         laySound(pulledCopyPath, pulledChecksumPath, "<Data><Connections>");
         EXPECT_FALSE(installPulledCopy(t.files()));
         const QString path = t.files().currentFileCheck();
         t.files().backupDatabaseFile(path);
         remember(t.files().dbDocument);
         EXPECT_TRUE(t.files().writeDatabaseCopy(path));
         EXPECT_TRUE(t.files().writeChecksumFile(path));
     },
     remember, false, ""},
};

void PrintTo(const LaterStep &step, std::ostream *out)
{
    *out << step.name;
}

class unwritable_export : public unwritable_edit, public testing::WithParamInterface<LaterStep> {};

// Every record stays in the held document, in both copies and at the next
// start, whatever step follows the refused export.
TEST_P(unwritable_export, losesNoRecordInAnyLaterStep)
{
    const LaterStep &step = GetParam();
    putFile(guiSettingsPath, "autoLoginUsr=" + unwritableUser + "\n");
    exportConfiguration(files(), stick());
    // The write was refused and the carried value undone; the export says
    // it failed.
    EXPECT_EQ(messages.join('|').toStdString(), refusedExport);
    EXPECT_TRUE(held() == largest);
    EXPECT_TRUE(fileBytes(copyAPath) == largest);
    messages.clear();

    step.run(*this);

    const QByteArray saved = largestWith(step.edit);
    EXPECT_EQ(messages.join('|').toStdString(), step.messages);
    EXPECT_TRUE(held() == saved);
    EXPECT_TRUE(copiesHold(saved, step.backupHoldsTheEdit ? saved : largest));
    start();
    EXPECT_TRUE(held() == saved);
}

INSTANTIATE_TEST_SUITE_P(AfterARefusedExport, unwritable_export, testing::ValuesIn(laterSteps),
                         [](const testing::TestParamInfo<LaterStep> &info) { return std::string(info.param.name); });

// A step that would let the held document go, or replace it.
struct SettingAside {
    const char *name;
    std::function<void(unwritable_edit &)> run;
    QStringList messages;
    std::function<void(QDomDocument &)> kept; // an edit that stays in memory, if any
};

const SettingAside settingAsideSteps[] = {
    {"settingItAside",
     [](unwritable_edit &t) {
         const DocumentSetAside aside(t.files().dbDocument);
         EXPECT_FALSE(aside.refusal().isEmpty());
         EXPECT_FALSE(t.files().dbDocument.isNull());
     },
     {}, nullptr},
    // The edit cannot be saved and the document before it cannot come back
    // whole: the edited one is kept, and neither copy is written.
    {"aFailedTwoCopySave",
     [](unwritable_edit &t) {
         xmldata object(t.window.get());
         object.updateSwVersion("rx", widestReceiver(0).ipAddr, "V9");
     },
     {"Error/Settings could not be saved."}, setVersion},
    {"theExportOfACopyItDoesNotHold",
     [](unwritable_edit &t) {
         exportConfiguration(t.files(), t.stick());
         EXPECT_FALSE(QFileInfo::exists(QStringLiteral("/mnt/usb/unit.vcfg")));
     },
     {"Error/Settings File has an error. Export aborted."}, nullptr},
    {"theInstallOfAPulledCopy",
     [](unwritable_edit &t) {
         laySound(pulledCopyPath, pulledChecksumPath, otherDatabase());
         EXPECT_FALSE(installPulledCopy(t.files()));
     },
     {}, nullptr},
    {"aReloadOfACopyAnotherWriterLeft",
     [](unwritable_edit &t) {
         putFile(copyAPath, otherDatabase());
         t.files().loadDatabaseFile();
         putFile(copyAPath, unwritable_edit::largest);
     },
     {}, nullptr},
    {"aBackupOfACopyAnotherWriterLeft",
     [](unwritable_edit &t) {
         laySound(copyAPath, checksumAPath, otherDatabase());
         t.files().backupDatabaseFile(copyAPath);
         laySound(copyAPath, checksumAPath, unwritable_edit::largest);
     },
     {}, nullptr},
};

void PrintTo(const SettingAside &step, std::ostream *out)
{
    *out << step.name;
}

class unwritable_held : public unwritable_edit, public testing::WithParamInterface<SettingAside> {};

// A document that does not read back whole (here an edit that reached it
// no copy can hold) is never let go: every step that would set it aside is
// refused and leaves it, and the copies, as they were.
TEST_P(unwritable_held, aSnapshotThatDoesNotParseNeverBecomesTheDocument)
{
    const SettingAside &step = GetParam();
    QFile::remove(guiSettingsPath);
    unitSetting(files().dbDocument, "AutoLogin").setAttribute("AutoLogUser", QString::fromUtf8(unwritableUser));
    QByteArray unwritable = held();
    ASSERT_FALSE(copyLoadFault(unwritable).isEmpty());
    if (step.kept) {
        QDomDocument edited = files().dbDocument.cloneNode(true).toDocument();
        step.kept(edited);
        unwritable = serializeDatabase(edited);
    }

    step.run(*this);

    EXPECT_EQ(messages.join('|').toStdString(), step.messages.join('|').toStdString());
    EXPECT_TRUE(held() == unwritable);
    EXPECT_TRUE(copiesHold(largest, largest));
}

INSTANTIATE_TEST_SUITE_P(LettingGo, unwritable_held, testing::ValuesIn(settingAsideSteps),
                         [](const testing::TestParamInfo<SettingAside> &info) { return std::string(info.param.name); });

} // namespace
