// boardid_show: checks the board identity EEPROM's programming signature and
// prints the board information it holds.
#include "board_i2c.h"
#include "identity_eeprom.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

// Starts on a new line but does not end it, so whatever is printed next has to bring its own
// newline.
void equalsLine()
{
    std::printf("\n");
    for (int i = 0; i < 80; ++i)
        std::putchar('=');
}

// Step 1: 0 when the signature matches, else exits with status 2.
void checkSignature()
{
    int fd = board_i2c_open(boardid::Slave);
    uint8_t signature[boardid::SignatureLength] = {};
    // A failed open skips the read, and both failures end up as false here.
    bool read = fd >= 0 && board_i2c_read_at(fd, boardid::SignatureAddress, signature, sizeof signature);
    if (fd >= 0)
        close(fd);
    // The I2C helpers have already printed the reason. The signature is not judged in this case,
    // and main goes on to showInformation.
    if (!read)
        return;
    // Only the first mismatch is reported, counted from 0 and with the expected character: for
    // "PROGRAMMED", a stored "PROGXAMMED" reports number 4 and R.
    for (size_t i = 0; i < boardid::SignatureLength; ++i) {
        if (signature[i] == static_cast<uint8_t>(boardid::Signature[i]))
            continue;
        equalsLine();
        std::printf("\nThe EEPROM has not been programmed or has been programmed incorrectly");
        std::printf("\nThe Programming Signature returned does not read \"PROGRAMMED\"");
        std::printf("\nCharacter number %d of the Program String does not match %c\n", static_cast<int>(i),
                    boardid::Signature[i]);
        equalsLine();
        std::printf("\n");
        std::exit(2);
    }
    std::printf("\n\n\n\n");
    for (int i = 0; i < 80; ++i)
        std::putchar('=');
    std::printf("\nThe EEPROM has a valid Programming Signature - it has been Factory Programmed");
}

// A text field as printable text: the bytes up to the field's length, always
// terminated.
std::string field(const uint8_t *bytes, size_t length)
{
    // A text that fills its field has no terminating zero, so strnlen stops at the field's length.
    // The bytes 'A', '1', 0, 0 give "A1".
    return std::string(reinterpret_cast<const char *>(bytes), strnlen(reinterpret_cast<const char *>(bytes), length));
}

// How one identity byte is shown. A null entry in byValue marks a value without a name, which is
// treated like one out of range.
struct Names {
    const char *unknown;
    const char *warning;
    const char *byValue[4];  // indexed by value, 1 to 3
};

// Looks a value up and prints the table's warning at once when it has no name. With Technology, 2
// gives "Kestal", while 0, 3 and 0xFF all give the unknown text.
const char *name(const Names &names, uint8_t value)
{
    // The range test must come first, as it keeps the index inside the four entries.
    if (value >= 1 && value <= 3 && names.byValue[value]) {
        return names.byValue[value];
    }
    std::printf("%s", names.warning);
    return names.unknown;
}

const Names Technology = {"Unknown Technology Type", "\nTech: Check if EEPROM is correctly programmed",
                          {nullptr, "Fennic", "Kestal", nullptr}};
const Names UnitType = {"Unknown Board Type", "\nType: Check if EEPROM is correctly programmed",
                        {nullptr, "Receiver", "Transmitter", "Manager"}};
const Names Heads = {"Unknown Number of Video Heads", "\nHeads: Check if EEPROM is correctly programmed",
                     {nullptr, "Single-Head", "Dual-Head", nullptr}};
const Names Brand = {"Unknown Brand", "\nBrand: Check if EEPROM is correctly programmed",
                     {nullptr, "Vostrane", "Tarnwell", nullptr}};
// Only 1 has a name; it is the value boardid_write stores in this byte.
const Names Compatibility = {"Unknown Software Compatibility Version",
                             "\nsw_compat:Check if EEPROM is correctly programmed", {nullptr, "0x01", nullptr, nullptr}};

// Opens the bus anew, since checkSignature closed its own descriptor. It prints the table only if
// all four reads succeed, never a part of it.
void showInformation()
{
    int fd = board_i2c_open(boardid::Slave);
    if (fd < 0)
        return;
    uint8_t serial[boardid::SerialLength], workOrder[boardid::WorkOrderLength], mpn[boardid::MpnLength];
    uint8_t identity[boardid::IdentityReadLength];
    bool read = board_i2c_read_at(fd, boardid::SerialAddress, serial, sizeof serial) &&
                board_i2c_read_at(fd, boardid::WorkOrderAddress, workOrder, sizeof workOrder) &&
                board_i2c_read_at(fd, boardid::MpnAddress, mpn, sizeof mpn) &&
                board_i2c_read_at(fd, boardid::IdentityAddress, identity, sizeof identity);
    close(fd);
    if (!read)
        return;
    // The indexes follow the order in which boardid_write stores the bytes: technology, unit type,
    // video heads, brand, compatibility. Looking the names up here puts any warnings above the
    // table instead of between its rows.
    const char *technology = name(Technology, identity[0]);
    const char *unitType = name(UnitType, identity[1]);
    const char *heads = name(Heads, identity[2]);
    const char *brand = name(Brand, identity[3]);
    const char *compatibility = name(Compatibility, identity[4]);

    equalsLine();
    std::printf("\n\t\tBoard Information");
    std::printf("\t\t_________________");
    std::printf("\nSerial Number:\t\t\t\t %s\n", field(serial, sizeof serial).c_str());
    std::printf("\nManufactring Part Number (MPN):\t\t %s\n", field(mpn, sizeof mpn).c_str());
    std::printf("\nPCB Work Order Number:\t\t\t %s\n", field(workOrder, sizeof workOrder).c_str());
    std::printf("\nTechnology:\t\t\t\t %s\n", technology);
    std::printf("\nUnit Type:\t\t\t\t %s\n", unitType);
    std::printf("\nBrand:\t\t\t\t\t %s\n", brand);
    std::printf("\nVideo:\t\t\t\t\t %s\n", heads);
    std::printf("\nSoftware Compatibility Version: \t %s\n", compatibility);
    equalsLine();
    std::printf("\n");
}

} // namespace

// The order matters: a wrong signature ends the process inside checkSignature, so the board
// information of such an EEPROM is not shown.
int main()
{
    checkSignature();
    showInformation();
    return 0;
}
