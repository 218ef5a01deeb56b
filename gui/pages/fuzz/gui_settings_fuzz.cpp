// libFuzzer target for the settings file's lines: any file contents, a key
// and a value. After a rewrite the key begins exactly one line and reads back
// as the value (line ends taken out, cut at its first "=").
#include "gui_settings_file.h"

#include <QTextStream>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

// Key names are made of these; values may hold separators and line ends.
const char KEY_CHARS[] = "abcdefghijklmnopqrstuvwxyz_ABC";
const char VALUE_CHARS[] = "abcXYZ019 =\n\r\t_.-";

QString textFrom(const char *bytes, size_t length, const char *alphabet, size_t alphabetSize)
{
    QString text;
    for (size_t i = 0; i < length; ++i)
        text += QLatin1Char(alphabet[static_cast<unsigned char>(bytes[i]) % alphabetSize]);
    return text;
}

int linesBeginningWith(const QByteArray &contents, const QString &key)
{
    int count = 0;
    QTextStream in(contents);
    while (!in.atEnd()) {
        if (in.readLine().startsWith(key))
            ++count;
    }
    return count;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The first two bytes give the lengths of the key and the value.
    if (size < 2)
        return 0;
    const size_t keyLength = data[0] % 24 + 1;
    const size_t valueLength = data[1] % 40;
    if (size < 2 + keyLength + valueLength)
        return 0;
    const char *bytes = reinterpret_cast<const char *>(data) + 2;
    const QString key = textFrom(bytes, keyLength, KEY_CHARS, sizeof KEY_CHARS - 1);
    const QString value = textFrom(bytes + keyLength, valueLength, VALUE_CHARS, sizeof VALUE_CHARS - 1);
    const QByteArray contents(bytes + keyLength + valueLength, int(size - 2 - keyLength - valueLength));

    (void)settingValue(contents, key);
    const QByteArray after = rewrittenSettings(contents, key, value);

    QString expected = value;
    for (const QChar c : {QChar('\n'), QChar('\r'), QChar('\t')})
        expected.remove(c);
    expected = expected.section(QLatin1Char('='), 0, 0);
    if (settingValue(after, key) != expected)
        std::abort();
    if (linesBeginningWith(after, key) != 1)
        std::abort();
    return 0;
}
