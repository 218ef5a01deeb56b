// The Resolution page's mode lists inside a simulated receiver whose monitor
// EEPROM (the unit's bus simulator) holds crafted EDID images: the front
// end's own decoding against the board hardware layer's on the same image,
// and the lists of a first- and a second-generation unit. Runs in the unit
// through in_unit_main.cpp, with network_page_test.cpp.
#include "edid_images.h"
#include "edid_modes.h"
#include "hal.h"
#include "i2c_access.h"
#include "mainwindow.h"
#include "modal_boxes.h"
#include "ui_mainwindow.h"

#include <QComboBox>
#include <QFile>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

namespace {

using namespace edidtest;

// Writes `image` into the EEPROM of DVI port 0 as the board does: write
// enable low while the bytes go over the bus.
void putMonitor(const Edid &image)
{
    ASSERT_EQ(set_gpio_1(65), 0);
    ASSERT_EQ(set_gpio_0(64), 0);
    const int fd = platform_i2c_open("/dev/i2c-0", O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(platform_i2c_select_slave(fd, HAL_EDID_EEPROM_SLAVE), 0);
    for (int i = 0; i < 128; ++i)
        ASSERT_EQ(hal_smbus_write_byte(fd, static_cast<unsigned char>(i), image[i]), 0) << i;
    ::close(fd);
    ASSERT_EQ(set_gpio_1(64), 0);
    unsigned char back[128] = {};
    ASSERT_EQ(readMonitorEdid(back), 0);
    ASSERT_EQ(std::memcmp(back, image.data(), 128), 0);
}

// The layer's decoding of the monitor, names as it keeps them (14 characters).
QStringList halModes(QString &preferred)
{
    char list[HAL_MODE_SLOTS][HAL_MODE_SLOT_SIZE] = {};
    char best[HAL_MODE_SLOT_SIZE] = {};
    int count = 0;
    hal_get_display_resolution_from_edid(list, &count, best);
    QStringList names;
    for (int i = 0; i < count; ++i)
        names << QString::fromLatin1(list[i]);
    preferred = QString::fromLatin1(best);
    return names;
}

QStringList comboItems(QComboBox *combo)
{
    QStringList items;
    for (int i = 0; i < combo->count(); ++i)
        items << combo->itemText(i);
    return items;
}

Edid monitor13()
{
    Edid e = baseBlock(1, 3);
    e[35] = 0x21;
    e[36] = 0x08;
    e[38] = 0xD1, e[39] = 0xC0;
    e[40] = 0x81, e[41] = 0x80;
    preferred1080(e);
    detailed(e, 72, 10800, 1280, 408, 1024, 42);
    displayDescriptor(e, 90, 0xFA, {0xA9, 0x40});
    displayDescriptor(e, 108, 0xF7, {0x0A, 0xFF});
    return withChecksum(e);
}

Edid monitor14()
{
    Edid e = baseBlock(1, 4);
    e[35] = 0x01;
    preferred1080(e);
    displayDescriptor(e, 72, 0xFA, {0xA9, 0x40, 0x01, 0x01, 0x61, 0x40, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01});
    displayDescriptor(e, 90, 0xF7, {0x0A, 0x08, 0x00, 0x40, 0x00, 0x00, 0x10});
    return withChecksum(e);
}

TEST(EdidInUnit, TheFrontEndsDecodingMatchesTheHardwareLayersOnTheSameMonitor)
{
    for (const Edid &image : {monitor13(), monitor14()}) {
        putMonitor(image);
        unsigned char read[128] = {};
        ASSERT_EQ(readMonitorEdid(read), 0);
        const EdidModes ours = decodeEdidModes(read);
        ASSERT_EQ(ours.result, 0);
        QString halPreferred;
        const QStringList theirs = halModes(halPreferred);
        QStringList ourNames;
        for (const QString &name : ours.modes)
            ourNames << name.left(14);
        EXPECT_EQ(ourNames.join(", ").toStdString(), theirs.join(", ").toStdString()) << int(image[19]);
        EXPECT_EQ(ours.preferred, halPreferred);
    }
}

TEST(EdidInUnit, EachGenerationListsTheMonitorsOfferedModesWithThePreferredFirst)
{
    QFile::remove("/tmp/guiBootCount.txt");
    MainWindow w;
    putMonitor(monitor13());
    // The second generation asks the hardware layer (this unit's own kind):
    // its preferred mode, then the supported ones in decoded order.
    w.fillResolutionCombos();
    EXPECT_EQ(comboItems(w.ui->comboBox), QStringList({"Auto", "1920x1080 60Hz", "800x600 60Hz", "640x480 60Hz",
                                                       "1024x768 60Hz", "1280x1024 60Hz"}));
    // The first generation decodes the same monitor itself: 1.3 ignores the
    // 0xFA descriptor's 1600x1200.
    w.unitDeviceType = [] { return QString("RX_Fennic_TW"); };
    ModalBoxes boxes;
    w.fillResolutionCombos();
    EXPECT_TRUE(boxes.seen.isEmpty());
    EXPECT_EQ(comboItems(w.ui->comboBox),
              QStringList({"Auto", "1920x1080 60Hz", "1280x1024 60Hz", "1024x768 60Hz", "800x600 60Hz",
                           "640x480 60Hz"}));
    putMonitor(monitor14());
    w.fillResolutionCombos();
    EXPECT_EQ(comboItems(w.ui->comboBox),
              QStringList({"Auto", "1920x1080 60Hz", "1600x1200 60Hz", "1024x768 60Hz", "800x600 60Hz"}));
}

TEST(EdidInUnit, ABadChecksumOnASecondGenerationUnitOffersTheFifteenModesAndNoEmptyOne)
{
    QFile::remove("/tmp/guiBootCount.txt");
    MainWindow w;
    Edid bad = monitor13();
    bad[127] ^= 0x5A;
    putMonitor(bad);
    w.fillResolutionCombos();
    const QStringList items = comboItems(w.ui->comboBox);
    EXPECT_EQ(items.mid(1), offeredDisplayModes());
    EXPECT_FALSE(items.contains(QString()));
    EXPECT_FALSE(comboItems(w.ui->comboBoxGUIRes).contains(QString()));
    // Version 1.2 on a first-generation unit: the box, then the fifteen.
    putMonitor(withChecksum(baseBlock(1, 2)));
    w.unitDeviceType = [] { return QString("RX_Fennic_TW"); };
    ModalBoxes boxes;
    w.fillResolutionCombos();
    ASSERT_EQ(boxes.seen.size(), 1);
    EXPECT_EQ(boxes.seen[0].text, "Attached monitor's EDID 1.2 is not supported.");
    EXPECT_EQ(comboItems(w.ui->comboBox).mid(1), offeredDisplayModes());
    // The board's own monitor back for whoever comes next.
    ASSERT_EQ(hal_flash_dvi_0_edid(), 0);
}

} // namespace
