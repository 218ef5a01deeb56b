// The front end's settings file: one key read and one key rewritten, the
// other lines kept. Each test runs with an empty /usr/local of its own.
#include "atomic_file.h"
#include "gui_settings_file.h"
#include "isolation.h"
#include "mainwindow.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The path as a std::string, for the vosttest helpers and ::stat; the Qt calls use guiSettingsPath
// directly.
const std::string PATH = guiSettingsPath.toStdString();

struct ReadCase {
    const char *name;
    const char *file;
    const char *key;
    const char *value;
};

// Keys are matched against the start of a line, so a new key must not begin with the name of an
// existing one: a line "autoLoginUsrX=zed" already answers for autoLoginUsr.
const ReadCase READ_CASES[] = {
    {"the last matching line wins", "rememberLastUsrName=ann\nrememberLastUsrName=bob\n", "rememberLastUsrName", "bob"},
    {"a line without = reads as empty", "rememberLastUsrName=ann\nrememberLastUsrName\n", "rememberLastUsrName", ""},
    {"a value is cut at its next =", "autoLoginUsr=a=b\n", "autoLoginUsr", "a"},
    {"the key matches as a prefix", "autoLoginUsrX=zed\n", "autoLoginUsr", "zed"},
    {"case matters", "AUTOLOGINUSR=zed\n", "autoLoginUsr", ""},
    {"no such key", "power_mode=Auto\n", "autoLoginUsr", ""},
    {"a line end is not part of the value", "power_mode=Auto\r\n", "power_mode", "Auto"},
    {"nor a carriage return at the end of the file", "autoLoginUsr=ann\npower_mode=Auto\r", "power_mode", "Auto"},
    {"nor one before a line end written twice", "autoLoginUsr=ann\r\r\npower_mode=Auto\n", "autoLoginUsr", "ann"},
};

TEST(GuiSettingsRead, EachKeyReadsAsTheFileGivesIt)
{
    for (const ReadCase &c : READ_CASES) {
        vosttest::writeFile(PATH, c.file);
        // Starts at the opposite of the expected result, here and for the missing file below, so
        // the check fails if the reader leaves the flag untouched.
        bool opened = false;
        EXPECT_EQ(readGuiSetting(c.key, mainWindowSettingsLog, &opened).toStdString(), c.value) << c.name;
        EXPECT_TRUE(opened) << c.name;
    }
    QFile::remove(guiSettingsPath);
    bool opened = true;
    // A missing file reads as empty, just like a missing key; only the flag tells the two apart.
    EXPECT_EQ(readGuiSetting("autoLoginUsr", mainWindowSettingsLog, &opened), "");
    EXPECT_FALSE(opened);
}

struct RewriteCase {
    const char *name;
    const char *before; // nullptr: no file
    const char *key;
    const char *value;
    const char *after;
};

// The first line is treated differently from the rest: "auto\tLoginUsr=x\r" comes back as
// "autoLoginUsr=x", while a tab or carriage return in a later line stays. Line ends are taken out
// of the new value, because "ann\npower_mode=Auto" would otherwise write a second setting.
const RewriteCase REWRITE_CASES[] = {
    {"a missing file is made with the one line", nullptr, "rememberLastUsrName", "ann", "rememberLastUsrName=ann\n"},
    {"an empty file gets the one line", "", "autoLoginUsr", "admin", "autoLoginUsr=admin\n"},
    {"the first line is replaced in place, later ones dropped",
     "power_mode=Auto\nother=1\nautoLoginUsr=bob\nautoLoginUsr=eve\n", "autoLoginUsr", "admin",
     "power_mode=Auto\nother=1\nautoLoginUsr=admin\n"},
    {"a new key is appended", "autoLoginUsr=admin\npower_mode=Manual\n", "rememberLastUsrName", "",
     "autoLoginUsr=admin\npower_mode=Manual\nrememberLastUsrName=\n"},
    {"line ends in the value cannot add a line", "autoLoginUsr=admin\n", "rememberLastUsrName",
     "ann\npower_mode=Auto\r", "autoLoginUsr=admin\nrememberLastUsrName=annpower_mode=Auto\n"},
    {"the first line loses its tabs and carriage returns", "auto\tLoginUsr=x\r\nother=\t1\n", "power_mode", "Auto",
     "autoLoginUsr=x\nother=\t1\npower_mode=Auto\n"},
    // Lines that are not UTF-8 once came back with U+FFFD in them.
    {"every other line stays byte for byte", "caf\xe9\t=1\r\nnote=caf\xe9\nautoLoginUsr=bob\nx=\xff\xfe\r\n",
     "autoLoginUsr", "admin", "caf\xe9=1\nnote=caf\xe9\nautoLoginUsr=admin\nx=\xff\xfe\r\n"},
};

TEST(GuiSettingsRewrite, OneKeyChangesAndEveryOtherLineStays)
{
    for (const RewriteCase &c : REWRITE_CASES) {
        // Each row starts without a file, so the row with a null "before" really tests creation
        // and no row inherits the previous result.
        QFile::remove(guiSettingsPath);
        if (c.before)
            vosttest::writeFile(PATH, c.before);
        EXPECT_TRUE(rewriteGuiSetting(c.key, c.value)) << c.name;
        EXPECT_EQ(vosttest::readFile(PATH), c.after) << c.name;
        struct stat st {};
        ASSERT_EQ(::stat(PATH.c_str(), &st), 0);
        // The mode must be exactly 0755, special bits included, whether the file was replaced or
        // newly made.
        EXPECT_EQ(st.st_mode & 07777, 0755u) << c.name;
    }
}

TEST(GuiSettingsRewrite, AFileThatCannotBeReplacedIsReportedAndKept)
{
    // A directory where the file should be: nothing can be read or renamed over it.
    QFile::remove(guiSettingsPath);
    ASSERT_TRUE(QDir().mkpath(guiSettingsPath));
    EXPECT_FALSE(rewriteGuiSetting("autoLoginUsr", "admin"));
    struct stat st {};
    ASSERT_EQ(::stat(PATH.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    ::rmdir(PATH.c_str());
}

int stepsLeft = 0;

// Called at each file operation of the rewrite. With stepsLeft at 3, the count goes 2, 1, 0 and
// the third call kills the process. SIGKILL cannot be caught, so no clean-up code runs, as in a
// real sudden end.
void killAtStep(vostdb::FileStep, const QString &)
{
    if (--stepsLeft == 0)
        ::raise(SIGKILL);
}

// Hidden files are included so that a temporary file whose name starts with a dot is seen as well.
QStringList filesBesideTheSettings()
{
    return QDir(QFileInfo(guiSettingsPath).path()).entryList(QDir::Files | QDir::Hidden);
}

// A rewrite killed after any of its file operations leaves the old file or
// the new one, never a part; what it leaves beside the file once piled up on
// the flash, and is cleared at the next start.
TEST(GuiSettingsStart, ARewriteKilledAfterAnyFileOperationLeavesAWholeFileThatTheStartTidies)
{
    const QByteArray before = "autoLoginUsr=admin\npower_mode=Manual\nnote=caf\xe9\n";
    const QByteArray after = before + "rememberLastUsrName=ann\n";
    int killedAt = 0;
    // Has no upper bound: the kill moves one operation further each round, until the child
    // outlives the whole rewrite and exits normally. The number of operations is therefore not
    // written down here.
    for (int step = 1;; ++step) {
        SCOPED_TRACE("killed after file operation " + std::to_string(step));
        for (const QString &name : filesBesideTheSettings())
            QFile::remove(QFileInfo(guiSettingsPath).dir().filePath(name));
        vosttest::writeFile(PATH, before.toStdString());
        // The rewrite runs in a child so that the kill spares the test itself. The counter and the
        // hook are set after the fork and exist only there, so the window opened later in the
        // parent works undisturbed.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            stepsLeft = step;
            vostdb::setFileStepHook(killAtStep);
            ::_exit(rewriteGuiSetting("rememberLastUsrName", "ann") ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        if (WIFEXITED(status)) {
            ASSERT_EQ(WEXITSTATUS(status), 0);
            EXPECT_EQ(QByteArray::fromStdString(vosttest::readFile(PATH)), after);
            break;
        }
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
        killedAt = step;
        const QByteArray left = QByteArray::fromStdString(vosttest::readFile(PATH));
        EXPECT_TRUE(left == before || left == after) << left.toStdString();

        {
            MainWindow w;
        }
        // The start may tidy around the settings but not alter them: whichever whole version the
        // kill left must still be there.
        EXPECT_EQ(QByteArray::fromStdString(vosttest::readFile(PATH)), left);
        EXPECT_EQ(filesBesideTheSettings(), QStringList({"gui_settings.cfg"}));
    }
    // Guards against an empty pass: if the hook were never reached, the first child would exit
    // normally and no interrupted rewrite would have been tested.
    EXPECT_GE(killedAt, 2) << "the rewrite made fewer file operations than expected";
}

// Temporary files of the writer units ran before ("gui_settings.cfg.XXXXXX")
// go too, and an empty file left by a start cut short is filled.
TEST(GuiSettingsStart, TheStartClearsOlderLeftoversAndFillsAnEmptyFile)
{
    vosttest::writeFile(PATH, "autoLoginUsr=admin\npower_mode=Manual\n");
    const QString dir = QFileInfo(guiSettingsPath).path();
    vosttest::writeFile((dir + "/gui_settings.cfg.Ab12Cd").toStdString(), "autoLogin");
    // Does not have the six-character ending of a temporary file, so it must survive: the clearing
    // goes by that pattern and not by the common prefix.
    vosttest::writeFile((dir + "/gui_settings.cfg.keep").toStdString(), "kept");
    {
        MainWindow w;
    }
    // rememberLastUsrName is absent and stays absent, so a start does not complete a file that has
    // content.
    EXPECT_EQ(vosttest::readFile(PATH), "autoLoginUsr=admin\npower_mode=Manual\n");
    EXPECT_EQ(QDir(dir).entryList(QDir::Files), QStringList({"gui_settings.cfg", "gui_settings.cfg.keep"}));

    vosttest::writeFile(PATH, "");
    {
        MainWindow w;
    }
    // Only the empty file gets the default lines, all three of them.
    EXPECT_EQ(vosttest::readFile(PATH), "autoLoginUsr=admin\npower_mode=Manual\nrememberLastUsrName=\n");
}

} // namespace
