// WinZip AES (AE-1, AE-2) decryption of one ZIP entry's packed data: the key derived from the
// password and the salt (PBKDF2 with HMAC-SHA1, 1000 rounds), the password verifier, AES in
// counter mode (a little-endian block counter from 1), and the HMAC-SHA1 authentication code
// over the encrypted data, whose first 10 bytes end the entry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace szlib {

class WinZipAesDecryptor {
public:
    enum class Result { Ok, WrongPassword, BadData, NoMemory };

    // strength: 1, 2 or 3 (AES-128, -192, -256).
    WinZipAesDecryptor();
    ~WinZipAesDecryptor();
    // Takes the salt and the verifier that begin the entry's data.
    Result Begin(int strength, const std::string& password, const uint8_t* saltAndVerifier);
    // Decrypts n bytes in place, feeding the authentication code.
    bool Decrypt(uint8_t* data, size_t n);
    // Compares the computed code with the 10 bytes that end the entry.
    bool Authenticated(const uint8_t* code10);

    static size_t SaltSize(int strength) { return strength == 1 ? 8 : strength == 2 ? 12 : 16; }

private:
    struct State;
    std::unique_ptr<State> s_;
};

} // namespace szlib
