/*
 * Runs AES-256-CTR over a whole buffer in one pass through libcrypto's EVP interface, with a fresh
 * cipher context per call, and turns any libcrypto failure into an exception.
 */
#include "testserver/AesCounterMode.h"

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

namespace Avemo::TestServer {

std::string aesCounterMode(const AesKey& key, const AesIv& iv, std::string_view data)
{
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    std::string out(data.size(), '\0');
    int produced = 0;
    int finalLength = 0;
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_ctr(), nullptr, key.data(), iv.data()) != 1 ||
        EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &produced,
                          reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + produced, &finalLength) != 1) {
        throw std::runtime_error("AES-256-CTR failed in libcrypto");
    }
    // Counter mode is a stream cipher, so Final writes nothing and produced equals the input size;
    // the resize keeps exactly what libcrypto reported.
    out.resize(static_cast<size_t>(produced + finalLength));
    return out;
}

} // namespace Avemo::TestServer
