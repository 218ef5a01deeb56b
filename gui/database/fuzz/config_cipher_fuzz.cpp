// libFuzzer target for the decoder of configuration files, which arrive on
// USB sticks: any input must come back as plain bytes or as an empty result
// with a reason, within the size cap, and whatever it deciphers to must
// survive a round trip through the encoder.
//
// Built and run by scripts/test.d/config-cipher-fuzz.sh with Debian's clang.
#include "config_cipher.h"

#include <QtGlobal>

#include <cstdint>
#include <cstdlib>

namespace {

constexpr quint64 fuzzKey = 0x0123456789abcdefULL;

void quiet(QtMsgType, const QMessageLogContext &, const QString &) {}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool installed = (qInstallMessageHandler(quiet), true);
    (void)installed;

    const QByteArray input(reinterpret_cast<const char *>(data), static_cast<int>(size));
    ConfigCipher cipher(fuzzKey);
    const QByteArray plain = cipher.decryptBytes(input);
    if (plain.size() > ConfigCipher::maxPlainSize)
        std::abort();
    if (cipher.lastErrorCode() == ConfigCipher::cipherOk) {
        ConfigCipher again(fuzzKey);
        if (again.decryptBytes(again.encryptBytes(plain)) != plain)
            std::abort();
    } else if (!plain.isEmpty()) {
        std::abort();
    }
    // The same bytes taken as the Base64 text of a file.
    cipher.decryptBase64ToText(QString::fromLatin1(input));
    return 0;
}
