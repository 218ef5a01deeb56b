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
#include <sys/mount.h>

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
    void SetUp() override
    {
        vosttest::mountTmpfs("/mnt");
        vosttest::mountTmpfs("/mnt/usb");
        vosttest::mountTmpfs("/usr/local");
        QDir().mkpath(QStringLiteral("/usr/local/gui_files"));
    }

    // Both copies hold the largest database, and the front end has started
    // from them.
    void lay()
    {
        vosttest::mountTmpfs("/mnt/perm");
        messages.clear();
        laySound(copyAPath, checksumAPath, largest);
        laySound(copyBPath, checksumBPath, largest);
        start();
    }

    void TearDown() override { ::umount2("/mnt/perm", MNT_DETACH); }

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
        ExportActions actions;
        actions.userMessage = [this](const QString &title, const QString &text) { messages << title + "/" + text; };
        actions.runShellCommand = [](const QString &) { return 0; };
        actions.umountUsb = [] {};
        actions.wait = [](int) {};
        actions.chooseFileName = [](QString &name) {
            name = QStringLiteral("unit.vcfg");
            return true;
        };
        actions.confirmOverwrite = [] { return true; };
        return actions;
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

// Every record stays in the held document, in both copies and at the next
// start, whatever step follows the refused export.
TEST_F(unwritable_edit, anExportWhoseWriteIsRefusedLosesNoRecordInAnyLaterStep)
{
    const std::string refusedExport = "Error/Export failed. Settings could not be saved.";
    const auto setPowerMode = [](QDomDocument &d) { unitSetting(d, "Power_Mode").setAttribute("PowerMode", "Auto"); };
    const auto setVersion = [](QDomDocument &d) {
        d.documentElement().firstChildElement("RX_Devices").firstChildElement("RX").setAttribute("SW_ver", "V9");
    };
    const auto remember = [](QDomDocument &d) {
        unitSetting(d, "RememberLastUser").setAttribute("User_name", "admin");
    };
    const struct {
        const char *step;
        std::function<void(unwritable_edit &)> run;
        std::function<void(QDomDocument &)> edit; // what the step saves
        bool backupHoldsTheEdit;
        std::string messages;
    } cases[] = {
        {"a second export and a main-window save",
         [setPowerMode](unwritable_edit &t) {
             exportConfiguration(t.files(), t.stick());
             t.files().dbFileName = t.files().currentFileCheck();
             t.files().backupDatabaseFile(t.files().dbFileName);
             EXPECT_TRUE(applyDatabaseEdit(t.files(), setPowerMode, SaveProtocol::LiveCopy,
                                           [&t](const QString &title, const QString &text) {
                                               t.messages << title + "/" + text;
                                           }));
         },
         setPowerMode, false, refusedExport},
        {"a two-copy save of the database object",
         [](unwritable_edit &t) {
             xmldata object(t.window.get());
             object.updateSwVersion("rx", widestReceiver(0).ipAddr, "V9");
         },
         setVersion, true, ""},
        {"a refused pull and the log-in's save",
         [remember](unwritable_edit &t) {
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
    for (const auto &c : cases) {
        SCOPED_TRACE(c.step);
        TearDown();
        lay();
        putFile(guiSettingsPath, "autoLoginUsr=" + unwritableUser + "\n");
        exportConfiguration(files(), stick());
        // The write was refused and the carried value undone; the export
        // says it failed.
        EXPECT_EQ(messages.join('|').toStdString(), refusedExport);
        EXPECT_TRUE(held() == largest);
        EXPECT_TRUE(fileBytes(copyAPath) == largest);
        messages.clear();

        c.run(*this);

        const QByteArray saved = largestWith(c.edit);
        EXPECT_EQ(messages.join('|').toStdString(), c.messages);
        EXPECT_TRUE(held() == saved);
        EXPECT_TRUE(copiesHold(saved, c.backupHoldsTheEdit ? saved : largest));
        start();
        EXPECT_TRUE(held() == saved);
    }
}

// A document that does not read back whole (here an edit that reached it
// no copy can hold) is never let go: every step that would set it aside is
// refused and leaves it, and the copies, as they were.
TEST_F(unwritable_edit, aSnapshotThatDoesNotParseNeverBecomesTheDocument)
{
    const QByteArray other = serializeDatabase(parse(databaseNamed(QStringLiteral("other"))));
    const auto setVersion = [](QDomDocument &d) {
        d.documentElement().firstChildElement("RX_Devices").firstChildElement("RX").setAttribute("SW_ver", "V9");
    };
    const struct {
        const char *step;
        std::function<void(unwritable_edit &)> run;
        QStringList messages;
        std::function<void(QDomDocument &)> kept; // an edit that stays in memory, if any
    } cases[] = {
        {"setting it aside",
         [](unwritable_edit &t) {
             const DocumentSetAside aside(t.files().dbDocument);
             EXPECT_FALSE(aside.refusal().isEmpty());
             EXPECT_FALSE(t.files().dbDocument.isNull());
         },
         {}, nullptr},
        // The edit cannot be saved and the document before it cannot come
        // back whole: the edited one is kept, and neither copy is written.
        {"a failed two-copy save",
         [](unwritable_edit &t) {
             xmldata object(t.window.get());
             object.updateSwVersion("rx", widestReceiver(0).ipAddr, "V9");
         },
         {"Error/Settings could not be saved."}, setVersion},
        {"the export of a copy it does not hold",
         [](unwritable_edit &t) {
             exportConfiguration(t.files(), t.stick());
             EXPECT_FALSE(QFileInfo::exists(QStringLiteral("/mnt/usb/unit.vcfg")));
         },
         {"Error/Settings File has an error. Export aborted."}, nullptr},
        {"the install of a pulled copy",
         [&other](unwritable_edit &t) {
             laySound(pulledCopyPath, pulledChecksumPath, other);
             EXPECT_FALSE(installPulledCopy(t.files()));
         },
         {}, nullptr},
        {"a reload of a copy another writer left",
         [&other](unwritable_edit &t) {
             putFile(copyAPath, other);
             t.files().loadDatabaseFile();
             putFile(copyAPath, largest);
         },
         {}, nullptr},
        {"a backup of a copy another writer left",
         [&other](unwritable_edit &t) {
             laySound(copyAPath, checksumAPath, other);
             t.files().backupDatabaseFile(copyAPath);
             laySound(copyAPath, checksumAPath, largest);
         },
         {}, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.step);
        TearDown();
        lay();
        QFile::remove(guiSettingsPath);
        unitSetting(files().dbDocument, "AutoLogin").setAttribute("AutoLogUser", QString::fromUtf8(unwritableUser));
        QByteArray unwritable = held();
        ASSERT_FALSE(copyLoadFault(unwritable).isEmpty());
        if (c.kept) {
            QDomDocument edited = files().dbDocument.cloneNode(true).toDocument();
            c.kept(edited);
            unwritable = serializeDatabase(edited);
        }

        c.run(*this);

        EXPECT_EQ(messages.join('|').toStdString(), c.messages.join('|').toStdString());
        EXPECT_TRUE(held() == unwritable);
        EXPECT_TRUE(copiesHold(largest, largest));
    }
}

} // namespace
