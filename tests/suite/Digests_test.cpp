// MD5 and SHA-256 against the published vectors, and against libcrypto over
// random messages fed in arbitrary splits.
#include "suite/Md5.h"
#include "suite/Sha256.h"
#include "suite/HexBytes.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>
#include <string>
#include <vector>

namespace {

using TestBytes::toHex;

using Avemo::md5Hex;

std::string oracleHex(const EVP_MD* type, const std::string& message)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EXPECT_EQ(EVP_Digest(message.data(), message.size(), digest, &length, type, nullptr), 1);
    return toHex(digest, length);
}

std::string randomMessage(std::mt19937& random, size_t length)
{
    std::string message(length, '\0');
    for (char& c : message)
        c = char(random());
    return message;
}

struct Vector {
    std::string message;
    std::string digest;
};

TEST(Md5, PublishedVectors)
{
    const std::vector<Vector> vectors = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const Vector& v : vectors)
        EXPECT_EQ(md5Hex(v.message), v.digest) << '"' << v.message << '"';
}

TEST(Md5, EverySplitPointGivesTheSameDigest)
{
    // 130 bytes cross two block boundaries and the padding boundary at 56.
    std::mt19937 random(7);
    const std::string message = randomMessage(random, 130);
    const std::string expected = oracleHex(EVP_md5(), message);
    for (size_t first = 0; first <= message.size(); ++first) {
        for (size_t second = first; second <= message.size(); second += 13) {
            Avemo::Md5 context;
            Avemo::md5Init(context);
            Avemo::md5Update(context, message.data(), first);
            Avemo::md5Update(context, message.data() + first, second - first);
            Avemo::md5Update(context, message.data() + second, message.size() - second);
            uint8_t digest[16];
            Avemo::md5Final(context, digest);
            ASSERT_EQ(toHex(digest, 16), expected) << "splits at " << first << " and " << second;
        }
    }
    // abc as three one-byte updates.
    Avemo::Md5 context;
    Avemo::md5Init(context);
    for (char c : std::string("abc"))
        Avemo::md5Update(context, &c, 1);
    uint8_t digest[16];
    Avemo::md5Final(context, digest);
    EXPECT_EQ(toHex(digest, 16), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(Md5, RandomLengthsMatchLibcrypto)
{
    std::mt19937 random(11);
    for (size_t length = 0; length < 300; ++length) {
        const std::string message = randomMessage(random, length);
        ASSERT_EQ(md5Hex(message), oracleHex(EVP_md5(), message)) << "length " << length;
    }
}

TEST(Sha256, PublishedVectors)
{
    const std::vector<Vector> vectors = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopq"
         "rstu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const Vector& v : vectors)
        EXPECT_EQ(Avemo::sha256Hex(v.message), v.digest) << "length " << v.message.size();
}

TEST(Sha256, EverySplitPointGivesTheSameDigest)
{
    std::mt19937 random(13);
    const std::string message = randomMessage(random, 130);
    const std::string expected = oracleHex(EVP_sha256(), message);
    for (size_t split = 0; split <= message.size(); ++split) {
        Avemo::Sha256 hash;
        hash.update(message.data(), split);
        hash.update(message.data() + split, message.size() - split);
        const std::array<uint8_t, 32> digest = hash.finish();
        ASSERT_EQ(toHex(digest.data(), digest.size()), expected) << "split at " << split;
    }
}

TEST(Sha256, RandomLengthsMatchLibcrypto)
{
    std::mt19937 random(17);
    for (size_t length = 0; length < 300; ++length) {
        const std::string message = randomMessage(random, length);
        ASSERT_EQ(Avemo::sha256Hex(message), oracleHex(EVP_sha256(), message)) << "length " << length;
    }
}

} // namespace
