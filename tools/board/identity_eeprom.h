// The board identity EEPROM: 128 bytes at slave 0x57 of "/dev/i2c-0", the
// identity bytes at 0x00, the PCB work order at 0x40, the serial number at
// 0x50, the MPN at 0x60 and the programming signature at 0x70. Text fields
// are ASCII without a terminating zero.
#pragma once

#include <cstddef>
#include <cstdint>

namespace boardid {

constexpr unsigned Slave = 0x57;
constexpr size_t Size = 128;
constexpr size_t RowSize = 16;

constexpr uint8_t IdentityAddress = 0x00;
constexpr size_t IdentityLength = 5;  // technology, unit type, heads, branding, compatibility
constexpr size_t IdentityReadLength = 6;  // and the EEPROM revision
constexpr uint8_t WorkOrderAddress = 0x40;
constexpr size_t WorkOrderLength = 8;
constexpr uint8_t SerialAddress = 0x50;
constexpr size_t SerialLength = 12;
constexpr uint8_t MpnAddress = 0x60;
constexpr size_t MpnLength = 11;
constexpr uint8_t SignatureAddress = 0x70;
constexpr char Signature[] = "PROGRAMMED";
constexpr size_t SignatureLength = sizeof Signature - 1;

static_assert(WorkOrderAddress + WorkOrderLength <= SerialAddress, "work order overlaps the serial");
static_assert(SerialAddress + SerialLength <= MpnAddress, "serial overlaps the MPN");
static_assert(MpnAddress + MpnLength <= SignatureAddress, "MPN overlaps the signature");
static_assert(SignatureAddress + SignatureLength <= Size, "signature runs past the EEPROM");

struct Identity {
    uint8_t technology;
    uint8_t unitType;
    uint8_t videoHeads;
    uint8_t branding;
};

// Checks an MPN: 0, or boardid_write's status for the first rule it breaks
// (2 length, 9 prefix not 740, 1 dashes, digits or variant). On success
// `identity` holds the bytes its model number selects, and the result is 3
// when the model number is not in the table.
int check_mpn(const char *mpn, Identity &identity);

// Checks a serial number: 0, or 5 length, 4 letters, 7 year, 8 month,
// 6 sequence.
int check_serial(const char *serial);

// Checks a PCB work-order number: 0, or 2 length, 1 characters.
int check_work_order(const char *workOrder);

// Writes `length` bytes at `address`, in transfers that stay inside one
// 16-byte row, each followed by the 5 ms pause, then reads them back. True
// when every transfer went and the read-back matches; prints the failure.
bool write_verified(int fd, uint8_t address, const uint8_t *data, size_t length);

} // namespace boardid
