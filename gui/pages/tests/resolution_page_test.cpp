// The Resolution page: the front end's own EDID decoding on crafted images,
// the mode lists it offers, and both applies, on a main window in a world of
// its own.
#include "edid_images.h"
#include "edid_modes.h"
#include "isolation.h"
#include "mainwindow.h"
#include "modal_boxes.h"
#include "ui_mainwindow.h"

#include <QComboBox>
#include <QDomDocument>
#include <QFile>
#include <QListWidget>

#include <gtest/gtest.h>

#include <array>
#include <cstring>

namespace {

using vosttest::readFile;
using vosttest::writeFile;

using namespace edidtest;

// Runs each crafted image through decodeEdidModes and compares result, modes, preferred mode and
// error text. The expected list is the raw decoding: duplicates stay in and the order is
// established timings, standard timings, then the descriptors by offset. Filtering and sorting for
// the page are checked in the ResolutionPage tests.
TEST(EdidDecoding, EachImageGivesItsModesInDecodedOrder)
{
    // A result of 0 goes with an empty error and a preferred mode. With -1 the preferred mode is
    // empty, but modes found before the failure may still be listed.
    struct Case {
        const char *name;
        Edid edid;
        int result;
        QStringList modes;
        QString preferred;
        QString error;
    };
    std::vector<Case> cases;

    {
        // 1.3: established and standard timings, a detailed timing in
        // descriptor 2; 0xFA and 0xF7 descriptors are not read.
        Edid e = baseBlock(1, 3);
        // Bits are listed from the lowest up: bit 0 is 800x600 and bit 5 is 640x480, so 800x600
        // comes first.
        e[35] = 0x21; // 800x600 60Hz, 640x480 60Hz
        e[36] = 0x08; // 1024x768 60Hz
        e[37] = 0x80; // 1152x870 75Hz
        // The first byte gives the width as (value + 31) * 8, here (209 + 31) * 8 = 1920. The top
        // two bits of the second give the aspect ratio, here 16:9 for 1080 lines, and its low six
        // bits are added to 60 Hz.
        e[38] = 0xD1, e[39] = 0xC0; // 1920x1080 60Hz
        e[40] = 0x81, e[41] = 0x80; // 1280x1024 60Hz
        e[42] = 0x61, e[43] = 0x40; // 1024x768 60Hz
        preferred1080(e);
        // The clock counts units of 10 kHz and the blanking follows each active size: 108 MHz /
        // ((1280 + 408) * (1024 + 42)) is about 60.02, which is named 60Hz.
        detailed(e, 72, 10800, 1280, 408, 1024, 42); // 1280x1024 60Hz
        // If it were read, this pair would add a 1600x900 mode, which the expected list lacks.
        displayDescriptor(e, 90, 0xFA, {0xA9, 0xC0});
        displayDescriptor(e, 108, 0xF7, {0x0A, 0xFF, 0xFF});
        cases.push_back({"1.3", e, 0,
                         {"800x600 60Hz", "640x480 60Hz", "1024x768 60Hz", "1152x870 75Hz", "1920x1080 60Hz",
                          "1280x1024 60Hz", "1024x768 60Hz", "1920x1080 60Hz", "1280x1024 60Hz"},
                         "1920x1080 60Hz",
                         ""});
    }
    {
        // 1.4: the same descriptors are read.
        Edid e = baseBlock(1, 4);
        preferred1080(e);
        // A9 40 is (169 + 31) * 8 = 1600 wide at 4:3, so 1600x1200. The 01 01 pairs are unused
        // slots and must add no mode.
        displayDescriptor(e, 72, 0xFA, {0xA9, 0x40, 0x01, 0x01, 0x61, 0x40, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01});
        // Established timings III: 848x480 (bit 3 of byte 6), 1440x900 RB
        // (bit 6 of byte 8), 1920x1440 75Hz (the 44th bit, byte 11 bit 4).
        displayDescriptor(e, 90, 0xF7, {0x0A, 0x08, 0x00, 0x40, 0x00, 0x00, 0x10});
        // Version word other than 0x0A: not read.
        displayDescriptor(e, 108, 0xF7, {0x0B, 0xFF});
        cases.push_back({"1.4", e, 0,
                         {"1920x1080 60Hz", "1600x1200 60Hz", "1024x768 60Hz", "848x480 60Hz",
                          "1440x900 60Hz (RB)", "1920x1440 75Hz"},
                         "1920x1080 60Hz",
                         ""});
    }
    {
        Edid e = baseBlock(1, 4);
        // The preferred timing is left unset here. Decoding then fails, yet the established mode
        // already found stays in the list.
        e[35] = 0x01;
        cases.push_back({"zero preferred clock", e, -1, {"800x600 60Hz"}, "",
                         "Error retrieving preferred resolution from EDID"});
    }
    {
        // A clock without totals names no mode (and divides by nothing).
        Edid e = baseBlock(1, 3);
        preferred1080(e);
        detailed(e, 72, 5000, 0, 0, 0, 0);
        cases.push_back({"clock without totals", e, 0, {"1920x1080 60Hz"}, "1920x1080 60Hz", ""});
    }
    // The version is judged before any timing, so an unsupported one gives no modes at all. 1.2
    // lies just below the two versions decoded above.
    cases.push_back({"version 1.2", baseBlock(1, 2), -1, {}, "", "Attached monitor's EDID 1.2 is not supported."});
    cases.push_back({"version 2.0", baseBlock(2, 0), -1, {}, "", "Attached monitor's EDID 2.0 is not supported."});

    for (const Case &c : cases) {
        const EdidModes decoded = decodeEdidModes(c.edid.data());
        EXPECT_EQ(decoded.result, c.result) << c.name;
        // Joined into one string, a mismatch prints the whole list, and order and duplicates
        // count.
        EXPECT_EQ(decoded.modes.join(", ").toStdString(), c.modes.join(", ").toStdString()) << c.name;
        EXPECT_EQ(decoded.preferred, c.preferred) << c.name;
        EXPECT_EQ(decoded.errorText, c.error) << c.name;
    }
}

// The tests share these fixed paths, so each calls this before it builds its MainWindow; otherwise
// settings or restart files left by an earlier test would be picked up. A file that does not exist
// is no error.
void newUnit()
{
    for (const char *file : {"/tmp/logAfterConnect.xml", "/tmp/guiBootCount.txt", "/tmp/noErrorCode.txt",
                             "/mnt/perm/VostDataA.xml", "/mnt/perm/VostDataB.xml", "/mnt/perm/checksumA",
                             "/mnt/perm/checksumB", "/usr/local/directfbrc"})
        QFile::remove(file);
}

// A first-generation receiver whose monitor shows `edid` (nullptr: unreadable).
void firstGeneration(MainWindow &w, const Edid *edid)
{
    w.unitDeviceType = [] { return QString("RX_Fennic_TW"); };
    // The lambda keeps the pointer, not a copy, so the Edid must outlive every read through this
    // window. Only the 128 bytes of the base block are copied.
    w.readEdid = [edid](unsigned char *buffer) {
        if (!edid)
            return -1;
        std::memcpy(buffer, edid->data(), 128);
        return 0;
    };
}

QStringList items(QComboBox *combo)
{
    QStringList list;
    for (int i = 0; i < combo->count(); ++i)
        list << combo->itemText(i);
    return list;
}

// Reads the setting from the file itself, not through the window. A missing file, element or
// attribute gives "(none)", which keeps it distinct from a stored empty size.
QString storedSize()
{
    QDomDocument document;
    QFile file("/mnt/perm/VostDataA.xml");
    if (file.open(QIODevice::ReadOnly))
        document.setContent(&file);
    return document.documentElement().firstChildElement("Unit_Settings").firstChildElement("Screen_Resolution").attribute(
        "Default", "(none)");
}

TEST(ResolutionPage, AFirstGenerationMonitorsOfferedModesWithItsPreferredFirst)
{
    newUnit();
    MainWindow w;
    Edid e = baseBlock(1, 3);
    e[35] = 0x21;                // 800x600 60Hz, 640x480 60Hz (offered), 720x400 not set
    e[36] = 0x01;                // 1280x1024 75Hz: not offered
    e[38] = 0x81, e[39] = 0x80;  // 1280x1024 60Hz
    // The same width byte as above with aspect bits 16:9: 1280 * 9 / 16 = 720.
    e[40] = 0x81, e[41] = 0xC0;  // 1280x720 60Hz
    preferred1080(e);
    firstGeneration(w, &e);
    writeFile("/usr/local/directfbrc", "system=fbdev\nmode=1280x720\ndepth=32\n");
    ModalBoxes boxes;
    w.fillResolutionCombos();
    EXPECT_TRUE(boxes.seen.isEmpty());
    // The preferred mode leads although its descriptor is decoded last, and the others follow from
    // large to small.
    EXPECT_EQ(items(w.ui->comboBox), QStringList({"Auto", "1920x1080 60Hz", "1280x1024 60Hz", "1280x720 60Hz",
                                                  "800x600 60Hz", "640x480 60Hz"}));
    // Sizes only, without the refresh rate, and 640x480 is left out for the GUI.
    EXPECT_EQ(items(w.ui->comboBoxGUIRes),
              QStringList({"Auto", "1920x1080", "1280x1024", "1280x720", "800x600"}));
    EXPECT_EQ(w.ui->comboBoxGUIRes->currentText(), "1280x720");

    // Auto stores the first listed mode's size, which then shows selected.
    w.ui->comboBox->setCurrentIndex(0);
    w.ui->applyScResButton->click();
    EXPECT_EQ(storedSize(), "1920x1080");
    w.fillResolutionCombos();
    EXPECT_EQ(w.ui->comboBox->currentText(), "1920x1080 60Hz");
    w.ui->comboBox->setCurrentText("800x600 60Hz");
    w.ui->applyScResButton->click();
    EXPECT_EQ(storedSize(), "800x600");
    EXPECT_EQ(w.getScreenResolutionSetting(), "800x600");

    // A mode line of another size shows Auto.
    writeFile("/usr/local/directfbrc", "mode=1024x768\n");
    w.loadGuiResolution();
    EXPECT_EQ(w.ui->comboBoxGUIRes->currentIndex(), 0);
}

TEST(ResolutionPage, UnreadableUnsupportedAndUnsuitableMonitors)
{
    newUnit();
    MainWindow w;
    w.show();
    firstGeneration(w, nullptr);
    {
        ModalBoxes boxes;
        w.fillResolutionCombos();
        ASSERT_EQ(boxes.seen.size(), 1);
        EXPECT_EQ(boxes.seen[0].title, "Error");
        EXPECT_EQ(boxes.seen[0].text, "Error retrieving monitor's EDID");
        // An unreadable EDID does not leave the list empty. The next case compares the entries
        // after Auto with the full set of offered modes.
        EXPECT_EQ(w.ui->comboBox->count(), 16);
        // The window is back once the box is closed.
        EXPECT_TRUE(w.isVisible());
    }
    Edid old = baseBlock(1, 2);
    firstGeneration(w, &old);
    {
        ModalBoxes boxes;
        w.fillResolutionCombos();
        ASSERT_EQ(boxes.seen.size(), 1);
        EXPECT_EQ(boxes.seen[0].text, "Attached monitor's EDID 1.2 is not supported.");
        EXPECT_EQ(items(w.ui->comboBox).mid(1), offeredDisplayModes());
    }
    // Nothing offered: only Auto, and neither apply writes an empty size.
    Edid odd = baseBlock(1, 3);
    // Replaces the preferred timing with 720x400 at 31.5 MHz / (900 * 449), about 78 Hz. It
    // decodes, but is not a mode the page offers.
    detailed(odd, 54, 3150, 720, 180, 400, 49);
    firstGeneration(w, &odd);
    writeFile("/usr/local/directfbrc", "mode=800x600\n");
    {
        ModalBoxes boxes;
        w.fillResolutionCombos();
        ASSERT_EQ(boxes.seen.size(), 1);
        EXPECT_EQ(boxes.seen[0].title, "Critical Error");
        EXPECT_EQ(boxes.seen[0].text, "Attached monitor is not supported. Please replace and try again.");
        EXPECT_EQ(items(w.ui->comboBox), QStringList({"Auto"}));
    }
    // A fresh recorder, so that seen holds just the boxes of the two applies, in click order.
    ModalBoxes boxes;
    const QString before = w.getScreenResolutionSetting();
    w.ui->applyScResButton->click();
    w.ui->applyGUIReslButton_2->click();
    ASSERT_EQ(boxes.seen.size(), 2);
    EXPECT_EQ(boxes.seen[0].title, "Error");
    EXPECT_EQ(boxes.seen[1].title, "Error");
    EXPECT_EQ(w.getScreenResolutionSetting(), before);
    EXPECT_EQ(readFile("/usr/local/directfbrc"), "mode=800x600\n");
    EXPECT_TRUE(w.isVisible());
}

TEST(ResolutionPage, AChangedGuiResolutionRewritesEveryModeLineAndClosesTheWindowForTheRestart)
{
    newUnit();
    MainWindow w;
    w.show();
    Edid e = baseBlock(1, 3);
    e[38] = 0x81, e[39] = 0x80;
    preferred1080(e);
    firstGeneration(w, &e);
    // Two mode lines with another setting between them show that both are rewritten and the rest
    // is kept in place.
    writeFile("/usr/local/directfbrc", "mode=1280x1024\nsystem=fbdev\nmode=1280x1024\n");
    w.fillResolutionCombos();
    EXPECT_EQ(w.ui->comboBoxGUIRes->currentText(), "1280x1024");

    // The mode already in the file: nothing happens.
    {
        ModalBoxes boxes;
        w.ui->applyGUIReslButton_2->click();
        EXPECT_TRUE(boxes.seen.isEmpty());
    }
    w.ui->comboBoxGUIRes->setCurrentIndex(0); // Auto: the first listed mode's size
    ModalBoxes boxes;
    w.ui->applyGUIReslButton_2->click();
    ASSERT_EQ(boxes.seen.size(), 1);
    EXPECT_EQ(boxes.seen[0].title, "GUI Resolution");
    EXPECT_EQ(boxes.seen[0].text, "GUI Resolution has changed. The GUI will reload now.");
    EXPECT_EQ(readFile("/usr/local/directfbrc"), "mode=1920x1080\nsystem=fbdev\nmode=1920x1080\n");
    // newUnit removed this file and the handover file, so their presence shows they were written
    // during this test.
    EXPECT_TRUE(QFile::exists("/tmp/noErrorCode.txt"));
    const std::string handover = readFile("/tmp/logAfterConnect.xml");
    EXPECT_NE(handover.find("User_Name=\"admin\""), std::string::npos) << handover;
    EXPECT_NE(handover.find("VM_row=\"0\""), std::string::npos) << handover;
    // Lets a close still waiting in the event loop take effect before visibility is checked.
    QCoreApplication::processEvents();
    EXPECT_FALSE(w.isVisible());
}

TEST(ResolutionPage, AnUnwritableModeFileStopsTheRestartAndSaysSo)
{
    newUnit();
    MainWindow w;
    w.show();
    Edid e = baseBlock(1, 3);
    preferred1080(e);
    firstGeneration(w, &e);
    writeFile("/usr/local/directfbrc", "mode=800x600\n");
    w.fillResolutionCombos();
    // A read-only bind mount stops the write even for root, whom file permissions would not hold
    // back, and leaves /tmp writable. The lists are filled before this.
    ASSERT_EQ(std::system("mount --bind /usr/local /usr/local && mount -o remount,bind,ro /usr/local"), 0);
    ModalBoxes boxes;
    // Index 1 is 1920x1080, which differs from the 800x600 in the file, so the apply has to
    // attempt the write.
    w.ui->comboBoxGUIRes->setCurrentIndex(1);
    w.ui->applyGUIReslButton_2->click();
    // Unmounted before the other checks, since a failing ASSERT returns at once and would leave
    // /usr/local read-only for later tests.
    ASSERT_EQ(std::system("umount /usr/local"), 0);
    ASSERT_EQ(boxes.seen.size(), 1);
    EXPECT_EQ(boxes.seen[0].title, "Error");
    EXPECT_FALSE(QFile::exists("/tmp/noErrorCode.txt"));
    // A close wrongly queued would take effect here, so the window still being visible means
    // something.
    QCoreApplication::processEvents();
    EXPECT_TRUE(w.isVisible());
    EXPECT_EQ(readFile("/usr/local/directfbrc"), "mode=800x600\n");
}

} // namespace
