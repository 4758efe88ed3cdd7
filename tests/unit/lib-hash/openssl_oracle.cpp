/*
 * Runs libcrypto's MD5 and SHA-1 compression once from each digest's standard initial state and
 * copies the chaining words out of the context struct. ChaCha20 keystream comes from encrypting 64
 * zero bytes. The define keeps the low-level digest calls building even though they are
 * deprecated.
 */
#define OPENSSL_SUPPRESS_DEPRECATED
#include "openssl_oracle.h"

#include <openssl/evp.h>
#include <openssl/md5.h>
#include <openssl/sha.h>

#include <cstring>

void openssl_md5_block(const uint8_t block[64], uint32_t state[4]) {
  MD5_CTX c;
  MD5_Init(&c);
  MD5_Transform(&c, block);
  state[0] = c.A, state[1] = c.B, state[2] = c.C, state[3] = c.D;
}

void openssl_sha1_block(const uint8_t block[64], uint32_t state[5]) {
  SHA_CTX c;
  SHA1_Init(&c);
  SHA1_Transform(&c, block);
  state[0] = c.h0, state[1] = c.h1, state[2] = c.h2, state[3] = c.h3, state[4] = c.h4;
}

void openssl_chacha20_block(const uint8_t key[32], uint32_t counter, const uint8_t nonce[12],
                            uint8_t out[64]) {
  // libcrypto's ChaCha20 IV is the 32-bit block counter in little-endian order, followed by the
  // 12-byte nonce.
  uint8_t iv[16] = {(uint8_t)counter, (uint8_t)(counter >> 8), (uint8_t)(counter >> 16),
                    (uint8_t)(counter >> 24)};
  memcpy(iv + 4, nonce, 12);
  uint8_t zeros[64] = {};
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  EVP_EncryptInit_ex(ctx, EVP_chacha20(), nullptr, key, iv);
  EVP_EncryptUpdate(ctx, out, &len, zeros, 64);
  EVP_CIPHER_CTX_free(ctx);
}
