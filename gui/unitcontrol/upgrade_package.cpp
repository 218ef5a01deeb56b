/*
 * Finds an upgrade package in a store directory, runs it with "--lsm" so that it describes itself,
 * and turns the printed lines into an LsmData. getUpgradeFileNames drives this: findUpgradeFile
 * picks a path through a table of name patterns, getLsmData runs that package and saves its
 * output, and parseLsmFile then searches the saved output for one key at a time. The output goes
 * to one fixed file name in the store directory, so two runs on the same directory must not
 * overlap. showUpgradeError stands apart and words result codes for the user.
 */
#include "upgrade_package.h"

#include "shell_quote.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <cstdio>
#include <cstring>

namespace {

// Longest metadata line that is read whole; a longer one is read in pieces,
// none of which starts with a key.
constexpr int LSM_LINE_SIZE = 512;

// Shell line of the metadata run, at most this long.
constexpr int LSM_COMMAND_SIZE = 2000;

// A path handed to the shell: no control characters (the shell line is one
// line), quoted as one word.
bool pathFitsCommand(const QString &path)
{
    if (path.isEmpty())
        return false;
    for (QChar c : path) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            return false;
    }
    return true;
}

// The value of `key`, or `fallback` when the package did not print it.
QString lsmValue(const char *key, const QByteArray &file, const char *fallback)
{
    char value[LSM_VALUE_SIZE] = {};
    if (parseLsmFile(key, file.constData(), value, sizeof value))
        return QString::fromLatin1(value);
    return QString::fromLatin1(fallback);
}

// One row ties a device key, a direction and a name form to two file name patterns, which
// findUpgradeFile completes with an extension.
struct FileRow {
    const char *key;
    const char *direction;
    int flag;  // -1: any
    const char *log;
    const char *patternA;
    const char *patternB;
};

// The first matching row wins. Rows with flag -1 match both name forms, so for those devices a
// search with form 1 looks for the same names as a search with form 0.
const FileRow FILE_ROWS[] = {
    {"Fennic_VO", "tx", -1, "Device is Fennic Vostrane TX", "TX_PMA_V*", "TX_*"},
    {"Fennic_VO", "rx", -1, "Device is Fennic Vostrane RX", "RX_PMA_V*", "RX_*"},
    {"Fennic_TW", "tx", -1, "Device is Fennic Tarnwell TX", "TX_QEX_V*", "TX_*"},
    {"Fennic_TW", "rx", -1, "Device is Fennic Tarnwell RX", "RX_QEX_V*", "RX_*"},
    {"Kestal_VO", "tx", 0, "Device is Vostrane Kestal TX", "TX_PMA_V*", "TX_*"},
    {"Kestal_VO", "tx", 1, "Device is Vostrane Kestal TX2", "TX2_PMA_V*", "TX2_*"},
    {"Kestal_VO", "rx", 0, "Device is Kestal Vostrane RX", "RX_PMA_V*", "RX_*"},
    {"Kestal_VO", "rx", 1, "Device is Kestal Vostrane RX2", "RX2_PMA_V*", "RX2_*"},
    {"Kestal_TW", "tx", 0, "Device is Kestal Tarnwell TX", "TX_QEX_V*", "TX_*"},
    {"Kestal_TW", "tx", 1, "Device is Kestal Tarnwell TX", "TX2_QEX_V*", "TX2_*"},
    {"Kestal_TW", "rx", 0, "Device is Kestal Tarnwell RX", "RX_QEX_V*", "RX_*"},
    {"Kestal_TW", "rx", 1, "Device is Kestal Tarnwell RX", "RX2_QEX_V*", "RX2_*"},
};

// Lists plain files only, leaving out symbolic links, sorted by name without regard to case. The
// order matters because the caller takes the first entry.
QStringList storeFiles(const QString &storeDir, const QString &pattern)
{
    QDir dir(storeDir);
    return dir.entryList({pattern}, QDir::Files | QDir::NoSymLinks, QDir::Name | QDir::IgnoreCase);
}

} // namespace

// Splits `text` in place: delimiters are overwritten with zero bytes and the tokens point into
// `text`, so they live only as long as it does. The last slot is kept for the closing null
// pointer, so `maxTokens` 3 yields at most two tokens: "a:b:c" gives "a" and "b", and the rest is
// dropped. Empty fields are kept as empty tokens.
int splitString(char *text, const char *delimiters, char **tokens, int maxTokens)
{
    if (maxTokens < 1)
        return 0;
    int count = 0;
    char *start = text;
    while (count < maxTokens - 1) {
        tokens[count++] = start;
        char *end = std::strpbrk(start, delimiters);
        if (!end)
            break;
        *end = '\0';
        start = end + 1;
    }
    tokens[count] = nullptr;
    return count;
}

// Returns 1 when the key was found with a value, else 0 with `value` untouched, which callers rely
// on for their defaults. Reading goes on to the end of the file, so the last of several lines with
// the same key wins. A value too long for `valueSize` is cut to fit.
int parseLsmFile(const char *key, const char *file, char *value, int valueSize)
{
    std::FILE *in = std::fopen(file, "r");
    if (!in)
        return 0;
    int found = 0;
    char line[LSM_LINE_SIZE];
    bool lineStart = true;
    while (std::fgets(line, sizeof line, in)) {
        bool startsLine = lineStart;
        // A piece without a line feed means that the line goes on in the next read, and that next
        // piece must not be taken for a new line.
        lineStart = std::strchr(line, '\n') != nullptr;
        if (!startsLine)
            continue;
        char *tokens[3];
        // The key must match everything before the first colon, and blanks are not trimmed:
        // "Compression: On" gives " On" with its leading space. A second colon ends the value.
        if (splitString(line, ":", tokens, 3) < 2 || std::strcmp(tokens[0], key) != 0)
            continue;
        // The value ends at the line end, whether the package wrote "\n" or "\r\n".
        char *valueText = tokens[1];
        valueText[std::strcspn(valueText, "\r\n")] = '\0';
        // An empty value counts as absent, so the caller's fallback applies.
        if (valueText[0] == '\0')
            continue;
        std::snprintf(value, valueSize, "%s", valueText);
        found = 1;
    }
    std::fclose(in);
    return found;
}

// Fills `lsm` afresh from the package at `packagePath`. There is no error result: if the package
// cannot be run or prints nothing, the output file has no keys and the fields end up with their
// fallbacks. The exit status of the run is not looked at either.
void getLsmData(const QString &packagePath, LsmData &lsm, const QString &storeDir, int limitSeconds)
{
    qDebug() << "getLsmData()..";
    qDebug().nospace().noquote() << "strFullFileName: \"" << packagePath << "\"";
    lsm = LsmData();

    QByteArray lsmFile = QFile::encodeName(storeDir + QLatin1Char('/') + QLatin1String(LSM_FILE_NAME));
    // A run that prints nothing must not leave the previous package's facts.
    QFile::remove(QString::fromLocal8Bit(lsmFile));

    // A relative package path is taken from the store directory; an absolute one is used as it
    // stands.
    QString program = QDir(storeDir).absoluteFilePath(packagePath);
    if (pathFitsCommand(program) && pathFitsCommand(storeDir)) {
        // tee saves the output for parseLsmFile while passing a copy on to the system log. timeout
        // stops the package after `limitSeconds` and kills it 5 seconds later if it is still
        // running.
        QByteArray command = "cd " + shellQuote(storeDir) + "; timeout -k 5 " + QByteArray::number(limitSeconds)
                             + " " + shellQuote(program) + " --lsm | tee " + shellQuote(QString::fromLocal8Bit(lsmFile))
                             + "| logger -p 3";
        if (command.size() <= LSM_COMMAND_SIZE) {
            QProcess shell;
            shell.setProcessChannelMode(QProcess::ForwardedErrorChannel);
            shell.setStandardOutputFile(QProcess::nullDevice());
            shell.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QString::fromLocal8Bit(command)});
            // The wait is longer than the shell's own limit so that timeout can act first: with a
            // limit of 30, the package is stopped at 30 s, killed at 35 s, and the shell itself is
            // killed only at 40 s.
            if (!shell.waitForFinished((limitSeconds + 10) * 1000)) {
                shell.kill();
                shell.waitForFinished();
            }
        } else {
            qDebug() << "getLsmData: package path too long";
        }
    } else {
        qDebug() << "getLsmData: package path not usable in a command line";
    }

    char version[LSM_VERSION_TEXT_SIZE] = {};
    if (parseLsmFile("Software-Version", lsmFile.constData(), version, sizeof version)) {
        // Copies the whole buffer, so `softwareVersionText` must hold at least
        // LSM_VERSION_TEXT_SIZE bytes, closing zero included.
        std::memcpy(lsm.softwareVersionText, version, sizeof version);
        lsm.softwareVersion = QString::fromLatin1(lsm.softwareVersionText);
    }
    lsm.softwareVersionFennic = lsmValue("Software-Version-Fennic", lsmFile, "Null");
    lsm.boardClass = lsmValue("Board Class", lsmFile, "Null");
    lsm.boardBrand = lsmValue("Board Brand", lsmFile, "Null");
    char value[LSM_VALUE_SIZE] = {};
    // When the two Compatibility keys are missing, their fields keep what LsmData() gave them.
    // `value` is read only after a successful parse, so the first key's text cannot slip into the
    // second field.
    if (parseLsmFile("Compatibility-Tech1", lsmFile.constData(), value, sizeof value)) {
        lsm.compatibilityTech1 = QString::fromLatin1(value);
    } else {
        qDebug() << "Compatibility-Tech1 to default value";
    }
    if (parseLsmFile("Compatibility-Tech2", lsmFile.constData(), value, sizeof value)) {
        lsm.compatibilityTech2 = QString::fromLatin1(value);
    } else {
        qDebug() << "Compatibility-Tech2 to default value";
    }
    lsm.compression = lsmValue("Compression", lsmFile, "Off");
    lsm.upgradeFormat = lsmValue("Upgrade-Format", lsmFile, "Single");
    lsm.packageNumber = lsmValue("Package-Number", lsmFile, "Null");
    lsm.package1 = lsmValue("Package-1", lsmFile, "Null");
    lsm.package2 = lsmValue("Package-2", lsmFile, "Null");
}

// Returns 0 with `path` set, 1 when no table row fits the device, or 2 when the row fits but the
// store has no such file. `path` is left alone on 1 and 2.
int findUpgradeFile(QString &path, const QString &key, const QString &direction, int secondForm,
                    const QString &storeDir)
{
    const FileRow *row = nullptr;
    for (const FileRow &candidate : FILE_ROWS) {
        if (key == QLatin1String(candidate.key) && direction == QLatin1String(candidate.direction)
            && (candidate.flag < 0 || candidate.flag == secondForm)) {
            row = &candidate;
            break;
        }
    }
    if (!row) {
        qDebug() << "unknown device...";
        return 1;
    }
    qDebug() << row->log;
    // In order of preference: for "Kestal_VO", "tx" and form 1 these are "TX2_PMA_V*.run",
    // "TX2_PMA_V*.vbu" and "TX2_*.vbu". A later pattern is tried only when the earlier ones match
    // nothing.
    const QString lists[] = {
        QLatin1String(row->patternA) + QLatin1String(".run"),
        QLatin1String(row->patternA) + QLatin1String(".vbu"),
        QLatin1String(row->patternB) + QLatin1String(".vbu"),
    };
    for (int i = 0; i < 3; ++i) {
        QStringList found = storeFiles(storeDir, lists[i]);
        if (found.isEmpty())
            continue;
        qDebug().noquote() << QStringLiteral("Upgrade file %1 found...").arg(i + 1);
        // With several matches the name order decides, not the version or the file date.
        path = storeDir + QLatin1Char('/') + found.first();
        return 0;
    }
    qDebug() << "No Upgrade file found...";
    return 2;
}

// Tries name form 0 first and accepts its package only if that calls itself "Dual"; otherwise the
// form 1 package replaces both `path` and `lsm`. Result 1 can therefore come with `path` and `lsm`
// already filled from the first package, so callers must go by the result.
int getUpgradeFileNames(QString &path, const QString &key, const QString &direction, LsmData &lsm,
                        const QString &storeDir)
{
    if (findUpgradeFile(path, key, direction, 0, storeDir) != 0) {
        qDebug() << "Error first file name type not found";
        qDebug() << "Trying legacy file name";
        if (findUpgradeFile(path, key, direction, 1, storeDir) != 0) {
            qDebug() << "Error getting legacy file name";
            return 1;
        }
        qDebug().noquote() << "Second strFullFileName: " << path;
        getLsmData(path, lsm, storeDir);
        return 0;
    }
    qDebug().noquote() << "First strFullFileName: " << path;
    getLsmData(path, lsm, storeDir);
    // A package that printed no Upgrade-Format reads as "Single" and so also goes on to the second
    // search.
    if (lsm.upgradeFormat == QLatin1String("Dual")) {
        qDebug() << "Upgrade file is dual type";
        return 0;
    }
    qDebug() << "upgradeFormat != Dual";
    qDebug() << "###Trying legacy file names###";
    if (findUpgradeFile(path, key, direction, 1, storeDir) != 0) {
        qDebug() << "Error getting file name";
        return 1;
    }
    qDebug().noquote() << "Second strFullFileName: " << path;
    getLsmData(path, lsm, storeDir);
    return 0;
}

// Meant for failures only: a code without its own text, 0 included, is worded as a failed upgrade,
// so 30 gives "Error 30. Upgrade failed."
QString showUpgradeError(int code)
{
    switch (code) {
    case 7:
        return QStringLiteral("Upgrade failed: Software version did not update");
    case 9:
    case 10:
    case 11:
    case 12:
    case 13:
        return QStringLiteral("Upgrade failed: Upgrade file error");
    case 14:
        return QStringLiteral("Upgrade failed: Cannot find upgrade file.");
    case 19:
        return QStringLiteral("Upgrade failed: Cannot retrieve information from device.");
    case 20:
        return QStringLiteral("Warning: It is not possible to upgrade to this upgrade file version. Please check "
                              "release notes. Upgrade process canceled.");
    case 21:
        return QStringLiteral("Warning: This is not a valid upgrade file. Upgrade process canceled.");
    case 22:
        return QStringLiteral("Warning: You cannot upgrade a Transmitter with a Receiver file or visa versa. Upgrade "
                              "process canceled.");
    case 23:
        return QStringLiteral("Warning: No relevant upgrade package present. Please check release notes. Upgrade "
                              "process canceled.");
    case 24:
        return QStringLiteral("Warning: No upgrade required. Upgrade process canceled.");
    default:
        return QStringLiteral("Error %1. Upgrade failed.").arg(code);
    }
}
