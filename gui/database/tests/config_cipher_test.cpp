// The configuration cipher: round trips in every mode, what damaged or
// foreign input gives, and agreement with an independent reading of the
// format (vcfg_oracle.py) in both directions.
#include "config_cipher.h"
#include "database_schema.h"
#include "database_serializer.h"

#include <QCryptographicHash>
#include <QProcess>

#include <gtest/gtest.h>

#include <zlib.h>

namespace {

// Checks the cipher from three sides: through its own two halves, against bytes scrambled by hand,
// and against a separate program run as a child process. Sample texts and mode lists feed nested
// loops, and a trace names the combination that failed. The tests share constants but no cipher
// object, so each sets its own modes and remembered error. Hand-made inputs carry a correct
// checksum wherever a later check is the one to be reached. The oracle must be startable from the
// path in VCFG_ORACLE, or its runs give -1.
constexpr quint64 testKey = 0x0123456789abcdefULL;

QString keyHex(quint64 key)
{
    // Plain hex without a prefix or leading zeros: testKey becomes the 15 digits
    // "123456789abcdef".
    return QString::number(key, 16);
}

const QByteArray fullDatabase = vostdb::serializeDatabase(vostdb::buildDefaultDatabase(true));

struct Text {
    const char *what;
    QByteArray bytes;
};

std::vector<Text> texts()
{
    // The text with zeros needs its explicit length of 6, because a QByteArray made from a bare C
    // string would end at the first zero and be empty.
    return {{"empty", QByteArray()},
            {"one byte", QByteArray("a")},
            {"non-ASCII text", QStringLiteral("Größe ✓ 設定").toUtf8()},
            {"bytes with zeros", QByteArray("\0\1\2\0\xff\xfe", 6)},
            {"a database", fullDatabase},
            {"a long repetitive text", QByteArray(200000, 'x')}};
}

// With three integrity modes and six texts these give 3 * 3 * 6 = 54 combinations for each test
// that loops over them all.
const ConfigCipher::CompressionMode compressions[] = {ConfigCipher::compressAuto, ConfigCipher::compressAlways,
                                                      ConfigCipher::compressNever};
const ConfigCipher::IntegrityProtectionMode integrities[] = {ConfigCipher::integrityNone,
                                                             ConfigCipher::integrityChecksum,
                                                             ConfigCipher::integrityHash};

ConfigCipher cipher(ConfigCipher::CompressionMode c, ConfigCipher::IntegrityProtectionMode i)
{
    ConfigCipher cc(testKey);
    cc.setCompressionMode(c);
    cc.setIntegrityProtectionMode(i);
    return cc;
}

// Runs the independent reading; returns its exit status.
int oracle(const QStringList &args, const QByteArray &input, QByteArray &output)
{
    QProcess p;
    p.start(QStringLiteral(VCFG_ORACLE), args);
    // Each way of not getting a proper exit (no start, timeout, crash) gives -1, which cannot be
    // confused with the statuses the tests expect, 0 and 3.
    if (!p.waitForStarted(10000))
        return -1;
    p.write(input);
    // End of input for the child; a program that reads its input to the end would otherwise wait
    // until the timeout below. The write before it is only buffered and is carried out while
    // waiting.
    p.closeWriteChannel();
    if (!p.waitForFinished(60000))
        return -1;
    output = p.readAllStandardOutput();
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

// Enciphered bytes put together by hand, for payloads the encoder never
// makes.
QByteArray scramble(char flags, const QByteArray &field, const QByteArray &payload)
{
    // A fixed 0x5a stands where the encoder puts its random byte, so the result is the same on
    // every run. The field must already match the flags, as nothing is checked here.
    QByteArray body = QByteArray(1, '\x5a') + field + payload;
    char previous = 0;
    for (int i = 0; i < body.size(); ++i) {
        // Each byte is XORed with one key byte, lowest first and repeating after eight, and with
        // the enciphered byte before it. With testKey, 0x5a ^ 0xef ^ 0 gives 0xb5; a following 'x'
        // (0x78) gives 0x78 ^ 0xcd ^ 0xb5 = 0x00.
        body[i] = char(body.at(i) ^ char((testKey >> (8 * (i % 8))) & 0xff) ^ previous);
        previous = body.at(i);
    }
    // The two header bytes, version 3 and the flags, stay outside the scrambling.
    return QByteArray(1, 3) + QByteArray(1, flags) + body;
}

QByteArray checksumField(const QByteArray &payload)
{
    // Taken over the payload as stored, so for a compressed one it covers the length prefix and
    // the zlib stream, not the text. The high byte goes first.
    const quint16 sum = qChecksum(payload.constData(), static_cast<uint>(payload.size()));
    return QByteArray(1, char(sum >> 8)) + QByteArray(1, char(sum & 0xff));
}

QByteArray bigEndian32(quint32 v)
{
    // Starting from a QByteArray makes each + append a byte; with chars alone it would add
    // numbers. 100 becomes 00 00 00 64, the form of the length that qCompress puts before its
    // stream.
    return QByteArray(1, char(v >> 24)) + char((v >> 16) & 0xff) + char((v >> 8) & 0xff) + char(v & 0xff);
}

TEST(config_cipher, everyModeRoundTripsEveryKindOfText)
{
    for (auto c : compressions) {
        for (auto i : integrities) {
            for (const Text &t : texts()) {
                SCOPED_TRACE(testing::Message() << t.what << ", compression " << c << ", integrity " << i);
                ConfigCipher cc = cipher(c, i);
                const QByteArray enciphered = cc.encryptBytes(t.bytes);
                // Fatal on failure, so that the header bytes below are not read from an empty
                // result.
                ASSERT_EQ(cc.lastErrorCode(), ConfigCipher::cipherOk);
                EXPECT_EQ(enciphered.at(0), 3);
                const int flags = enciphered.at(1);
                EXPECT_EQ(flags & 0x02, i == ConfigCipher::integrityChecksum ? 0x02 : 0);
                EXPECT_EQ(flags & 0x04, i == ConfigCipher::integrityHash ? 0x04 : 0);
                // Under compressAuto the bit depends on whether the text shrinks, so only the two
                // forced modes have a known value.
                if (c != ConfigCipher::compressAuto) {
                    EXPECT_EQ(flags & 0x01, c == ConfigCipher::compressAlways ? 0x01 : 0);
                }
                // This reader is never told the modes used for writing; it has to take them from
                // the flags byte.
                ConfigCipher reader(testKey);
                EXPECT_EQ(reader.decryptBytes(enciphered), t.bytes);
                EXPECT_EQ(reader.lastErrorCode(), ConfigCipher::cipherOk);
            }
        }
    }
    ConfigCipher text(testKey);
    const QString database = QString::fromUtf8(fullDatabase);
    EXPECT_EQ(text.decryptBase64ToText(text.encryptTextToBase64(database)), database);
}

TEST(config_cipher, defaultsCompressOnlyWhatShrinksAndTheRandomByteChangesEveryByteAfterIt)
{
    ConfigCipher cc(testKey);
    const QByteArray shortText = cc.encryptText(QStringLiteral("abc"));
    EXPECT_EQ(shortText.at(1), 0x02) << "stored uncompressed, with a checksum";
    // Header, random byte, checksum and the three letters: 8 bytes in all.
    EXPECT_EQ(shortText.size(), 2 + 1 + 2 + 3);
    EXPECT_EQ(cc.encryptBytes(fullDatabase).at(1), 0x03);

    // Two exports of one database differ throughout (with a chance of 1 in 256
    // of the same random byte, retried) and read back the same.
    QString first = cc.encryptTextToBase64(QString::fromUtf8(fullDatabase));
    QString second;
    // Stops at the first differing export. Eight repeats of the same random byte in a row have a
    // chance of 1 in 256 to the eighth power.
    for (int attempt = 0; attempt < 8 && (second.isEmpty() || second == first); ++attempt)
        second = cc.encryptTextToBase64(QString::fromUtf8(fullDatabase));
    ASSERT_NE(first, second);
    const QByteArray a = QByteArray::fromBase64(first.toLatin1());
    const QByteArray b = QByteArray::fromBase64(second.toLatin1());
    int equalBytes = 0;
    // Starts after the header, which is equal in both. Both hold the same payload, so the lengths
    // agree and b can be indexed by a's size.
    for (int i = 2; i < a.size(); ++i)
        equalBytes += a.at(i) == b.at(i);
    // Because of the chaining, a different random byte carries its difference into each later
    // byte; without it, only that one byte would differ and nearly all positions would count as
    // equal.
    EXPECT_LT(equalBytes, a.size() / 64);
    EXPECT_EQ(cc.decryptBase64ToBytes(first), cc.decryptBase64ToBytes(second));
    EXPECT_FALSE(first.contains(QLatin1Char('\n')));
}

TEST(config_cipher, everySingleBitFlippedAfterTheHeaderIsCaught)
{
    for (auto i : {ConfigCipher::integrityChecksum, ConfigCipher::integrityHash}) {
        for (auto c : {ConfigCipher::compressAlways, ConfigCipher::compressNever}) {
            ConfigCipher cc = cipher(c, i);
            // The cut to 3000 bytes bounds the work, since each bit costs a whole decryption:
            // uncompressed with a checksum that is at most 3003 * 8 = 24024 of them.
            const QByteArray good = cc.encryptBytes(fullDatabase.left(3000));
            int missed = 0;
            for (int byte = 2; byte < good.size(); ++byte) {
                for (int bit = 0; bit < 8; ++bit) {
                    QByteArray bad = good;
                    // Undoing the chain uses each enciphered byte twice, so a flip damages the
                    // same bit in two neighbouring deciphered bytes, or in one if it is the last.
                    // A flip in the random byte therefore reaches the integrity field and must be
                    // caught too.
                    bad[byte] = char(bad.at(byte) ^ (1 << bit));
                    const QByteArray plain = cc.decryptBytes(bad);
                    // A flip counts as caught only if the error is right and no text is handed
                    // out. Counting gives one message per mode instead of thousands.
                    if (cc.lastErrorCode() != ConfigCipher::cipherIntegrityFailed || !plain.isEmpty())
                        ++missed;
                }
            }
            EXPECT_EQ(missed, 0) << "integrity " << i << ", compression " << c;
        }
    }
}

TEST(config_cipher, foreignOrDamagedInputIsRefusedWithItsReason)
{
    ConfigCipher cc(testKey);
    const QByteArray good = cc.encryptBytes(fullDatabase);

    struct Case {
        const char *what;
        QByteArray input;
        ConfigCipher::Error error;
    };
    QByteArray version2 = good;
    version2[0] = 2;
    QByteArray cut = good.left(good.size() / 2);
    // 8 MiB of zeros shrink to a small stream. The mid(4) below drops the true length that
    // qCompress wrote, so that a false one can take its place.
    const QByteArray compressedBomb = qCompress(QByteArray(8 * 1024 * 1024, '\0'), 9);
    // A payload that says 100 bytes but inflates to megabytes.
    const QByteArray lyingPayload = bigEndian32(100) + compressedBomb.mid(4);
    // Declares 2147483647 bytes. Its checksum is correct, so the expected cipherTooLarge can only
    // come from the declared size.
    const QByteArray hugePayload = bigEndian32(0x7fffffff) + compressedBomb.mid(4);
    const QByteArray notZlib = bigEndian32(10) + QByteArray("not a zlib stream");
    // The three "left" cases sit just under a minimum: one byte where a checksum takes two, 19
    // where a hash takes 20, and three where the length prefix takes four.
    const Case cases[] = {
        {"first byte 2", version2, ConfigCipher::cipherBadVersion},
        {"not enciphered at all", QByteArray("<Data/>"), ConfigCipher::cipherBadVersion},
        {"cut in half", cut, ConfigCipher::cipherIntegrityFailed},
        {"checksum flag, one byte left", scramble(0x02, QByteArray(), QByteArray("x")),
         ConfigCipher::cipherIntegrityFailed},
        {"hash flag, 19 bytes left", scramble(0x04, QByteArray(), QByteArray(19, 'h')),
         ConfigCipher::cipherIntegrityFailed},
        {"compressed flag, three bytes left", scramble(0x03, checksumField("abc"), "abc"),
         ConfigCipher::cipherIntegrityFailed},
        {"a declared size beyond the cap", scramble(0x03, checksumField(hugePayload), hugePayload),
         ConfigCipher::cipherTooLarge},
        {"a stream longer than its declared size", scramble(0x03, checksumField(lyingPayload), lyingPayload),
         ConfigCipher::cipherIntegrityFailed},
        {"a payload that is no zlib stream", scramble(0x03, checksumField(notZlib), notZlib),
         ConfigCipher::cipherIntegrityFailed},
    };
    // One cipher serves all cases, so each refusal must replace the error left by the one before.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(cc.decryptBytes(c.input).isEmpty());
        EXPECT_EQ(cc.lastErrorCode(), c.error);
    }

    // Adding 1 turns only the lowest key byte from 0xef to 0xf0, so just every eighth deciphered
    // byte is wrong. The first is the random byte, the next the sixth byte of the payload; the
    // checksum has to notice that much.
    ConfigCipher wrongKey(testKey + 1);
    EXPECT_TRUE(wrongKey.decryptBytes(good).isEmpty());
    EXPECT_EQ(wrongKey.lastErrorCode(), ConfigCipher::cipherIntegrityFailed);

    // Two bytes: empty, and the error of the call before is left as it was.
    cc.decryptBytes(version2);
    EXPECT_TRUE(cc.decryptBytes(QByteArray("\x03\x02", 2)).isEmpty());
    EXPECT_EQ(cc.lastErrorCode(), ConfigCipher::cipherBadVersion);

    ConfigCipher keyless;
    EXPECT_TRUE(keyless.encryptBytes("text").isEmpty());
    EXPECT_EQ(keyless.lastErrorCode(), ConfigCipher::cipherNoKey);
    EXPECT_TRUE(keyless.decryptBytes(good).isEmpty());
    EXPECT_EQ(keyless.lastErrorCode(), ConfigCipher::cipherNoKey);
}

TEST(config_cipher, agreesWithAnIndependentReadingOfTheFormat)
{
    for (auto c : compressions) {
        for (auto i : integrities) {
            for (const Text &t : texts()) {
                SCOPED_TRACE(testing::Message() << t.what << ", compression " << c << ", integrity " << i);
                ConfigCipher cc = cipher(c, i);
                QByteArray plain;
                // Status 0 is required before the texts are compared, as a failed run may leave
                // the output empty and so match the empty text.
                ASSERT_EQ(oracle({"decode", keyHex(testKey)}, cc.encryptBytesToBase64(t.bytes).toLatin1(), plain), 0);
                EXPECT_EQ(plain, t.bytes);
            }
        }
    }
    // The oracle is told outright whether to compress, so the cipher also has to read compressed
    // forms of texts that do not shrink, such as the empty one.
    const char *const modes[] = {"plain", "checksum", "hash", "compressed-checksum", "compressed-hash"};
    for (const char *mode : modes) {
        for (const Text &t : texts()) {
            SCOPED_TRACE(testing::Message() << t.what << ", " << mode);
            QByteArray base64;
            ASSERT_EQ(oracle({"encode", keyHex(testKey), mode}, t.bytes, base64), 0);
            ConfigCipher cc(testKey);
            EXPECT_EQ(cc.decryptBase64ToBytes(QString::fromLatin1(base64)), t.bytes);
            EXPECT_EQ(cc.lastErrorCode(), ConfigCipher::cipherOk);
        }
    }
    // The oracle refuses what the cipher refuses.
    ConfigCipher cc(testKey);
    QByteArray damaged = cc.encryptBytes(fullDatabase);
    // Flips one bit in the middle, well past the header, so version and flags stay valid.
    damaged[damaged.size() / 2] = char(damaged.at(damaged.size() / 2) ^ 0x10);
    QByteArray plain;
    // Expects exactly 3, the oracle's own refusal; accepting any nonzero status would let a run
    // that never started pass.
    EXPECT_EQ(oracle({"decode", keyHex(testKey)}, damaged.toBase64(), plain), 3);
}

} // namespace
