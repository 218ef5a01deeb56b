// boardid_write MPN serial: checks both and programs the board identity
// EEPROM with the identity bytes, serial number, MPN and signature, each
// write read back.
#include "board_i2c.h"
#include "identity_eeprom.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

// Checks both arguments before the bus is opened, so a rejected one leaves the EEPROM untouched.
// The exit status is then the check's own; a bus or write failure gives 1.
int main(int argc, char **argv)
{
    if (argc != 3) {
        std::printf("\n USAGE: boardid_write.elf <MPN> <Serial Number> ");
        std::printf("\n There must be 2 arguements exactly ");
        std::printf("\n Executable was called with %d number of arguements!!!\n\n", argc - 1);
        std::exit(-1);
    }
    const char *mpn = argv[1];
    const char *serial = argv[2];
    boardid::Identity identity{};
    int status = boardid::check_mpn(mpn, identity);
    // After a 3 the serial number is still checked, and its error replaces the 3. With a good
    // serial number the 3 stays and stops the program below.
    if (status == 0 || status == 3) {
        int serialStatus = boardid::check_serial(serial);
        if (serialStatus != 0)
            status = serialStatus;
    }
    if (status != 0)
        return status;

    int fd = board_i2c_open(boardid::Slave);
    if (fd < 0)
        return 1;
    board_i2c_pause();
    // The order is the one boardid_show reads back; the last byte is the software compatibility
    // version, fixed at 1.
    const uint8_t identityBytes[boardid::IdentityLength] = {identity.technology, identity.unitType,
                                                            identity.videoHeads, identity.branding, 1};
    // The chain stops at the first write that fails. The signature comes last, so a blank EEPROM
    // whose programming broke off does not pass the signature check in boardid_show.
    bool ok = boardid::write_verified(fd, boardid::IdentityAddress, identityBytes, sizeof identityBytes) &&
              boardid::write_verified(fd, boardid::SerialAddress, reinterpret_cast<const uint8_t *>(serial),
                                      boardid::SerialLength) &&
              boardid::write_verified(fd, boardid::MpnAddress, reinterpret_cast<const uint8_t *>(mpn),
                                      boardid::MpnLength) &&
              boardid::write_verified(fd, boardid::SignatureAddress,
                                      reinterpret_cast<const uint8_t *>(boardid::Signature),
                                      boardid::SignatureLength);
    close(fd);
    return ok ? 0 : 1;
}
