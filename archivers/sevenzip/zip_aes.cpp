/*
 * Decrypts one WinZip AES entry in three steps that must come in order: Begin derives the AES key,
 * the HMAC key and the two-byte verifier from the password and salt, then sets up both OpenSSL
 * contexts in State. Decrypt, called any number of times, feeds the HMAC with the encrypted bytes
 * and then XORs them in place with a counter-mode keystream. Authenticated finishes the HMAC once,
 * at the end.
 */
#include "zip_aes.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstring>
#include <vector>

namespace szlib {

struct WinZipAesDecryptor::State {
    EVP_CIPHER_CTX* aes = nullptr;
    EVP_MAC* macAlg = nullptr;
    EVP_MAC_CTX* mac = nullptr;
    uint8_t counter[16] = {};
    uint8_t stream[16] = {};
    // Starting at 16 makes the first Decrypt build a keystream block before using any byte.
    size_t used = 16; // keystream bytes of stream already used
    ~State() {
        EVP_CIPHER_CTX_free(aes);
        EVP_MAC_CTX_free(mac);
        EVP_MAC_free(macAlg);
    }
};

WinZipAesDecryptor::WinZipAesDecryptor() = default;
WinZipAesDecryptor::~WinZipAesDecryptor() = default;

WinZipAesDecryptor::Result WinZipAesDecryptor::Begin(int strength, const std::string& password,
                                                     const uint8_t* saltAndVerifier) {
    if (strength < 1 || strength > 3)
        return Result::BadData;
    // 16, 24 or 32 bytes; strength 3 gives 32.
    const size_t keyLen = 8 + 8 * static_cast<size_t>(strength);
    const size_t saltLen = SaltSize(strength);
    // AES key, then HMAC key, then the verifier: strength 1 derives 16 + 16 + 2 = 34 bytes.
    std::vector<uint8_t> keys(2 * keyLen + 2);
    if (PKCS5_PBKDF2_HMAC_SHA1(password.data(), static_cast<int>(password.size()), saltAndVerifier,
                               static_cast<int>(saltLen), 1000, static_cast<int>(keys.size()),
                               keys.data()) != 1)
        return Result::NoMemory;
    if (memcmp(keys.data() + 2 * keyLen, saltAndVerifier + saltLen, 2) != 0)
        return Result::WrongPassword;
    s_ = std::make_unique<State>();
    // ECB only encrypts single counter blocks; Decrypt builds counter mode from them.
    const EVP_CIPHER* cipher = strength == 1   ? EVP_aes_128_ecb()
                               : strength == 2 ? EVP_aes_192_ecb()
                                               : EVP_aes_256_ecb();
    s_->aes = EVP_CIPHER_CTX_new();
    s_->macAlg = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    s_->mac = s_->macAlg ? EVP_MAC_CTX_new(s_->macAlg) : nullptr;
    if (!s_->aes || !s_->mac ||
        EVP_EncryptInit_ex(s_->aes, cipher, nullptr, keys.data(), nullptr) != 1)
        return Result::NoMemory;
    // With padding off, each 16-byte update yields exactly 16 bytes.
    EVP_CIPHER_CTX_set_padding(s_->aes, 0);
    char digest[] = "SHA1";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    if (EVP_MAC_init(s_->mac, keys.data() + keyLen, keyLen, params) != 1)
        return Result::NoMemory;
    return Result::Ok;
}

bool WinZipAesDecryptor::Decrypt(uint8_t* data, size_t n) {
    // The HMAC covers the encrypted bytes, so it must see them before the XOR overwrites them.
    if (!s_ || EVP_MAC_update(s_->mac, data, n) != 1)
        return false;
    for (size_t i = 0; i < n; i++) {
        if (s_->used == 16) {
            // The next counter block: a little-endian count from 1.
            for (int k = 0; k < 16 && ++s_->counter[k] == 0; k++) {
            }
            int len = 0;
            if (EVP_EncryptUpdate(s_->aes, s_->stream, &len, s_->counter, 16) != 1 || len != 16)
                return false;
            s_->used = 0;
        }
        data[i] ^= s_->stream[s_->used++];
    }
    return true;
}

bool WinZipAesDecryptor::Authenticated(const uint8_t* code10) {
    uint8_t mac[EVP_MAX_MD_SIZE];
    size_t len = 0;
    if (!s_ || EVP_MAC_final(s_->mac, mac, &len, sizeof mac) != 1 || len < 10)
        return false;
    return memcmp(mac, code10, 10) == 0;
}

} // namespace szlib
