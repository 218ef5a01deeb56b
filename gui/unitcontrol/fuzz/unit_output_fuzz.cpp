// libFuzzer target: whatever a unit prints, the readings of its output stay
// inside the command's output buffer (zero-terminated, as SSHExecCommand
// leaves it) and the address checks never read past their text.
#include "address_text.h"
#include "unit_output.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace {
// SSH_OUTPUT_BUFFER_SIZE, without the session layer.
constexpr size_t OUTPUT_SIZE = 16384;
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, size_t size)
{
    std::vector<char> output(OUTPUT_SIZE, '\0');
    std::memcpy(output.data(), data, size < OUTPUT_SIZE - 1 ? size : OUTPUT_SIZE - 1);

    environmentPartitionNumber(output.data());
    for (const char *key : {"model=", "serial=", "ethaddr="})
        environmentValue(output.data(), OUTPUT_SIZE - 1, key);
    multicastSettingValue(output.data(), "Multicast_Addr", 8);
    multicastSettingValue(output.data(), "Multicast_Port", 4);

    std::uint32_t word = 0;
    parseIpAddress(QString::fromLatin1(output.data()), word, AddressForm::Stored);
    char broadcast[16];
    computeBroadcastAddress(output.data(), "255.255.255.0", broadcast);
    isNetmask(QString::fromLatin1(output.data()));
    return 0;
}
