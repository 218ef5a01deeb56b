// The enciphered images against answers computed by the openssl command line,
// which every reader can rerun:
//   openssl enc -aes-128-cbc -nopad -K 5be0c7a39d14f2e86a01b7c4d39e2f58
//       -iv 00000000000000000000000000000000 -in plain -out enciphered
// (with -d to decipher).
#include "discovery_cipher.h"
#include "discovery_record_sample.h"

#include "isolation.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Compares the cipher code with the openssl command line as an independent reference. This helper
// writes the input to a temporary file, runs openssl on it and reads the result back; on failure
// it records the error and returns no bytes, so the caller's comparison fails as well. The input
// must be whole 16-byte blocks because padding is off. The tests run the sample record and random
// datagrams through both sides, and decoded records are compared in their wire form.
Bytes openssl_aes(const Bytes &in, bool decipher)
{
    vosttest::TempDir dir;
    vosttest::writeFile(dir / "in", std::string(in.begin(), in.end()));
    const std::string command = std::string("openssl enc -aes-128-cbc -nopad") + (decipher ? " -d" : "") +
                                " -K 5be0c7a39d14f2e86a01b7c4d39e2f58 -iv 00000000000000000000000000000000"
                                " -in " + (dir / "in") + " -out " + (dir / "out");
    if (std::system(command.c_str()) != 0) {
        ADD_FAILURE() << "failed: " << command;
        return {};
    }
    const std::string out = vosttest::readFile(dir / "out");
    return Bytes(out.begin(), out.end());
}

// Brings the sample record to the image's length: a 32-byte image keeps its first 32 bytes, a
// longer one is filled up with zeros.
Bytes plain_image(std::size_t length)
{
    Bytes image = sample_wire();
    image.resize(length, 0);
    return image;
}

class discovery_cipher_image : public testing::TestWithParam<std::size_t> {
protected:
    // Each test gets a cipher of its own; the return value 1 means that it is ready.
    void SetUp() override { ASSERT_EQ(discovery_cipher_init(&cipher), 1); }
    void TearDown() override { discovery_cipher_free(&cipher); }
    // Zero-initialised, because TearDown hands it to the free function even when SetUp has failed.
    discovery_cipher cipher{};
};

TEST_P(discovery_cipher_image, EnciphersTheZeroExtendedRecordAsOpensslDoes)
{
    const std::size_t length = GetParam();
    Bytes image(length);
    ASSERT_EQ(discovery_image_encipher(&cipher, sample_record(), length, image.data()), 1);
    EXPECT_EQ(image, openssl_aes(plain_image(length), false));
}

TEST_P(discovery_cipher_image, DeciphersOpensslsImageBackToTheRecord)
{
    const std::size_t length = GetParam();
    const Bytes image = openssl_aes(plain_image(length), false);
    // Stops here if openssl failed and returned nothing, so that the record is not judged on an
    // empty image.
    ASSERT_EQ(image.size(), length);
    DiscoveryData record;
    ASSERT_EQ(discovery_image_decipher(&cipher, image.data(), image.size(), &record), 1);
    uint8_t wire[DISCOVERY_RECORD_SIZE];
    // Encoding the record again gives bytes that can be compared, free of any padding inside the
    // struct.
    discovery_message_encode(record, wire);
    // From a 32-byte image the fields beyond byte 31 cannot be recovered and must decode as 0; the
    // longer images hold the whole record.
    Bytes expected = sample_wire();
    if (length < expected.size())
        std::fill(expected.begin() + static_cast<long>(length), expected.end(), 0);
    EXPECT_EQ(Bytes(wire, wire + sizeof wire), expected);
}

INSTANTIATE_TEST_SUITE_P(discovery_images, discovery_cipher_image,
                         testing::Values(DISCOVERY_SHORT_IMAGE, DISCOVERY_SET_IMAGE, DISCOVERY_UNICAST_IMAGE));

// In CBC each block depends on the one before it. If the chaining value of one message leaked into
// the next, the same record enciphered a second time, after another message, would give other
// bytes.
TEST(discovery_cipher, EveryMessageStartsFromAZeroIv)
{
    discovery_cipher cipher{};
    ASSERT_EQ(discovery_cipher_init(&cipher), 1);
    DiscoveryData other = sample_record();
    other.state = DISCOVERY_STATE_IDLE;
    uint8_t first[DISCOVERY_UNICAST_IMAGE], between[DISCOVERY_UNICAST_IMAGE], again[DISCOVERY_UNICAST_IMAGE];
    ASSERT_EQ(discovery_image_encipher(&cipher, sample_record(), sizeof first, first), 1);
    ASSERT_EQ(discovery_image_encipher(&cipher, other, sizeof between, between), 1);
    ASSERT_EQ(discovery_image_encipher(&cipher, sample_record(), sizeof again, again), 1);
    EXPECT_EQ(Bytes(first, first + sizeof first), Bytes(again, again + sizeof again));
    // Shows that the message in between really was different, so the equality above is not
    // trivial.
    EXPECT_NE(Bytes(first, first + sizeof first), Bytes(between, between + sizeof between));
    discovery_cipher_free(&cipher);
}

TEST(discovery_cipher, RefusesImageLengthsOtherThan32_96_128)
{
    discovery_cipher cipher{};
    ASSERT_EQ(discovery_cipher_init(&cipher), 1);
    uint8_t image[DISCOVERY_RECEIVE_BUFFER];
    // All four lengths are multiples of 16, so they are refused for not being an image length and
    // not for splitting a block.
    for (std::size_t length : {std::size_t{0}, std::size_t{16}, std::size_t{80}, std::size_t{144}})
        EXPECT_EQ(discovery_image_encipher(&cipher, sample_record(), length, image), 0) << length;
    discovery_cipher_free(&cipher);
}

TEST(discovery_cipher, MulticastImageIs32ForDiscoverAndAuditAnd96Otherwise)
{
    // The length follows from the message type alone.
    EXPECT_EQ(discovery_multicast_image_length(Discover_Req), 32u);
    EXPECT_EQ(discovery_multicast_image_length(Audit_Req), 32u);
    EXPECT_EQ(discovery_multicast_image_length(Set_Req), 96u);
}

// Datagrams of any length, each in a buffer of exactly its size: the record is
// what the zero-extended datagram deciphers to, cut at the datagram's end.
TEST(discovery_cipher, ReceivedDatagramsOfAnyLengthStayInsideTheirBuffer)
{
    discovery_cipher cipher{};
    ASSERT_EQ(discovery_cipher_init(&cipher), 1);
    // A fixed seed gives the same datagrams in every run, so a failure can be repeated.
    std::mt19937 random(7);
    for (std::size_t length : {0, 1, 5, 15, 16, 20, 33, 79, 80, 81, 127, 1023}) {
        // The vector is exactly as long as the datagram, so a read past the end leaves the buffer
        // and can be caught by a memory checker.
        Bytes datagram(length);
        for (uint8_t &byte : datagram)
            byte = static_cast<uint8_t>(random());
        DiscoveryData record;
        ASSERT_EQ(discovery_image_decipher(&cipher, datagram.data(), datagram.size(), &record), 1) << length;

        // Bytes after the record's size do not reach it, so longer datagrams count up to that
        // size.
        const std::size_t used = std::min(length, DISCOVERY_RECORD_SIZE);
        Bytes expected(DISCOVERY_RECORD_SIZE, 0);
        // An empty datagram skips openssl and must give a record of zeros.
        if (used > 0) {
            Bytes blocks(datagram.begin(), datagram.begin() + static_cast<long>(used));
            // Rounds up to whole blocks and fills with zeros: 33 bytes become 48, and 80 stay 80.
            blocks.resize((used + 15) / 16 * 16, 0);
            const Bytes plain = openssl_aes(blocks, true);
            ASSERT_EQ(plain.size(), blocks.size());
            // The last block may have been completed with zeros that were never received, so what
            // deciphers beyond the datagram's end is dropped: of 20 bytes, filled up to 32, the
            // first 20 are kept.
            std::copy(plain.begin(), plain.begin() + static_cast<long>(used), expected.begin());
        }
        uint8_t wire[DISCOVERY_RECORD_SIZE];
        discovery_message_encode(record, wire);
        // The reserved bytes never survive decoding; compare the fields only.
        for (std::size_t reserved : {10, 11, 22, 23, 34, 35})
            expected[reserved] = 0;
        EXPECT_EQ(Bytes(wire, wire + sizeof wire), expected) << length << " bytes";
    }
    discovery_cipher_free(&cipher);
}

} // namespace
