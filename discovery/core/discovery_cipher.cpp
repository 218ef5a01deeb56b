/*
 * Turns discovery records into enciphered images and back. Encoding to the wire form comes first
 * and the cipher second; reading runs the other way round. Both directions go through one block
 * routine that restarts the chain for each message, so messages can be lost or reordered without
 * disturbing the next. The contexts must be initialised before use and freed afterwards.
 */
#include "discovery_cipher.h"

#include <cstdio>
#include <cstring>
#include <openssl/evp.h>

namespace {

constexpr uint8_t ZERO_IV[DISCOVERY_BLOCK_SIZE] = {};

// The caller owns the returned context. `encrypt` is 1 to encipher and 0 to decipher.
EVP_CIPHER_CTX *new_schedule(int encrypt)
{
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    if (ctx == nullptr)
        return nullptr;
    if (EVP_CipherInit_ex(ctx, EVP_aes_128_cbc(), nullptr, DISCOVERY_KEY, ZERO_IV, encrypt) != 1) {
        EVP_CIPHER_CTX_free(ctx);
        return nullptr;
    }
    return ctx;
}

// Resets the IV to zero (the key schedule stays) and runs whole blocks
// through the schedule without any block filling.
int run_blocks(EVP_CIPHER_CTX *ctx, const uint8_t *in, std::size_t length, uint8_t *out)
{
    // The size limit also keeps the later cast to int in range.
    if (ctx == nullptr || length % DISCOVERY_BLOCK_SIZE != 0 || length > DISCOVERY_RECEIVE_BUFFER)
        return 0;
    // Null cipher and key arguments keep those already set, and -1 keeps the direction.
    if (EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, ZERO_IV, -1) != 1)
        return 0;
    // Without padding the output is exactly as long as the input.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    int produced = 0;
    int tail = 0;
    if (EVP_CipherUpdate(ctx, out, &produced, in, static_cast<int>(length)) != 1)
        return 0;
    if (EVP_CipherFinal_ex(ctx, out + produced, &tail) != 1)
        return 0;
    return static_cast<std::size_t>(produced + tail) == length ? 1 : 0;
}

} // namespace

int discovery_cipher_init(discovery_cipher *cipher)
{
    cipher->encrypt = new_schedule(1);
    cipher->decrypt = new_schedule(0);
    // One context may exist without the other; the free below accepts null for either.
    if (cipher->encrypt == nullptr || cipher->decrypt == nullptr) {
        std::fprintf(stderr, "discovery: cannot prepare the AES-128-CBC key schedules\n");
        discovery_cipher_free(cipher);
        return 0;
    }
    return 1;
}

void discovery_cipher_free(discovery_cipher *cipher)
{
    EVP_CIPHER_CTX_free(cipher->decrypt);
    EVP_CIPHER_CTX_free(cipher->encrypt);
    // Cleared pointers make a second free harmless and a later cipher call return 0.
    cipher->decrypt = nullptr;
    cipher->encrypt = nullptr;
}

int discovery_cipher_encipher(discovery_cipher *cipher, const uint8_t *in, std::size_t length, uint8_t *out)
{
    return run_blocks(cipher->encrypt, in, length, out);
}

int discovery_cipher_decipher(discovery_cipher *cipher, const uint8_t *in, std::size_t length, uint8_t *out)
{
    return run_blocks(cipher->decrypt, in, length, out);
}

std::size_t discovery_multicast_image_length(uint16_t msgType)
{
    return (msgType == Discover_Req || msgType == Audit_Req) ? DISCOVERY_SHORT_IMAGE : DISCOVERY_SET_IMAGE;
}

int discovery_image_encipher(discovery_cipher *cipher, const DiscoveryData &record, std::size_t imageLength,
                             uint8_t *image)
{
    if (imageLength != DISCOVERY_SHORT_IMAGE && imageLength != DISCOVERY_SET_IMAGE &&
        imageLength != DISCOVERY_UNICAST_IMAGE)
        return 0;
    // The record fills 80 bytes and the rest stays zero. A 96-byte image thus ends in 16 zero
    // bytes, while a 32-byte one cuts the record short.
    uint8_t plain[DISCOVERY_UNICAST_IMAGE] = {};
    uint8_t wire[DISCOVERY_RECORD_SIZE];
    discovery_message_encode(record, wire);
    std::memcpy(plain, wire, sizeof wire);
    return discovery_cipher_encipher(cipher, plain, imageLength, image);
}

int discovery_image_decipher(discovery_cipher *cipher, const uint8_t *datagram, std::size_t length,
                             DiscoveryData *record)
{
    // Only the record's 80 bytes are read, and in CBC mode a block's plaintext
    // depends on that block and the one before it alone.
    const std::size_t used = length < DISCOVERY_RECORD_SIZE ? length : DISCOVERY_RECORD_SIZE;
    // Rounds up: 50 received bytes give (50 + 15) / 16 = 4 blocks, so 64 bytes are deciphered.
    const std::size_t blocks = (used + DISCOVERY_BLOCK_SIZE - 1) / DISCOVERY_BLOCK_SIZE;
    uint8_t enciphered[DISCOVERY_RECORD_SIZE] = {};
    uint8_t plain[DISCOVERY_RECORD_SIZE] = {};
    if (used > 0)
        std::memcpy(enciphered, datagram, used);
    if (blocks > 0 && !discovery_cipher_decipher(cipher, enciphered, blocks * DISCOVERY_BLOCK_SIZE, plain))
        return 0;
    // Plaintext past the received bytes comes from the zero filling and means nothing; with 50
    // bytes, 50 to 79 are cleared. An empty datagram yields an all-zero record and success.
    std::memset(plain + used, 0, sizeof plain - used);
    discovery_message_decode(plain, sizeof plain, record);
    return 1;
}
