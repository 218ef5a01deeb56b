// Upgrade packages: a ".run" or ".vbu" file that prints its metadata for
// "--lsm" and extracts its release for "--target <directory>". This module
// finds the package for a unit in the manager's store, reads its metadata
// record and names the upgrade results.
#pragma once

#include <QString>

// Where the manager keeps its packages, and where the metadata file lands.
constexpr const char *UPGRADE_STORE_DIR = "/usr/local";
constexpr const char *LSM_FILE_NAME = "version.txt";

// Longest value of the metadata (the buffers the values are read through).
constexpr int LSM_VALUE_SIZE = 32;
constexpr int LSM_VERSION_TEXT_SIZE = 20;

// How long a package may take to print its metadata.
constexpr int LSM_RUN_LIMIT_SECONDS = 30;

// A package's metadata; every field starts at the default a missing key gives.
struct LsmData {
    QString softwareVersion = QStringLiteral("Null");        // "Software-Version": second generation and managers
    QString softwareVersionFennic = QStringLiteral("Null");  // "Software-Version-Fennic": first generation
    QString unusedText1;
    QString unusedText2;
    QString boardClass = QStringLiteral("Null");             // "Board Class": "Transmitter" or "Receiver"
    QString boardBrand = QStringLiteral("Null");             // "Board Brand"
    QString compatibilityTech1 = QStringLiteral("0x00");     // "Compatibility-Tech1"
    QString compatibilityTech2 = QStringLiteral("0x00");     // "Compatibility-Tech2"
    QString compression = QStringLiteral("Off");             // "Compression"
    QString upgradeFormat = QStringLiteral("Single");        // "Upgrade-Format": "Dual" carries both generations
    QString packageNumber = QStringLiteral("Null");          // "Package-Number"
    QString package1 = QStringLiteral("Null");               // "Package-1": begins "Tech1" or "Tech2"
    QString package2 = QStringLiteral("Null");               // "Package-2"
    char softwareVersionText[LSM_VERSION_TEXT_SIZE] = {};    // raw "Software-Version", at most 19 characters
};

// Splits `text` in place at any of `delimiters`; stores a pointer to each
// token (empty ones too) in `tokens`, at most `maxTokens - 1` of them, and a
// null pointer behind the last. Returns the number of tokens.
int splitString(char *text, const char *delimiters, char **tokens, int maxTokens);

// 1 and the value of the last line of `file` whose key is `key`, cut to fit
// `valueSize` and to its line end; 0 when no line has it with a value (a line
// with the key but no colon or nothing after it counts as missing), or the
// file cannot be read.
int parseLsmFile(const char *key, const char *file, char *value, int valueSize);

// Runs the package with "--lsm" from `storeDir` (the metadata goes into
// "<storeDir>/version.txt" and the system log) and fills `lsm` from it; a
// key the package does not print keeps its default. A package still running
// after `limitSeconds` is stopped.
void getLsmData(const QString &packagePath, LsmData &lsm,
                const QString &storeDir = QString::fromLatin1(UPGRADE_STORE_DIR),
                int limitSeconds = LSM_RUN_LIMIT_SECONDS);

// The package in `storeDir` for a unit of platform-and-brand `key`
// ("Kestal_VO") and direction "tx" or "rx"; `secondForm` 1 looks for the
// "TX2_"/"RX2_" names. 0 and the path; 1 for a key and direction that name
// no known unit; 2 when no file matches. `path` changes only on 0.
int findUpgradeFile(QString &path, const QString &key, const QString &direction, int secondForm,
                    const QString &storeDir = QString::fromLatin1(UPGRADE_STORE_DIR));

// The package of a remote upgrade for one unit, with its metadata: the first
// name form when it is "Dual", else the second. 0 when one was chosen, 1 when
// none was found.
int getUpgradeFileNames(QString &path, const QString &key, const QString &direction, LsmData &lsm,
                        const QString &storeDir = QString::fromLatin1(UPGRADE_STORE_DIR));

// The message for an upgrade result code.
QString showUpgradeError(int code);
