// The enciphered image of a discovery record: the record zero-extended to 32,
// 96 or 128 bytes, enciphered with AES-128-CBC under the fixed discovery key
// and an all-zero IV that is reset for every message.
#pragma once

#include "discovery_message.h"

#include <cstddef>
#include <cstdint>
#include <openssl/types.h>

constexpr std::size_t DISCOVERY_BLOCK_SIZE = 16;
constexpr uint8_t DISCOVERY_KEY[DISCOVERY_BLOCK_SIZE] = {
    0x5b, 0xe0, 0xc7, 0xa3, 0x9d, 0x14, 0xf2, 0xe8, 0x6a, 0x01, 0xb7, 0xc4, 0xd3, 0x9e, 0x2f, 0x58};

// Image lengths: Discover_Req and the group Audit_Req carry only the record's
// first 32 bytes, a Set_Req 96, every unicast message 128.
constexpr std::size_t DISCOVERY_SHORT_IMAGE = 32;
constexpr std::size_t DISCOVERY_SET_IMAGE = 96;
constexpr std::size_t DISCOVERY_UNICAST_IMAGE = 128;

// A datagram is received into a buffer of this size, at most one byte less.
constexpr std::size_t DISCOVERY_RECEIVE_BUFFER = 1024;

// One key schedule per direction, prepared once; each direction is used by a
// single thread at a time.
struct discovery_cipher {
    EVP_CIPHER_CTX *encrypt;
    EVP_CIPHER_CTX *decrypt;
};

// 1 when both directions are ready, 0 (nothing held) otherwise.
int discovery_cipher_init(discovery_cipher *cipher);
void discovery_cipher_free(discovery_cipher *cipher);

// Whole blocks only: `length` must be a multiple of 16. 1 on success, else 0.
int discovery_cipher_encipher(discovery_cipher *cipher, const uint8_t *in, std::size_t length, uint8_t *out);
int discovery_cipher_decipher(discovery_cipher *cipher, const uint8_t *in, std::size_t length, uint8_t *out);

// Image length of a request sent to the group: 32 for Discover_Req and
// Audit_Req, 96 otherwise.
std::size_t discovery_multicast_image_length(uint16_t msgType);

// Enciphers the record's image of `imageLength` bytes (32, 96 or 128) into
// `image`. 1 on success, 0 for another length or a cipher failure.
int discovery_image_encipher(discovery_cipher *cipher, const DiscoveryData &record, std::size_t imageLength,
                             uint8_t *image);

// Reads a record from `length` received bytes. A datagram that ends inside a
// block is deciphered as if zero-extended to the block; plaintext bytes past
// `length` count as zero. 1 on success, 0 on a cipher failure.
int discovery_image_decipher(discovery_cipher *cipher, const uint8_t *datagram, std::size_t length,
                             DiscoveryData *record);
