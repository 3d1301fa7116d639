// AES-256 counter mode against the published vectors and against libcrypto.
// Where the two differ on purpose: every call here starts a fresh key-stream
// block, so a split message is modelled with an advanced counter.
#include "suite/Aes256.h"
#include "suite/HexBytes.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using TestBytes::fromHex;
using TestBytes::toHex;

Bytes xcrypt(const Bytes& key, const Bytes& counter, Bytes data)
{
    // A fresh context per call, so each call starts from the given counter; the copy of data is
    // transformed in place, and the same call also decrypts.
    Avemo::Aes256 context;
    Avemo::aesInitContext(context, key.data(), counter.data());
    Avemo::aesCtrXcrypt(context, data.data(), data.size());
    return data;
}

Bytes oracle(const Bytes& key, const Bytes& counter, const Bytes& data)
{
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // Sixteen bytes of slack for libcrypto's output; the result is cut to the length it reports,
    // which for counter mode is the input length.
    Bytes out(data.size() + 16);
    int length = 0;
    EXPECT_EQ(EVP_EncryptInit_ex(ctx, EVP_aes_256_ctr(), nullptr, key.data(), counter.data()), 1);
    EXPECT_EQ(EVP_EncryptUpdate(ctx, out.data(), &length, data.data(), int(data.size())), 1);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(size_t(length));
    return out;
}

// The counter as a 128-bit big-endian number plus n.
Bytes counterPlus(Bytes counter, uint64_t n)
{
    for (int i = 15; i >= 0 && n; --i) {
        // Adds n's low byte to the byte at i; the carry (sum >> 8, 0 or 1) joins n's remaining
        // bytes for the next, more significant byte. For ...00ff plus 1: 0xff+1 gives byte 00 and
        // n=1, then 00+1 gives 01 and n=0, which stops the loop; a carry out of byte 0 is dropped,
        // so all-ff plus 1 wraps to zeros.
        const uint64_t sum = counter[size_t(i)] + (n & 0xff);
        counter[size_t(i)] = uint8_t(sum);
        n = (n >> 8) + (sum >> 8);
    }
    return counter;
}

Bytes randomBytes(std::mt19937& random, size_t length)
{
    Bytes bytes(length);
    // Only the low byte of each 32-bit draw is kept.
    for (uint8_t& b : bytes)
        b = uint8_t(random());
    return bytes;
}

TEST(Aes256, BlockCipherVector)
{
    // One block of zeros under counter P gives the key stream AES(P).
    const Bytes key = fromHex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
    const Bytes block = fromHex("00112233445566778899aabbccddeeff");
    EXPECT_EQ(toHex(xcrypt(key, block, Bytes(16, 0))), "8ea2b7ca516745bfeafc49904b496089");
}

TEST(Aes256, CounterModeVector)
{
    const Bytes key = fromHex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
    const Bytes counter = fromHex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
    const Bytes plain = fromHex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
                                "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
    const std::string cipher = "601ec313775789a5b7a7f504bbf3d228f443e3ca4d62b59aca84e990cacaf5c5"
                               "2b0930daa23de94ce87017ba2d84988ddfc9c58db67aada613c2dd08457941a6";
    EXPECT_EQ(toHex(xcrypt(key, counter, plain)), cipher);

    // Whole blocks per call: the same stream as one call.
    Avemo::Aes256 context;
    Avemo::aesInitContext(context, key.data(), counter.data());
    Bytes data = plain;
    for (size_t at = 0; at < data.size(); at += 16)
        Avemo::aesCtrXcrypt(context, data.data() + at, 16);
    EXPECT_EQ(toHex(data), cipher);
}

TEST(Aes256, TwiceGivesBackThePlainText)
{
    std::mt19937 random(3);
    const Bytes key = randomBytes(random, 32);
    const Bytes counter = randomBytes(random, 16);
    for (size_t length : {0, 1, 15, 16, 17, 1000}) {
        const Bytes plain = randomBytes(random, length);
        const Bytes cipher = xcrypt(key, counter, plain);
        // Inequality is checked only from a whole block up: an empty input always equals its
        // cipher, and one byte matches whenever its key-stream byte is zero.
        if (length >= 16) {
            EXPECT_NE(cipher, plain);
        }
        EXPECT_EQ(xcrypt(key, counter, cipher), plain) << "length " << length;
    }
}

TEST(Aes256, CounterCarriesAcrossTheWholeBlock)
{
    struct Case {
        const char* before;
        const char* after;
    };
    // The carries cross the low 32 bits and reach the top byte, and the last case wraps the whole
    // counter to zero.
    const Case cases[] = {
        {"000102030405060708090a0bffffffff", "000102030405060708090a0c00000000"},
        {"00000000000000000000000000000000", "00000000000000000000000000000001"},
        {"00ffffffffffffffffffffffffffffff", "01000000000000000000000000000000"},
        {"ffffffffffffffffffffffffffffffff", "00000000000000000000000000000000"},
    };
    const Bytes key(32, 0x42);
    for (const Case& c : cases) {
        const Bytes start = fromHex(c.before);
        Avemo::Aes256 context;
        Avemo::aesInitContext(context, key.data(), start.data());
        Bytes data(16, 0);
        Avemo::aesCtrXcrypt(context, data.data(), data.size());
        // After one full block the counter has advanced by exactly one.
        EXPECT_EQ(toHex(context.counter, 16), c.after) << c.before;
        // The following blocks use the carried counter, as libcrypto's do.
        EXPECT_EQ(xcrypt(key, start, Bytes(48, 0)), oracle(key, start, Bytes(48, 0))) << c.before;
    }
}

TEST(Aes256, EachCallStartsAFreshKeyStreamBlock)
{
    const Bytes key(32, 0x11);
    const Bytes counter(16, 0x22);
    // Zeros make the output the key stream itself.
    const Bytes zeros(20, 0);

    Avemo::Aes256 context;
    Avemo::aesInitContext(context, key.data(), counter.data());
    Bytes split = zeros;
    Avemo::aesCtrXcrypt(context, split.data(), 10);
    Avemo::aesCtrXcrypt(context, split.data() + 10, 10);

    const Bytes whole = xcrypt(key, counter, zeros);
    EXPECT_EQ(Bytes(split.begin(), split.begin() + 10), Bytes(whole.begin(), whole.begin() + 10));
    // The second call used the next block rather than the first block's remaining six bytes, so
    // the two outputs differ.
    EXPECT_NE(split, whole);
    // The second call used the next block's first ten bytes.
    const Bytes next = xcrypt(key, counterPlus(counter, 1), Bytes(10, 0));
    EXPECT_EQ(Bytes(split.begin() + 10, split.end()), next);
    // Each call consumed a block, partial or not, so the counter ends two past the start.
    EXPECT_EQ(toHex(context.counter, 16), toHex(counterPlus(counter, 2)));
}

TEST(Aes256, RandomInputsAndSplitsMatchLibcrypto)
{
    std::mt19937 random(5);
    for (int round = 0; round < 300; ++round) {
        const Bytes key = randomBytes(random, 32);
        // Counters near the top of the range exercise the carry and the wrap.
        Bytes counter = randomBytes(random, 16);
        if (round % 3 == 0)
            std::fill(counter.begin() + 4 + round % 12, counter.end(), 0xff);
        const Bytes plain = randomBytes(random, random() % 200);
        // The split may fall anywhere from 0 to the full length, both ends included.
        const size_t split = plain.empty() ? 0 : random() % (plain.size() + 1);

        Avemo::Aes256 context;
        Avemo::aesInitContext(context, key.data(), counter.data());
        Bytes data = plain;
        Avemo::aesCtrXcrypt(context, data.data(), split);
        Avemo::aesCtrXcrypt(context, data.data() + split, data.size() - split);

        Bytes expected = oracle(key, counter, Bytes(plain.begin(), plain.begin() + long(split)));
        // The first call used ceil(split/16) counter blocks: split 20 gives 2, split 16 gives 1,
        // and split 0 gives 0, so the rest then starts at the counter itself.
        const Bytes rest = oracle(key, counterPlus(counter, (split + 15) / 16), Bytes(plain.begin() + long(split), plain.end()));
        expected.insert(expected.end(), rest.begin(), rest.end());
        ASSERT_EQ(toHex(data), toHex(expected)) << "round " << round << " length " << plain.size() << " split " << split;
    }
}

} // namespace
