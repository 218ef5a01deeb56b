// The bus access layer against a simulated bus served by i2c-bus-sim, and the
// choice of back end by what is found at the node.
#include "gpio_sysfs.h"
#include "i2c_access.h"
#include "i2c_bus_sim_process.h"
#include "isolation.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

constexpr int WriteEnableLine = 64;

class platform_i2c_sim : public testing::Test {
protected:
    void SetUp() override
    {
        // The mounts come first because the export file, the GPIO line and the bus socket are all
        // created beneath them.
        vosttest::mountTmpfs("/dev");
        vosttest::mountTmpfs("/run");
        vosttest::writeFile("/run/platform/sys/class/gpio/export", "");
        ASSERT_EQ(platform_gpio_export(WriteEnableLine), 0);
        // The 64 in the --eeprom argument must stay equal to WriteEnableLine, or the tests would
        // drive a line the EEPROM does not watch.
        bus_ = std::make_unique<i2ctest::I2cBusSim>(
            "/dev/i2c-0", std::vector<std::string>{"--eeprom", "0x50:64:" + eeprom_, "--hotplug", "0x3b:63"});
        fd_ = platform_i2c_open("/dev/i2c-0", O_RDWR);
        ASSERT_GE(fd_, 0) << strerror(errno);
    }
    void TearDown() override
    {
        if (fd_ >= 0)
            close(fd_);
        bus_.reset();
    }

    // Returns the byte as 0 to 255, so -1 can only mean failure; errno is left for the caller to
    // check.
    int smbusRead(uint8_t reg)
    {
        union i2c_smbus_data data {};
        struct i2c_smbus_ioctl_data request = {I2C_SMBUS_READ, reg, I2C_SMBUS_BYTE_DATA, &data};
        return platform_i2c_smbus(fd_, &request) == 0 ? data.byte : -1;
    }
    int smbusWrite(uint8_t reg, uint8_t value)
    {
        union i2c_smbus_data data {};
        data.byte = value;
        struct i2c_smbus_ioctl_data request = {I2C_SMBUS_WRITE, reg, I2C_SMBUS_BYTE_DATA, &data};
        return platform_i2c_smbus(fd_, &request);
    }

    // Declaration order matters: eeprom_ is built from dir_, and bus_, declared later, is
    // destroyed before the directory that holds its EEPROM file.
    vosttest::TempDir dir_;
    std::string eeprom_ = dir_ / "eeprom.bin";
    std::unique_ptr<i2ctest::I2cBusSim> bus_;
    int fd_ = -1;
};

TEST_F(platform_i2c_sim, EepromStoresWritesOnlyWhileWriteEnableIsLow)
{
    ASSERT_EQ(platform_i2c_select_slave(fd_, 0x50), 0);
    ASSERT_EQ(platform_gpio_write(WriteEnableLine, "value", "1"), 0);
    // A protected write still reports success; only reading back shows that the byte was dropped
    // and the cell still holds 0xFF.
    ASSERT_EQ(smbusWrite(5, 0x42), 0);
    EXPECT_EQ(smbusRead(5), 0xFF);

    ASSERT_EQ(platform_gpio_write(WriteEnableLine, "value", "0"), 0);
    ASSERT_EQ(smbusWrite(5, 0x42), 0);
    EXPECT_EQ(smbusRead(5), 0x42);
    // Checks the backing file as well, so the byte must have reached storage while the bus is
    // still running.
    EXPECT_EQ(vosttest::readFile(eeprom_)[5], '\x42');
}

TEST_F(platform_i2c_sim, CombinedTransferSetsTheAddressThenReads)
{
    ASSERT_EQ(platform_gpio_write(WriteEnableLine, "value", "0"), 0);
    ASSERT_EQ(platform_i2c_select_slave(fd_, 0x50), 0);
    ASSERT_EQ(smbusWrite(126, 0x11), 0);
    ASSERT_EQ(smbusWrite(127, 0x22), 0);
    ASSERT_EQ(smbusWrite(0, 0x33), 0);

    uint8_t offset = 126;
    uint8_t got[3] = {};
    // The one-byte write sets the word address to 126, and the read in the same transfer continues
    // from there: 126 gives 0x11, 127 gives 0x22, then address 0 gives 0x33.
    struct i2c_msg messages[2] = {{0x50, 0, 1, &offset}, {0x50, I2C_M_RD, 3, got}};
    struct i2c_rdwr_ioctl_data transfer = {messages, 2};
    // Success is the number of messages carried out, not the number of bytes.
    ASSERT_EQ(platform_i2c_transfer(fd_, &transfer), 2);
    EXPECT_EQ(got[0], 0x11);
    EXPECT_EQ(got[1], 0x22);
    EXPECT_EQ(got[2], 0x33) << "the word address wraps after byte 127";
}

TEST_F(platform_i2c_sim, AbsentSlaveIsNotAcknowledged)
{
    // Selecting an address with no device succeeds; the missing acknowledgement shows only when a
    // transfer is tried.
    ASSERT_EQ(platform_i2c_select_slave(fd_, 0x51), 0);
    errno = 0;
    EXPECT_EQ(smbusRead(0), -1);
    EXPECT_EQ(errno, ENXIO);

    uint8_t byte = 0;
    struct i2c_msg message = {0x51, I2C_M_RD, 1, &byte};
    struct i2c_rdwr_ioctl_data transfer = {&message, 1};
    errno = 0;
    EXPECT_EQ(platform_i2c_transfer(fd_, &transfer), -1);
    EXPECT_EQ(errno, ENXIO);
}

TEST_F(platform_i2c_sim, HotplugRegisterFollowsTheHotplugLine)
{
    ASSERT_EQ(platform_gpio_export(63), 0);
    ASSERT_EQ(platform_i2c_select_slave(fd_, 0x3b), 0);
    ASSERT_EQ(platform_gpio_write(63, "value", "1"), 0);
    // Bit 1 of register 9 tracks the line while bit 0 stays set: 0x03 with the line high, 0x01
    // with it low.
    EXPECT_EQ(smbusRead(9), 0x03);
    ASSERT_EQ(platform_gpio_write(63, "value", "0"), 0);
    EXPECT_EQ(smbusRead(9), 0x01);
}

TEST(platform_i2c, CharacterDeviceAtTheNodeIsDrivenThroughI2cDev)
{
    vosttest::mountTmpfs("/dev");
    // The null device: a character device that is not an I2C adapter, so
    // every i2c-dev request must be refused by the kernel itself.
    ASSERT_EQ(mknod("/dev/i2c-0", S_IFCHR | 0600, makedev(1, 3)), 0);
    int fd = platform_i2c_open("/dev/i2c-0", O_RDWR);
    ASSERT_GE(fd, 0);
    unsigned long functionality = 0;
    errno = 0;
    EXPECT_EQ(platform_i2c_functionality(fd, &functionality), -1);
    // ENOTTY is the kernel's answer to an ioctl the device does not know, which shows the request
    // went to the node itself and not to a simulator socket.
    EXPECT_EQ(errno, ENOTTY);
    EXPECT_EQ(platform_i2c_select_slave(fd, 0x50), -1);
    close(fd);
}

TEST(platform_i2c, NothingAtTheNodeFailsToOpen)
{
    vosttest::mountTmpfs("/dev");
    errno = 0;
    EXPECT_EQ(platform_i2c_open("/dev/i2c-0", O_RDWR), -1);
    EXPECT_EQ(errno, ENOENT);
}

} // namespace
