// libFuzzer target for the one dotted-quad reader: its Typed
// form takes exactly what the C library's strict reader (inet_pton) takes,
// with the same value; its Stored form takes at least that, and what it
// takes it writes back in a form the Typed reader reads as the same address.
#include "address_text.h"

#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, size_t size)
{
    const std::string bytes(reinterpret_cast<const char *>(data), size);
    const QString text = QString::fromLatin1(bytes.data(), int(bytes.size()));

    std::uint32_t typed = 0;
    const bool typedOk = parseIpAddress(text, typed, AddressForm::Typed);
    if (bytes.find('\0') == std::string::npos) {
        in_addr reference {};
        const bool referenceOk = ::inet_pton(AF_INET, bytes.c_str(), &reference) == 1;
        if (typedOk != referenceOk || (typedOk && typed != ntohl(reference.s_addr)))
            std::abort();
    }

    std::uint32_t stored = 0;
    const bool storedOk = parseIpAddress(text, stored, AddressForm::Stored);
    if (typedOk && (!storedOk || stored != typed))
        std::abort();
    if (storedOk) {
        std::uint32_t again = 0;
        if (!parseIpAddress(dottedQuadText(stored), again, AddressForm::Typed) || again != stored)
            std::abort();
        if (decimalDottedQuad(text) != dottedQuadText(stored))
            std::abort();
    }
    return 0;
}
