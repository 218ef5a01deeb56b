// libFuzzer target for the front end's EDID decoding: any 128-byte block
// decodes without a fault, and every name it gives is "<W>x<H> <R>Hz",
// possibly with " (RB)".
#include "edid_modes.h"

#include <QRegularExpression>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    unsigned char block[128] = {};
    std::memcpy(block, data, size < sizeof block ? size : sizeof block);
    const EdidModes decoded = decodeEdidModes(block);
    static const QRegularExpression name("^[0-9]+x[0-9]+ [0-9]+Hz( \\(RB\\))?$");
    for (const QString &mode : decoded.modes) {
        if (!name.match(mode).hasMatch())
            std::abort();
    }
    if (decoded.result == 0 && !decoded.preferred.isEmpty() && !decoded.modes.contains(decoded.preferred))
        std::abort();
    return 0;
}
