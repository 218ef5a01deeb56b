// The configuration export with the stick played by a directory that the
// export's own mount command brings to "/mnt/usb" (in a private mount
// namespace, under a private "/mnt" and "/usr/local"): what reaches the stick,
// deciphered by the cipher and by the independent reading of the format, what
// happens to the database, and every ending.
#include "config_cipher.h"
#include "configuration_export.h"
#include "database_schema.h"
#include "database_copy_reader.h"
#include "database_serializer.h"
#include "database_test_support.h"
#include "io_faults.h"

#include "isolation.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <sys/mount.h>
#include <sys/stat.h>

using namespace vostdb;
using namespace dbtest;

namespace {

const QString stickDir = QStringLiteral("/mnt/stick");

class configuration_export : public testing::Test {
protected:
    void SetUp() override
    {
        messages.clear();
        commands.clear();
        waits.clear();
        dialogs = questions = 0;
        vosttest::mountTmpfs("/mnt");
        vosttest::mountTmpfs("/mnt/perm");
        vosttest::mountTmpfs("/usr/local");
        vosttest::mountTmpfs(stickDir.toStdString());
        QDir().mkpath(usbMountPoint);
        QDir().mkpath(QStringLiteral("/usr/local/gui_files"));

        // Two sound copies of a new receiver database, as after a two-copy save.
        files.dbDocument = buildDefaultDatabase(false);
        files.dbFileName = copyAPath;
        ASSERT_TRUE(files.saveBothCopies("test"));
        putFile(guiSettingsPath, "autoLoginUsr=admin\npower_mode=DESKTOP\nrememberLastUsrName=\n");

        actions.userMessage = [this](const QString &title, const QString &text) {
            messages << title + QLatin1Char('/') + text;
        };
        actions.runShellCommand = [this](const QString &command) {
            commands << command;
            if (command == QLatin1String("umount -l /mnt/usb"))
                ::umount2("/mnt/usb", MNT_DETACH);
            else if (command == QLatin1String("mount /dev/sda1 /mnt/usb") && stickPresent)
                return ::mount("/mnt/stick", "/mnt/usb", nullptr, MS_BIND, nullptr);
            return 0;
        };
        actions.umountUsb = [this] {
            commands << QStringLiteral("UmountUsbFromGUI");
            ::umount2("/mnt/usb", MNT_DETACH);
        };
        actions.wait = [this](int seconds) { waits << seconds; };
        actions.chooseFileName = [this](QString &name) {
            ++dialogs;
            name = typedName;
            return !cancel;
        };
        actions.confirmOverwrite = [this] {
            ++questions;
            return overwrite;
        };
    }

    void run() { exportConfiguration(files, actions); }

    static bool mounted()
    {
        QFile mounts(QStringLiteral("/proc/mounts"));
        mounts.open(QIODevice::ReadOnly);
        return mounts.readAll().contains(" /mnt/usb ");
    }

    QDomElement setting(const QDomDocument &d, const char *element)
    {
        return d.documentElement().firstChildElement("Unit_Settings").firstChildElement(element);
    }

    // The XML of a file on the stick, deciphered with the export key.
    QByteArray deciphered(const QString &name)
    {
        ConfigCipher cipher(configFileKey());
        const QByteArray text = cipher.decryptBase64ToBytes(QString::fromLatin1(fileBytes(stickDir + "/" + name)));
        EXPECT_EQ(cipher.lastErrorCode(), ConfigCipher::cipherOk);
        return text;
    }

    DatabaseFiles files{DatabaseHost{[] { return false; }, [](const QString &, const QString &) {}}};
    ExportActions actions;
    QStringList messages;
    QStringList commands;
    QList<int> waits;
    bool stickPresent = true;
    QString typedName = QStringLiteral("unit7.vcfg");
    bool cancel = false;
    bool overwrite = true;
    int dialogs = 0;
    int questions = 0;
};

TEST_F(configuration_export, writesTheEncipheredDatabaseWithTheLocalSettingsToTheStick)
{
    putFile(guiSettingsPath, "autoLoginUsr=bob\npower_mode=SIGNAGE\nrememberLastUsrName=ann\nother=1\n");
    const QByteArray backupBefore = fileBytes(copyBPath);
    run();

    EXPECT_EQ(messages, QStringList{"Information/Export successfully completed."});
    EXPECT_EQ(commands, (QStringList{"umount -l /mnt/usb", "mount /dev/sda1 /mnt/usb", "sync", "UmountUsbFromGUI"}));
    EXPECT_EQ(waits, (QList<int>{1, 3}));
    EXPECT_FALSE(mounted());
    EXPECT_FALSE(QFileInfo::exists(exportTemporaryPath));

    // The live copy now carries the three settings; the backup is untouched.
    const QDomDocument live = parseFile(copyAPath);
    EXPECT_EQ(setting(live, "Power_Mode").attribute("PowerMode"), "Auto");
    EXPECT_EQ(setting(live, "AutoLogin").attribute("AutoLogUser"), "bob");
    EXPECT_EQ(setting(live, "RememberLastUser").attribute("User_name"), "ann");
    EXPECT_TRUE(copyIsSound(copyAPath, checksumAPath));
    EXPECT_EQ(fileBytes(copyBPath), backupBefore);

    // The file is Base64 text without line breaks that deciphers to the live
    // copy, for the cipher and for the independent reading of the format.
    const QByteArray onStick = fileBytes(stickDir + "/unit7.vcfg");
    EXPECT_FALSE(onStick.contains('\n'));
    EXPECT_TRUE(sameTree(live, parse(deciphered("unit7.vcfg"))));
    QProcess oracle;
    oracle.start(QStringLiteral(VCFG_ORACLE), {"decode", QString::number(configFileKey(), 16)});
    ASSERT_TRUE(oracle.waitForStarted(10000));
    oracle.write(onStick);
    oracle.closeWriteChannel();
    ASSERT_TRUE(oracle.waitForFinished(30000));
    EXPECT_EQ(oracle.exitCode(), 0);
    EXPECT_TRUE(sameTree(live, parse(oracle.readAllStandardOutput())));
}

TEST_F(configuration_export, theDatabaseIsRewrittenOnlyForSettingsTheFileReallyGives)
{
    struct Case {
        const char *behaviour;
        QByteArray settings; // null: no settings file
        const char *powerMode, *autoLogin, *lastUser;
        bool rewritten;
    };
    const Case cases[] = {
        {"settings equal to the database", "autoLoginUsr=admin\npower_mode=DESKTOP\nrememberLastUsrName=\n",
         "Manual", "admin", "", false},
        {"an unreadable settings file", QByteArray(), "Manual", "admin", "", false},
        {"a power mode word the database does not know", "power_mode=TURBO\n", "Manual", "admin", "", false},
        {"a settings file without some keys", "rememberLastUsrName=eve\n", "Manual", "admin", "eve", true},
        {"a line without \"=\" empties the value", "autoLoginUsr\n", "Manual", "", "", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.behaviour);
        SetUp();
        if (c.settings.isNull())
            QFile::remove(guiSettingsPath);
        else
            putFile(guiSettingsPath, c.settings);
        struct stat before {};
        ::stat("/mnt/perm/VostDataA.xml", &before);
        run();
        EXPECT_EQ(messages, QStringList{"Information/Export successfully completed."});
        struct stat after {};
        ::stat("/mnt/perm/VostDataA.xml", &after);
        EXPECT_EQ(before.st_ino != after.st_ino, c.rewritten);
        const QDomDocument exported = parse(deciphered("unit7.vcfg"));
        EXPECT_EQ(setting(exported, "Power_Mode").attribute("PowerMode"), c.powerMode);
        EXPECT_EQ(setting(exported, "AutoLogin").attribute("AutoLogUser"), c.autoLogin);
        EXPECT_EQ(setting(exported, "RememberLastUser").attribute("User_name"), c.lastUser);
        EXPECT_TRUE(sameTree(files.dbDocument, exported));
    }
}

TEST_F(configuration_export, choosesTheSoundCopyOrEndsWithAnError)
{
    struct Case {
        const char *behaviour;
        bool breakA, removeA, breakB, removeB;
        const char *message;
        const char *exportedConnection; // null: nothing on the stick
    };
    const Case cases[] = {
        {"a corrupt live copy and a good backup export the backup", true, false, false, false,
         "Information/Export successfully completed.", "backup"},
        {"a missing live copy and a good backup export the backup", false, true, false, false,
         "Information/Export successfully completed.", "backup"},
        {"both copies corrupt", true, false, true, false, "Error/Settings File has an error. Export aborted.",
         nullptr},
        {"a corrupt live copy and no backup", true, false, false, true,
         "Error/Settings File has an error. Export aborted.", nullptr},
        {"no copy at all", false, true, false, true, "Error/Export failed. Settings file not found.", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.behaviour);
        SetUp();
        putFile(copyBPath, databaseNamed(QStringLiteral("backup")));
        putFile(checksumBPath, md5sumLine(copyBPath));
        if (c.breakA)
            putFile(checksumAPath, "0\n");
        if (c.removeA)
            QFile::remove(copyAPath);
        if (c.breakB)
            putFile(checksumBPath, "0\n");
        if (c.removeB)
            QFile::remove(copyBPath);
        files.dbFileName = QString(); // nothing is carried into a copy here
        run();
        EXPECT_EQ(messages, QStringList{c.message});
        EXPECT_FALSE(mounted());
        if (c.exportedConnection) {
            const QDomDocument exported = parse(deciphered("unit7.vcfg"));
            EXPECT_EQ(exported.documentElement().firstChildElement("Connections").firstChildElement().attribute("Name"),
                      c.exportedConnection);
        } else {
            EXPECT_TRUE(QDir(stickDir).entryList(QDir::Files).isEmpty());
            EXPECT_EQ(dialogs, 0);
        }
    }
}

TEST_F(configuration_export, withoutAStickNothingIsAskedOrWritten)
{
    stickPresent = false;
    run();
    EXPECT_EQ(messages, QStringList{"Error/Export failed. USB not found."});
    EXPECT_EQ(commands.last(), "UmountUsbFromGUI");
    EXPECT_EQ(dialogs, 0);
    EXPECT_FALSE(QFileInfo::exists(exportTemporaryPath));
}

TEST_F(configuration_export, aCancelledDialogOrAnUnsafeNameWritesNothingOnTheStick)
{
    struct Case {
        const char *name;
        bool cancel;
        bool told; // a refused name once ended the export without a word
    };
    const Case cases[] = {{"unit7.vcfg", true, false},     {"../unit7.vcfg", false, true},
                          {"dir/unit7.vcfg", false, true}, {".hidden.vcfg", false, true},
                          {"-o.vcfg", false, true},        {"", false, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        typedName = QLatin1String(c.name);
        cancel = c.cancel;
        run();
        EXPECT_EQ(messages, c.told ? QStringList{"Error/Export failed. File name not valid."} : QStringList());
        EXPECT_EQ(commands.last(), "UmountUsbFromGUI");
        EXPECT_FALSE(mounted());
        EXPECT_TRUE(QDir(stickDir).entryList(QDir::Files | QDir::Hidden).isEmpty());
        EXPECT_TRUE(QDir(QStringLiteral("/mnt")).entryList({"unit7.vcfg"}, QDir::Files).isEmpty());
    }
}

TEST_F(configuration_export, anExistingFileIsReplacedOnlyWhenTheUserSaysYes)
{
    putFile(stickDir + "/unit7.vcfg", "kept");
    overwrite = false;
    run();
    EXPECT_EQ(questions, 1);
    EXPECT_TRUE(messages.isEmpty());
    EXPECT_EQ(fileBytes(stickDir + "/unit7.vcfg"), "kept");
    EXPECT_TRUE(QFileInfo::exists(exportTemporaryPath)) << "left in place after No";
    EXPECT_FALSE(mounted());

    overwrite = true;
    run();
    const QByteArray first = fileBytes(stickDir + "/unit7.vcfg");
    run();
    const QByteArray second = fileBytes(stickDir + "/unit7.vcfg");
    EXPECT_EQ(questions, 3);
    EXPECT_EQ(messages, (QStringList{"Information/Export successfully completed.",
                                     "Information/Export successfully completed."}));
    EXPECT_NE(first, second) << "the cipher's random byte differs";
    EXPECT_EQ(deciphered("unit7.vcfg"), serializeDatabase(parseFile(copyAPath)));
}

TEST_F(configuration_export, aStickThatCannotTakeTheWholeFileIsAFailure)
{
    // A stick with one page, already taken.
    ASSERT_EQ(::umount2(stickDir.toLatin1().constData(), 0), 0);
    ASSERT_EQ(::mount("tmpfs", stickDir.toLatin1().constData(), "tmpfs", 0, "size=4k"), 0);
    putFile(stickDir + "/filler", QByteArray(3800, 'f'));
    run();
    EXPECT_EQ(messages, QStringList{"Error/Export failed. Unknown error."});
    EXPECT_FALSE(QFileInfo::exists(stickDir + "/unit7.vcfg"));
    EXPECT_FALSE(mounted());
}

// A stick that takes every byte but fails as the file or its folder is
// flushed, or as the file is closed: the file may not be on the stick, and
// it is removed.
TEST_F(configuration_export, aStickThatCannotFlushOrCloseTheFileIsAFailure)
{
    const struct {
        const char *name;
        iofault::Call call;
        QString path;
        int times;
    } cases[] = {
        {"the file's flush fails once", iofault::Call::Fsync, "/unit7.vcfg", 1},
        {"the file's flush fails from then on", iofault::Call::Fsync, "/unit7.vcfg", -1},
        {"the file's close fails", iofault::Call::Close, "/unit7.vcfg", 1},
        {"the folder's flush fails", iofault::Call::Fsync, usbMountPoint, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        messages.clear();
        iofault::failOn(c.call, c.path, c.times);
        run();
        const int failed = iofault::failed();
        iofault::clear();
        EXPECT_GT(failed, 0);
        EXPECT_EQ(messages, QStringList{"Error/Export failed. Unknown error."});
        EXPECT_TRUE(QDir(stickDir).entryList(QDir::Files | QDir::Hidden).isEmpty());
        EXPECT_FALSE(mounted());
    }
}

// The temporary file cannot be written whole: nothing of it is left.
TEST_F(configuration_export, aTemporaryFileWrittenInPartIsRemoved)
{
    // A partition of two pages: the settings file takes one, a filler the other.
    ASSERT_EQ(::mount("tmpfs", "/usr/local", "tmpfs", 0, "size=8k"), 0);
    QDir().mkpath(QStringLiteral("/usr/local/gui_files"));
    putFile(guiSettingsPath, "autoLoginUsr=admin\npower_mode=DESKTOP\nrememberLastUsrName=\n");
    putFile(QStringLiteral("/usr/local/filler"), QByteArray(4000, 'f'));
    run();
    EXPECT_EQ(messages, QStringList{"Error/Can't create /usr/local/VostDataA.vcfg"});
    EXPECT_FALSE(QFileInfo::exists(exportTemporaryPath));
    EXPECT_TRUE(QDir(stickDir).entryList(QDir::Files | QDir::Hidden).isEmpty());
}

// A configuration file is read as a copy on disk is: in the encoding its
// text declares, a byte that is not UTF-8 in a UTF-8 text read as U+FFFD with
// the rest of the text as written.
TEST(ConfigurationFile, IsReadInTheEncodingItsTextDeclares)
{
    struct Case {
        const char *behaviour;
        QByteArray xml;
        QString name;
        bool repaired;
    };
    const QByteArray connections = "<Data><Connections><Connection Name=\"";
    const QByteArray end = "\"/></Connections></Data>";
    const Case cases[] = {
        {"declared Latin-1", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>" + connections + "caf\xE9" + end,
         QStringLiteral("caf\u00E9"), false},
        {"UTF-8 with a stray byte",
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?>" + connections + "caf\xC3\xA9 \xFF" + end,
         QStringLiteral("caf\u00E9 \uFFFD"), true},
        {"UTF-8 as the export writes it", connections + "caf\xC3\xA9" + end, QStringLiteral("caf\u00E9"), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.behaviour);
        const QByteArray text = ConfigCipher(configFileKey()).encryptBytesToBase64(c.xml).toLatin1();
        const CopyRead read = readConfigurationText(text);
        ASSERT_TRUE(read.parsed()) << read.refusal.toStdString();
        const QDomElement connection =
            read.document.documentElement().firstChildElement("Connections").firstChildElement();
        EXPECT_EQ(connection.attribute("Name"), c.name);
        EXPECT_EQ(read.repairs.isEmpty(), !c.repaired) << read.repairs.join("; ").toStdString();
        EXPECT_EQ(serializeDatabase(read.document), serializeDatabase(parseCopy(c.xml).document));
    }
}

// A database copy exactly `writtenSize` bytes long once written, padded
// with elements of a thousand letters each after the groups. With `quoted`
// the last padding starts with a '"': as read here, between apostrophes, it
// is one byte; written, "&quot;", six, so the copy on disk is five bytes
// shorter than what it writes.
QByteArray paddedCopy(qint64 writtenSize, bool quoted)
{
    QDomDocument document = buildDefaultDatabase(false);
    QDomElement root = document.documentElement();
    const qint64 base = serializeDatabase(document).size();
    QDomElement probe = root.appendChild(document.createElement("Padding")).toElement();
    probe.setAttribute("Fill", QString());
    const qint64 element = serializeDatabase(document).size() - base; // without its letters
    root.removeChild(probe);

    const int letters = 1000;
    qint64 room = writtenSize - base;
    qint64 full = room / (element + letters);
    qint64 last = room - full * (element + letters) - element; // written bytes of the last fill
    if (last < 6) {
        --full;
        last += element + letters;
    }
    for (qint64 i = 0; i < full; ++i)
        root.appendChild(document.createElement("Padding"))
            .toElement()
            .setAttribute("Fill", QString(letters, QLatin1Char('x')));
    const QString fill(int(last - (quoted ? 6 : 0)), QLatin1Char('x'));
    root.appendChild(document.createElement("Padding"))
        .toElement()
        .setAttribute("Fill", quoted ? QLatin1Char('"') + fill : fill);
    QByteArray bytes = serializeDatabase(document);
    EXPECT_EQ(bytes.size(), writtenSize);
    if (quoted) {
        const QByteArray opening = "Fill=\"&quot;";
        const int at = bytes.lastIndexOf(opening);
        const int closing = at + opening.size() + fill.size();
        EXPECT_TRUE(at >= 0 && bytes.at(closing) == '"');
        bytes[closing] = '\'';
        bytes.replace(at, opening.size(), "Fill='\"");
    }
    return bytes;
}

// The largest copy the load takes is exported and the import reads the file
// back whole; a copy the load takes but that is one byte longer once written
// is refused with the export's own box, and nothing reaches the stick.
TEST_F(configuration_export, exportsWhatTheImportReadsAndRefusesWhatItCouldNot)
{
    const QByteArray largest = paddedCopy(maxCopyBytes, false);
    putFile(copyAPath, largest);
    putFile(checksumAPath, md5sumLine(copyAPath));
    run();
    EXPECT_EQ(messages, QStringList{"Information/Export successfully completed."});
    const ConfigurationFile imported = readConfigurationFile(stickDir + "/unit7.vcfg");
    EXPECT_FALSE(imported.empty);
    ASSERT_TRUE(imported.read.parsed()) << imported.read.refusal.toStdString();
    EXPECT_EQ(serializeDatabase(imported.read.document), largest);

    SetUp();
    const QByteArray swelling = paddedCopy(maxCopyBytes + 1, true);
    ASSERT_LT(swelling.size(), maxCopyBytes);
    putFile(copyAPath, swelling);
    putFile(checksumAPath, md5sumLine(copyAPath));
    run();
    EXPECT_EQ(messages, QStringList{"Error/Settings File has an error. Export aborted."});
    EXPECT_TRUE(QDir(stickDir).entryList(QDir::Files).isEmpty());
    EXPECT_FALSE(QFileInfo::exists(exportTemporaryPath));
    EXPECT_FALSE(mounted());
}

// Bytes this process has taken from files so far, as the kernel counts
// them ("rchar"): what a read cost, whatever was done with the bytes after.
qint64 bytesTaken()
{
    QFile io(QStringLiteral("/proc/self/io"));
    if (!io.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : io.readAll().split('\n')) {
        if (line.startsWith("rchar:"))
            return line.mid(6).trimmed().toLongLong();
    }
    return -1;
}

// The import's reading of a configuration file at both ends of its bound: the
// largest copy the load takes stored uncompressed (what a copy that does not
// compress becomes) and a file of exactly the bound are read; one byte more,
// or a file of hundreds of megabytes, is refused without being read.
TEST(ConfigurationFile, IsReadUpToTheLongestExportAndRefusedUnreadBeyond)
{
    // Reading /proc/self/io costs a few hundred bytes of the count.
    const qint64 unread = 64 * 1024;
    ASSERT_GE(bytesTaken(), 0);
    vosttest::TempDir dir;
    const QString path = QString::fromStdString(dir / "site.vcfg");

    // The largest copy stored as it is, as compressAuto stores a copy that
    // does not shrink.
    const QByteArray largest = paddedCopy(maxCopyBytes, false);
    ConfigCipher cipher(configFileKey());
    cipher.setCompressionMode(ConfigCipher::compressNever);
    const QByteArray uncompressed = cipher.encryptBytesToBase64(largest).toLatin1();
    ASSERT_LE(uncompressed.size(), maxConfigurationFileSize);
    putFile(path, uncompressed);
    ConfigurationFile file = readConfigurationFile(path);
    ASSERT_TRUE(file.read.parsed()) << file.read.refusal.toStdString();
    EXPECT_EQ(serializeDatabase(file.read.document), largest);

    // A small export followed by line feeds, which Base64 skips, up to the
    // bound and one past it.
    const QByteArray small = ConfigCipher(configFileKey()).encryptTextToBase64(databaseNamed("site")).toLatin1();
    for (const qint64 size : {maxConfigurationFileSize, maxConfigurationFileSize + 1}) {
        SCOPED_TRACE(size);
        putFile(path, small + QByteArray(int(size - small.size()), '\n'));
        const qint64 before = bytesTaken();
        file = readConfigurationFile(path);
        const qint64 taken = bytesTaken() - before;
        if (size <= maxConfigurationFileSize)
            EXPECT_GE(taken, size);
        else
            EXPECT_LT(taken, unread);
        EXPECT_FALSE(file.empty);
        EXPECT_EQ(file.read.parsed(), size <= maxConfigurationFileSize) << file.read.refusal.toStdString();
        if (file.read.parsed()) {
            EXPECT_TRUE(sameTree(parse(databaseNamed("site")), file.read.document));
        }
    }

    // A sparse file of 400 MB: refused by its size.
    QFile sparse(path);
    ASSERT_TRUE(sparse.open(QIODevice::WriteOnly | QIODevice::Truncate) && sparse.resize(400 * 1000 * 1000));
    sparse.close();
    const qint64 before = bytesTaken();
    file = readConfigurationFile(path);
    EXPECT_LT(bytesTaken() - before, unread);
    EXPECT_FALSE(file.empty);
    EXPECT_FALSE(file.read.parsed());
    EXPECT_TRUE(file.read.refusal.contains("more than any export")) << file.read.refusal.toStdString();

    putFile(path, QByteArray());
    EXPECT_TRUE(readConfigurationFile(path).empty);
    EXPECT_TRUE(readConfigurationFile(path + ".missing").empty);
}

} // namespace
