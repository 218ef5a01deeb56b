// The keyed text cipher of configuration export files (".vcfg"): a byte
// scramble chained through the previous scrambled byte, with an optional
// qCompress payload and a 16-bit checksum or SHA-1 hash of the payload,
// written as Base64 text.
//
// Enciphered bytes: version 3, a flags byte (0x01 compressed, 0x02 16-bit
// checksum, 0x04 SHA-1 hash), then the scrambled body: one random byte, the
// integrity field (2 or 20 bytes, or none), the payload.
//
// The decoder reads files from USB sticks: every length is checked before it
// is used, and a compressed payload may not declare more than
// maxPlainSize bytes.
#pragma once

#include "database_copy_reader.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <vector>

class ConfigCipher {
public:
    enum CompressionMode { compressAuto = 0, compressAlways = 1, compressNever = 2 };
    enum IntegrityProtectionMode { integrityNone = 0, integrityChecksum = 1, integrityHash = 2 };
    enum Error {
        cipherOk = 0,
        cipherNoKey = 1,
        cipherBadVersion = 2,
        cipherIntegrityFailed = 3,
        // The payload declares an uncompressed size above maxPlainSize.
        cipherTooLarge = 4,
    };

    static constexpr char version = 3;
    static constexpr char flagCompressed = 0x01;
    static constexpr char flagChecksum = 0x02;
    static constexpr char flagHash = 0x04;
    // The plain text is a database copy: the import takes every copy the
    // load takes. It bounds only what a compressed payload declares; a
    // payload stored as it is is as long as the bytes that hold it, which
    // their reader bounds (maxBase64Size).
    static constexpr qint64 maxPlainSize = vostdb::maxCopyBytes;
    // Version and flags, then the random byte and the widest integrity
    // field (a SHA-1 hash).
    static constexpr qint64 maxOverhead = 2 + 1 + 20;
    // The longest text encryptTextToBase64 makes of at most maxPlainSize
    // bytes with compressAuto or compressNever: a payload that does not
    // shrink is stored as it is, so an incompressible text costs its own
    // length, and Base64 writes four characters for every three bytes.
    static constexpr qint64 maxBase64Size = (maxOverhead + maxPlainSize + 2) / 3 * 4;

    ConfigCipher();
    explicit ConfigCipher(quint64 key);

    void setKey(quint64 key);
    void setKeyParts();
    void setCompressionMode(CompressionMode mode) { compressionMode = mode; }
    void setIntegrityProtectionMode(IntegrityProtectionMode mode) { integrityMode = mode; }
    Error lastErrorCode() const { return lastError; }

    QByteArray encryptBytes(const QByteArray &plain);
    QByteArray encryptText(const QString &text);
    QString encryptTextToBase64(const QString &text);
    QString encryptBytesToBase64(const QByteArray &bytes);

    QByteArray decryptBytes(const QByteArray &data);
    QByteArray decryptBase64ToBytes(const QString &base64);
    QString decryptBytesToText(const QByteArray &data);
    QString decryptBase64ToText(const QString &base64);

private:
    quint64 key = 0;
    std::vector<qint8> keyParts;
    CompressionMode compressionMode = compressAuto;
    IntegrityProtectionMode integrityMode = integrityChecksum;
    Error lastError = cipherOk;
};

// The key that the configuration export and the settings import share, put
// together at run time.
quint64 configFileKey();
