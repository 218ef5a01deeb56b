// libFuzzer target for the settings file's lines: any file contents, a key
// and a value. After a rewrite the key begins exactly one line and reads back
// as the value (line ends taken out, cut at its first "="), and every other
// line but the first is kept byte for byte.
#include "gui_settings_lines.h"

#include <QList>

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

// Lines are what precedes each line feed, as bytes: the file need not be
// UTF-8, and every line but the key's is kept byte for byte.
int linesBeginningWith(const QByteArray &contents, const QString &key)
{
    int count = 0;
    for (const QByteArray &line : contents.split('\n')) {
        if (line.startsWith(key.toUtf8()))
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
    // Every line but the first and the key's comes back as it was.
    const QList<QByteArray> lines = contents.split('\n');
    for (int i = 1; i < lines.size(); ++i) {
        if (!lines[i].startsWith(key.toUtf8()) && (i + 1 < lines.size() || !lines[i].isEmpty())
            && !after.contains(lines[i] + '\n'))
            std::abort();
    }
    return 0;
}
