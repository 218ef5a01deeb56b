/*
 * Enciphers bytes into a versioned, key-scrambled block and reads such blocks back. Encryption
 * optionally compresses the plain bytes, puts a checksum or hash of the result in front, adds a
 * leading random byte and scrambles the lot; decryption undoes these steps in reverse order. The
 * text and Base64 variants only convert around the two byte functions, which need a key set first.
 * Compression and integrity modes steer encryption alone, since decryption follows the flags byte
 * in the data.
 */
#include "config_cipher.h"

#include <QCryptographicHash>
#include <QRandomGenerator>
#include <QtDebug>

#include <zlib.h>

namespace {

constexpr int checksumSize = 2;
constexpr int hashSize = 20;
constexpr int compressedLengthSize = 4;

quint16 payloadChecksum(const QByteArray &payload)
{
    return qChecksum(payload.constData(), static_cast<uint>(payload.size()));
}

QByteArray payloadHash(const QByteArray &payload)
{
    return QCryptographicHash::hash(payload, QCryptographicHash::Sha1);
}

quint32 getU32be(const QByteArray &bytes, int offset)
{
    // Each byte goes through quint8 first, because a signed char of 0x80 or more would extend its
    // sign over the higher bits. The bytes 00 00 01 2C give 300. The caller makes sure that four
    // bytes are there.
    return (quint32(quint8(bytes.at(offset))) << 24) | (quint32(quint8(bytes.at(offset + 1))) << 16)
           | (quint32(quint8(bytes.at(offset + 2))) << 8) | quint32(quint8(bytes.at(offset + 3)));
}

quint16 getU16be(const QByteArray &bytes, int offset)
{
    return quint16((quint16(quint8(bytes.at(offset))) << 8) | quint8(bytes.at(offset + 1)));
}

// The qCompress payload (a big-endian length, then a zlib stream) inflated
// into exactly the declared number of bytes. qUncompress would trust the
// declared length for its first allocation and then keep doubling its buffer
// for as long as the stream produces output.
bool uncompressBounded(const QByteArray &payload, quint32 declared, QByteArray &plain)
{
    // qCompress of nothing is the length alone, without a stream.
    if (declared == 0 && payload.size() == compressedLengthSize) {
        plain.clear();
        return true;
    }
    // One byte more than declared: a stream that would go on past the
    // declared size shows itself by filling it.
    plain.resize(static_cast<int>(declared) + 1);
    z_stream stream{};
    if (inflateInit(&stream) != Z_OK)
        return false;
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(payload.constData())) + compressedLengthSize;
    stream.avail_in = static_cast<uInt>(payload.size() - compressedLengthSize);
    stream.next_out = reinterpret_cast<Bytef *>(plain.data());
    stream.avail_out = declared + 1;
    // Z_FINISH asks for the whole stream in this one call, since all input and all output space
    // are already supplied. With 10 bytes declared there is room for 11: a stream of 8 ends with
    // total_out 8, one of 11 ends with 11, and one of 12 never reaches Z_STREAM_END, so all three
    // are refused.
    const int rc = inflate(&stream, Z_FINISH);
    const bool whole = rc == Z_STREAM_END && stream.total_out == declared;
    // Frees zlib's internal state on success and failure alike, once total_out has been read.
    inflateEnd(&stream);
    plain.resize(static_cast<int>(declared));
    return whole;
}

} // namespace

quint64 configFileKey()
{
    // Two halves, joined here rather than stored as one literal.
    const quint64 high = 0x5a3c96e1u;
    const quint64 low = 0x0f7b24d8u;
    // Both halves are 64-bit before the shift; shifting a 32-bit value by 32 would be undefined.
    return (high << 32) | low;
}

ConfigCipher::ConfigCipher() = default;

ConfigCipher::ConfigCipher(quint64 key) : key(key)
{
    setKeyParts();
}

void ConfigCipher::setKey(quint64 newKey)
{
    key = newKey;
    setKeyParts();
}

void ConfigCipher::setKeyParts()
{
    // Without the clear, a second setKey would append after the old eight parts, and the i % 8
    // lookups would go on using the old key. Parts run from the lowest byte up: key
    // 0x0102030405060708 gives 8, 7, 6 and so on down to 1.
    keyParts.clear();
    for (int i = 0; i < 8; ++i)
        keyParts.push_back(static_cast<qint8>((key >> (8 * i)) & 0xff));
}

QByteArray ConfigCipher::encryptBytes(const QByteArray &plain)
{
    if (keyParts.empty()) {
        qWarning("No key set.");
        lastError = cipherNoKey;
        return QByteArray();
    }

    QByteArray payload = plain;
    char flags = 0;
    if (compressionMode == compressAlways) {
        payload = qCompress(plain, 9);
        flags |= flagCompressed;
    } else if (compressionMode == compressAuto) {
        const QByteArray compressed = qCompress(plain, 9);
        // Compression must win outright, as a short text can grow through the length prefix and
        // zlib framing; on a tie the plain bytes are stored.
        if (compressed.size() < plain.size()) {
            payload = compressed;
            flags |= flagCompressed;
        }
    }

    QByteArray integrity;
    if (integrityMode == integrityChecksum) {
        // Taken over the payload as stored, after any compression, so that decryption can check it
        // before inflating anything.
        const quint16 sum = payloadChecksum(payload);
        integrity.append(char(sum >> 8)).append(char(sum & 0xff));
        flags |= flagChecksum;
    } else if (integrityMode == integrityHash) {
        integrity = payloadHash(payload);
        flags |= flagHash;
    }

    QByteArray body;
    body.reserve(1 + integrity.size() + payload.size());
    // The chaining below carries this byte into every later one, so the same text enciphers
    // differently when the byte differs.
    body.append(char(QRandomGenerator::global()->generate() & 0xff));
    body.append(integrity);
    body.append(payload);

    char previous = 0;
    for (int i = 0; i < body.size(); ++i) {
        // With key parts 0x11 and 0x22, a random byte 0x05 becomes 0x14, and a following 0x41
        // becomes 0x41 ^ 0x22 ^ 0x14 = 0x77.
        body[i] = char(body.at(i) ^ keyParts[i % 8] ^ previous);
        previous = body.at(i);
    }

    QByteArray result;
    result.reserve(2 + body.size());
    result.append(version).append(flags).append(body);
    lastError = cipherOk;
    return result;
}

QByteArray ConfigCipher::encryptText(const QString &text)
{
    return encryptBytes(text.toUtf8());
}

QString ConfigCipher::encryptTextToBase64(const QString &text)
{
    return QString::fromLatin1(encryptText(text).toBase64());
}

QString ConfigCipher::encryptBytesToBase64(const QByteArray &bytes)
{
    return QString::fromLatin1(encryptBytes(bytes).toBase64());
}

QByteArray ConfigCipher::decryptBytes(const QByteArray &data)
{
    if (keyParts.empty()) {
        qWarning("No key set.");
        lastError = cipherNoKey;
        return QByteArray();
    }
    if (data.size() < 3)
        return QByteArray();
    if (data.at(0) != version) {
        lastError = cipherBadVersion;
        qWarning("Invalid version or not a cyphertext.");
        return QByteArray();
    }
    const char flags = data.at(1);

    QByteArray body = data.mid(2);
    char previous = 0;
    for (int i = 0; i < body.size(); ++i) {
        // Kept before the overwrite, because the next byte was chained to the scrambled value and
        // not to the plain one: 0x77 ^ 0x14 ^ 0x22 gives back 0x41.
        const char scrambled = body.at(i);
        body[i] = char(scrambled ^ previous ^ keyParts[i % 8]);
        previous = scrambled;
    }
    body.remove(0, 1); // the random byte

    if (flags & flagChecksum) {
        if (body.size() < checksumSize) {
            lastError = cipherIntegrityFailed;
            return QByteArray();
        }
        const quint16 stored = getU16be(body, 0);
        // The integrity field has to go before the sum is recomputed, as it covers the payload
        // alone.
        body.remove(0, checksumSize);
        if (stored != payloadChecksum(body)) {
            lastError = cipherIntegrityFailed;
            return QByteArray();
        }
    } else if (flags & flagHash) {
        if (body.size() < hashSize) {
            lastError = cipherIntegrityFailed;
            return QByteArray();
        }
        const QByteArray stored = body.left(hashSize);
        body.remove(0, hashSize);
        if (stored != payloadHash(body)) {
            lastError = cipherIntegrityFailed;
            return QByteArray();
        }
    }

    if (flags & flagCompressed) {
        // The declared size is checked before anything is allocated for it.
        if (body.size() < compressedLengthSize) {
            lastError = cipherIntegrityFailed;
            return QByteArray();
        }
        const quint32 declared = getU32be(body, 0);
        if (declared > maxPlainSize) {
            lastError = cipherTooLarge;
            return QByteArray();
        }
        QByteArray plain;
        if (!uncompressBounded(body, declared, plain)) {
            lastError = cipherIntegrityFailed;
            return QByteArray();
        }
        body = plain;
    }

    lastError = cipherOk;
    return body;
}

QByteArray ConfigCipher::decryptBase64ToBytes(const QString &base64)
{
    // fromBase64 skips characters outside its alphabet, so line breaks in the text do no harm.
    return decryptBytes(QByteArray::fromBase64(base64.toLatin1()));
}

QString ConfigCipher::decryptBytesToText(const QByteArray &data)
{
    // Invalid UTF-8 turns into replacement characters here; bytes in another encoding need
    // decryptBytes itself.
    return QString::fromUtf8(decryptBytes(data));
}

QString ConfigCipher::decryptBase64ToText(const QString &base64)
{
    return QString::fromUtf8(decryptBase64ToBytes(base64));
}
