// libcrypto's MD5, SHA-1 and ChaCha20 as independent oracles, behind plain types.
#pragma once
#include <cstdint>

// One compression from the standard initial values; state out as words.
void openssl_md5_block(const uint8_t block[64], uint32_t state[4]);
void openssl_sha1_block(const uint8_t block[64], uint32_t state[5]);
// The 64-byte keystream block for key, 32-bit block counter and 96-bit nonce.
void openssl_chacha20_block(const uint8_t key[32], uint32_t counter, const uint8_t nonce[12],
                            uint8_t out[64]);
