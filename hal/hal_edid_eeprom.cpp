// The EDID EEPROMs of the DVI ports: read, write, erase, checksum, dump.
#include "hal.h"
#include "hal_dvi_port.h"

#include "i2c_access.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

// Reads, checks and rewrites the 128-byte EDID EEPROMs one byte at a time, with active-low GPIO
// lines opening each part to the unit for the duration. Flash and erase share writeEeprom, which
// finishes by calling readEeprom to compare what landed; the checksum and dump functions also
// build on readEeprom. The combined-transfer read stands apart: it drives no GPIO line, so its
// caller decides what state the read select is in. Two operations on one port must not overlap,
// because the first to finish would release the line under the other.
int verbosity = 0;

namespace {

// The EEPROM's write cycle.
constexpr useconds_t WriteCycleUs = 15000;

// Each row's index equals its port number; flash, erase and checksum index the table directly and
// so accept only 0 or 1.
const hal_dvi_port Ports[2] = {
    {0, "/dev/i2c-0", 65, 64, 63, dvi_0},
    {1, "/dev/i2c-1", 73, 72, 71, dvi_1},
};

// Gives the byte that brings the block's total to a multiple of 256. A sum of 484 leaves 228, so
// the result is 28 (0x1C). The outer modulo turns the 256 of an already even multiple into 0,
// which fits in a byte.
int checksumOf(int sum)
{
    return (256 - sum % 256) % 256;
}

// Reads the whole EEPROM with the unit's read select on, once to discard and
// once to keep, as the part needs after the select changes. Failed reads are
// -1 in `values`. Returns the number of failed reads of the kept pass, or -1
// when the read select cannot be driven. The select is released on every path.
int readEeprom(const hal_dvi_port &port, int values[HAL_EDID_EEPROM_SIZE])
{
    int failed = -1;
    if (set_gpio_0(port.readSelectLine) == 0) {
        for (int i = 0; i < HAL_EDID_EEPROM_SIZE; ++i)
            hal_get_register(port.number, HAL_EDID_EEPROM_SLAVE, i);
        failed = 0;
        for (int i = 0; i < HAL_EDID_EEPROM_SIZE; ++i) {
            // The pass goes on after a failed byte, so the dump can still show the others and mark
            // just the gaps.
            values[i] = hal_get_register(port.number, HAL_EDID_EEPROM_SLAVE, i);
            if (values[i] < 0)
                ++failed;
        }
    }
    // This also runs when driving the line low failed. A failed release overrides the count, so
    // even fully read values are then reported as a failure.
    if (set_gpio_1(port.readSelectLine) != 0)
        failed = -1;
    return failed;
}

// Writes `bytes` into the EEPROM with the write enable on, then reads it back.
// The write enable is released on every path; a write that does not land is
// a failure.
int writeEeprom(const hal_dvi_port &port, const unsigned char *bytes, bool wakeRead)
{
    // Both variables are declared ahead of the gotos, since C++ forbids jumping over an
    // initialised declaration into its scope.
    int result = -1;
    int fd = -1;
    // The read select goes high before the write enable goes low, so the two are not requested
    // together. If the first step fails, the second is not tried.
    if (set_gpio_1(port.readSelectLine) != 0 || set_gpio_0(port.writeEnableLine) != 0) {
        std::printf("Cannot drive the EEPROM lines of DVI port %d\n", port.number);
        goto release;
    }
    fd = platform_i2c_open(port.bus, O_RDWR);
    if (fd < 0) {
        std::printf("Error opening file: %s\n", std::strerror(errno));
        goto release;
    }
    if (platform_i2c_select_slave(fd, HAL_EDID_EEPROM_SLAVE) != 0) {
        std::printf("Cannot select the EDID EEPROM of DVI port %d: %s\n", port.number, std::strerror(errno));
        goto close_bus;
    }
    // The byte and any error of this read are ignored; flash asks for it and erase does not.
    if (wakeRead)
        hal_smbus_read_byte(fd, 0);
    for (int i = 0; i < HAL_EDID_EEPROM_SIZE; ++i) {
        if (hal_smbus_write_byte(fd, static_cast<unsigned char>(i), bytes[i]) != 0) {
            std::printf("Writing byte %d of the EDID EEPROM of DVI port %d failed: %s\n", i, port.number,
                        std::strerror(errno));
            goto close_bus;
        }
        // The part gets its pause after every byte, so a full write sleeps for at least 128 x 15
        // ms, about 1.9 seconds.
        usleep(WriteCycleUs);
    }
    result = 0;
close_bus:
    close(fd);
release:
    // The write enable must be off before the read-back below turns the read select on. If it
    // cannot be released, the write counts as failed and no read-back takes place.
    if (set_gpio_1(port.writeEnableLine) != 0)
        result = -1;
    if (result != 0)
        return -1;

    int values[HAL_EDID_EEPROM_SIZE];
    // Any nonzero result is refused: -1 for the select line, or a positive count of unreadable
    // bytes.
    if (readEeprom(port, values) != 0) {
        std::printf("Reading back the EDID EEPROM of DVI port %d failed\n", port.number);
        return -1;
    }
    for (int i = 0; i < HAL_EDID_EEPROM_SIZE; ++i) {
        if (values[i] != bytes[i]) {
            std::printf("The EDID EEPROM of DVI port %d holds 0x%02x at byte %d instead of 0x%02x\n",
                        port.number, values[i], i, bytes[i]);
            return -1;
        }
    }
    return 0;
}

int flash(int number)
{
    if (writeEeprom(Ports[number], Ports[number].image, true) != 0)
        return -1;
    std::printf("Flashed EDID %d", number);
    // The message has no line end, so a line-buffered stdout would hold it back without this
    // flush.
    std::fflush(stdout);
    return 0;
}

// An erased EEPROM does not pass the checksum test: 127 bytes of 0xFF sum to 32385, which calls
// for 0x7F in byte 127, not 0xFF.
int erase(int number)
{
    unsigned char erased[HAL_EDID_EEPROM_SIZE];
    std::memset(erased, 0xFF, sizeof erased);
    if (writeEeprom(Ports[number], erased, false) != 0)
        return -1;
    std::printf("Erased EDID %d", number);
    std::fflush(stdout);
    return 0;
}

// Byte 127 is left out of the sum, yet it must be readable too, because readEeprom counts a
// failure at any of the 128 bytes.
int checksum(int number)
{
    int values[HAL_EDID_EEPROM_SIZE];
    if (readEeprom(Ports[number], values) != 0)
        return -1;
    int sum = 0;
    for (int i = 0; i < HAL_EDID_EEPROM_SIZE - 1; ++i)
        sum += values[i];
    return checksumOf(sum);
}

// Verbosity 0 suppresses the hex dump. An unreadable EEPROM also prints the incorrect message, as
// the decoder returns -1 for both cases.
int checkAndReport(int number)
{
    int result = hal_edid_dump_decoder(number, 0);
    std::printf(result == -1 ? "\n\nChecksum is Incorrect!\n" : "\n\nChecksum is Correct!\n");
    std::fflush(stdout);
    return result;
}

} // namespace

const hal_dvi_port &hal_dvi_port_of(int port)
{
    return Ports[port == 1 ? 1 : 0];
}

int hal_dvi_retrieve_edid(int port, unsigned char *buffer, unsigned int length)
{
    syslog(LOG_INFO, "%s", "In dvi_retrieve_edid(int port, unsigned char *buffer, unsigned int length):\n");
    return hal_dvi_read_edid(port, buffer, length);
}

int hal_dvi_read_edid(int port, unsigned char *buffer, unsigned int length)
{
    int fd = platform_i2c_open(port ? "/dev/i2c-1" : "/dev/i2c-0", O_RDWR | O_SYNC);
    if (fd < 0) {
        syslog(LOG_ERR, "%s", "ERROR: Failed to open i2c device\n");
        return -1;
    }
    unsigned long functionality;
    if (platform_i2c_functionality(fd, &functionality) != 0) {
        syslog(LOG_ERR, "Failed to read functionality from the monitor: %s\n", std::strerror(errno));
        close(fd);
        return -1;
    }
    unsigned char offset = 0;
    // The first message sets the EEPROM's address to 0 and the second reads from there, within one
    // transaction. A length of 256 is cut to 128, and the rest of the buffer stays untouched.
    struct i2c_msg messages[2] = {
        {HAL_EDID_EEPROM_SLAVE, 0, 1, &offset},
        {HAL_EDID_EEPROM_SLAVE, I2C_M_RD,
         static_cast<__u16>(length < HAL_EDID_EEPROM_SIZE ? length : HAL_EDID_EEPROM_SIZE), buffer},
    };
    struct i2c_rdwr_ioctl_data transfer = {messages, 2};
    // The transfer returns the number of messages carried out, so anything but 2 means the address
    // or the data did not get through.
    if (platform_i2c_transfer(fd, &transfer) != 2) {
        syslog(LOG_ERR, "Failed to read EDID from the monitor on port: %d: %s\n", port, std::strerror(errno));
        close(fd);
        return -1;
    }
    close(fd);
    return 0;
}

int hal_get_edid(unsigned char *buffer)
{
    return hal_dvi_retrieve_edid(0, buffer, HAL_EDID_EEPROM_SIZE);
}

int hal_flash_dvi_0_edid(void) { return flash(0); }
int hal_flash_dvi_1_edid(void) { return flash(1); }
int hal_erase_dvi_0_edid(void) { return erase(0); }
int hal_erase_dvi_1_edid(void) { return erase(1); }
int hal_get_edid0_checksum(void) { return checksum(0); }
int hal_get_edid1_checksum(void) { return checksum(1); }

int hal_edid_dump_decoder(int port, int dumpVerbosity)
{
    const hal_dvi_port &p = hal_dvi_port_of(port);
    verbosity = dumpVerbosity;
    int values[HAL_EDID_EEPROM_SIZE];
    int failed = readEeprom(p, values);
    int result = -1;
    // With -1 the values may never have been filled in, so they are not looked at. A positive
    // count still gets its dump.
    if (failed >= 0) {
        if (verbosity > 0)
            std::fprintf(stderr, "\n\n     0  1  2  3  4  5  6  7  8  9  a  b  c  d  e  f    0123456789abcdef");
        // Sixteen characters and a terminator; the loop writes indexes 0 to 15 only, so the row
        // stays a valid string.
        char row[17] = {};
        int sum = 0;
        for (int i = 0; i < HAL_EDID_EEPROM_SIZE; ++i) {
            if (i % 16 == 0 && verbosity > 0) {
                if (i > 0)
                    std::fprintf(stderr, "   %s", row);
                // Multiplying the row number by 10 makes decimal output look like the hexadecimal
                // offset: byte 112 is row 7 and prints as 70.
                std::fprintf(stderr, "\n%02d: ", i / 16 * 10);
            }
            int v = values[i];
            if (v < 0) {
                row[i % 16] = 'X';
                if (verbosity > 0)
                    std::fprintf(stderr, "XX ");
            } else {
                row[i % 16] = (v == 0x00 || v == 0xFF) ? '.' : (v < 0x20 || v > 0x7E) ? '?' : static_cast<char>(v);
                if (verbosity > 0)
                    std::fprintf(stderr, "%02x ", v);
            }
            if (i < HAL_EDID_EEPROM_SIZE - 1 && v >= 0)
                sum += v;
        }
        if (verbosity > 0)
            std::fprintf(stderr, "   %s\n\n", row);
        // A byte that could not be read leaves nothing to check against.
        if (failed == 0 && values[HAL_EDID_EEPROM_SIZE - 1] == checksumOf(sum))
            result = 1;
        if (verbosity > 0)
            std::fprintf(stderr, result == 1
                                     ? "This looks like a valid EDID Table.\n"
                                       "The checksum calculated is the same as the checksum flashed.\n"
                                     : "This does not look like a valid EDID Table.\n"
                                       "The checksum calculated is not the same as the checksum flashed.\n");
    }
    // Back to 0 on every path, as the header promises for the time outside this function.
    verbosity = 0;
    return result;
}

int hal_dump_dvi_0_edid_decoder(void) { return hal_edid_dump_decoder(0, 1); }
int hal_dump_dvi_1_edid_decoder(void) { return hal_edid_dump_decoder(1, 1); }
int hal_is_edid_0_checksum_correct_decoder(void) { return checkAndReport(0); }
int hal_is_edid_1_checksum_correct_decoder(void) { return checkAndReport(1); }
