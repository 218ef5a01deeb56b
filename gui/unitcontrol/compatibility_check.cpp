/*
 * Decides whether an upgrade package suits a unit by running a fixed chain of checks: package
 * format, board class, platform part, compatibility number, then version. The first check that
 * fails sets the result code, so reordering them changes which code a caller sees for a package
 * with several mismatches. The platform found in the device type steers the later steps: it
 * selects the part to look for, the compatibility text and the version to compare. Inputs and
 * intermediate values are traced along the way, and nothing is kept between calls.
 */
#include "compatibility_check.h"

#include "kestal_syslog.h"

#include <QDebug>

#include <cstdio>

namespace {

bool beginsWithAny(const QString &text, std::initializer_list<const char *> prefixes)
{
    for (const char *prefix : prefixes) {
        if (text.startsWith(QLatin1String(prefix)))
            return true;
    }
    return false;
}

// Also drops one carriage return before the line end, so "4.2\r\n" becomes "4.2".
QString firstLine(const QString &text)
{
    int end = text.indexOf(QLatin1Char('\n'));
    QString line = end < 0 ? text : text.left(end);
    if (line.endsWith(QLatin1Char('\r')))
        line.chop(1);
    return line;
}

// A decimal count; 0 when the text is not one.
int decimalOrZero(const QString &text)
{
    bool ok = false;
    int value = text.toInt(&ok, 10);
    return ok ? value : 0;
}

void trace(const char *label, const QString &value)
{
    qDebug().nospace().noquote() << label << "\"" << value << "\"";
}

} // namespace

int compatibilityNumber(const QString &text)
{
    int start = text.indexOf(QLatin1String("0x"));
    if (start < 0)
        return 0;
    // The digits are taken as decimal despite the "0x": "0x12\n" gives 12, not 18.
    QString digits = firstLine(text.mid(start + 2));
    if (digits.isEmpty())
        return 0;
    // toInt alone would accept a sign or surrounding spaces, so "0x-5" and "0x 5" are turned away
    // here.
    for (QChar c : digits) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return 0;
    }
    // Digits too large for an int also end up as 0.
    return decimalOrZero(digits);
}

int compatibilityCheck(QString boardSwVersion, QString boardCompatibility, QString boardDeviceType,
                       QString boardSPN, LsmData lsmData)
{
    kestal_syslog(7, "SSH2: Function compatibilityCheck.\n");
    // The version is compared as exact text at the end, where a leftover line end would make equal
    // versions look different. The compatibility text needs no such trimming, since
    // compatibilityNumber does its own.
    boardSwVersion = firstLine(boardSwVersion);
    qDebug() << "###Compatibility check###";
    trace("boardSwVersion: ", boardSwVersion);
    trace("boardCompatibility: ", boardCompatibility);
    trace("boardDeviceType: ", boardDeviceType);
    trace("boardSPN: ", boardSPN);
    qDebug() << "###LSM Data###";
    trace("softwareVersion: ", lsmData.softwareVersion);
    trace("Software-Version-Fennic: ", lsmData.softwareVersionFennic);
    trace("Board Class: ", lsmData.boardClass);
    trace("Board Brand: ", lsmData.boardBrand);
    trace("Compatibility-Fennic: ", lsmData.compatibilityTech1);
    trace("Compatibility-Kestal: ", lsmData.compatibilityTech2);
    trace("Compression: ", lsmData.compression);
    trace("Upgrade-Format: ", lsmData.upgradeFormat);
    trace("Package-Number: ", lsmData.packageNumber);
    trace("Package-1: ", lsmData.package1);
    trace("Package-2: ", lsmData.package2);

    // A device type with neither prefix keeps "Null", which then has to match the package's class
    // like any other value.
    QString boardClass = QStringLiteral("Null");
    if (boardDeviceType.startsWith(QLatin1String("RX")))
        boardClass = QStringLiteral("Receiver");
    else if (boardDeviceType.startsWith(QLatin1String("TX")))
        boardClass = QStringLiteral("Transmitter");
    trace("boardClass: ", boardClass);
    QString boardBrand = QStringLiteral("null");
    if (boardSPN.startsWith(QLatin1String("QEX")))
        boardBrand = QStringLiteral("QEX");
    else if (beginsWithAny(boardSPN, {"PMA", "PMS", "KNT", "KNR"}))
        boardBrand = QStringLiteral("PMA");
    trace("boardSPN: ", boardSPN);
    trace("boardBrand: ", boardBrand);

    if (!lsmData.upgradeFormat.startsWith(QLatin1String("Dual"))) {
        kestal_syslog(3, "SSH2: Error, Legacy upgrade filetypes not suported.\n");
        return COMPAT_NOT_DUAL;
    }
    qDebug() << "lsmData.upgradeFormat == Dual";

    // An exact, case-sensitive match against the class text in the package.
    if (boardClass != lsmData.boardClass) {
        kestal_syslog(3, "SSH2: Board class check failed.\n");
        return COMPAT_OTHER_CLASS;
    }

    qDebug() << "###Package check###";
    // A count that is not a number becomes 0 and is refused below as no package.
    int packNum = decimalOrZero(lsmData.packageNumber);
    qDebug().nospace() << "packNum: " << packNum;
    trace("lsmData.package1: ", lsmData.package1);
    trace("lsmData.package2: ", lsmData.package2);
    bool fennic = boardDeviceType.contains(QLatin1String("Fennic"));
    // "Fennic" takes precedence when the device type holds both names, so at most one of the two
    // flags is set. A manager counts as a Kestal board.
    bool kestal = !fennic
                  && (boardDeviceType.contains(QLatin1String("Kestal"))
                      || boardDeviceType.contains(QLatin1String("Manager")));
    if (fennic || kestal) {
        const char *part = fennic ? "Tech1" : "Tech2";
        qDebug() << (fennic ? "Board is fennic" : "Board is Kestal");
        if (packNum < 1) {
            kestal_syslog(3, "SSH2: Error, No upgrade package detected.\n");
            return COMPAT_NO_PART;
        }
        // The part may sit in either slot, so a package carrying both platforms passes whatever
        // their order. Only the start of the text has to match.
        if (!lsmData.package1.startsWith(QLatin1String(part)) && !lsmData.package2.startsWith(QLatin1String(part))) {
            kestal_syslog(3, fennic ? "SSH2: Error, Fennic package not detected.\n"
                                    : "SSH2: Error, Kestal package not detected.\n");
            return COMPAT_NO_PART;
        }
        qDebug() << (fennic ? "Package Tech 1 detected" : "Package Tech 2 detected");
    } else {
        kestal_syslog(3, "SSH2: Error, Device type not detected, Package check fail!\n");
        return COMPAT_NO_PART;
    }
    std::printf("Package check success...\n");

    int boardCode = compatibilityNumber(boardCompatibility);
    int lsmCode;
    if (fennic) {
        std::printf("compatibility check for Fennic\n");
        lsmCode = compatibilityNumber(lsmData.compatibilityTech1);
    } else {
        std::printf("compatibility check for Kestal\n");
        lsmCode = compatibilityNumber(lsmData.compatibilityTech2);
    }
    // stdout may be buffered when it is not a terminal; flushing keeps these lines from turning up
    // long after the trace that follows.
    std::fflush(stdout);
    qDebug().nospace() << "Board compatibility code: " << boardCode;
    qDebug().nospace() << "Upgrade file compatibility code: " << lsmCode;
    // Equal numbers pass: a unit at 3 accepts a package at 3 or 4 and refuses one at 2. Unreadable
    // text counts as 0, so a package without a usable number is refused by a unit whose number is
    // 1 or more.
    if (lsmCode < boardCode) {
        kestal_syslog(3, "SSH2: Error: boardCode > lsmCode.\n");
        return COMPAT_OLDER_CODE;
    }

    qDebug() << "###Software check befoe upgrade###";
    trace("boardSwVersion: ", boardSwVersion);
    trace("lsmData.softwareVersion: ", lsmData.softwareVersion);
    trace("lsmData.softwareVersionFennic: ", lsmData.softwareVersionFennic);
    trace("boardDeviceType: ", boardDeviceType);
    // Each platform has its own version in the package, so the comparison must use the one for the
    // part found above.
    const QString &packageVersion = fennic ? lsmData.softwareVersionFennic : lsmData.softwareVersion;
    // Only identical text is refused. The versions are not ordered, so a package with a lower
    // version passes this check as well.
    if (boardSwVersion == packageVersion) {
        kestal_syslog(3, "SSH2: Error upgrade software same as board software.\n");
        return COMPAT_SAME_VERSION;
    }
    return 0;
}
