// WireGuard key pairs: Curve25519 with libsodium, standard Base64 texts.
#include <sodium.h>

#include "logging/logging.h"
#include "models/detail.h"
#include "models/models.h"

namespace kv::models {
namespace {

std::string Base64(const unsigned char* bytes, size_t n) {
  std::string out(sodium_base64_ENCODED_LEN(n, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes, n, sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the encoder's terminating zero
  return out;
}

}  // namespace

void InitSodium() {
  static const bool ready = sodium_init() >= 0;
  if (!ready) logging::Fatal("libsodium could not be initialised");
}


// ---------------------------------------------------------------- keys

KeyPair GenerateKeyPair() {
  InitSodium();
  unsigned char secret[crypto_scalarmult_SCALARBYTES];
  unsigned char pub[crypto_scalarmult_BYTES];
  randombytes_buf(secret, sizeof secret);
  secret[0] &= 248;  // Curve25519 clamping
  secret[31] &= 127;
  secret[31] |= 64;
  crypto_scalarmult_base(pub, secret);
  KeyPair pair{Base64(secret, sizeof secret), Base64(pub, sizeof pub)};
  sodium_memzero(secret, sizeof secret);
  return pair;
}

util::Result<std::string> PublicKeyFromPrivate(std::string_view private_key_base64) {
  InitSodium();
  unsigned char secret[crypto_scalarmult_SCALARBYTES];
  size_t len = 0;
  if (private_key_base64.size() != 44 ||
      sodium_base642bin(secret, sizeof secret, private_key_base64.data(), private_key_base64.size(), nullptr,
                        &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      len != sizeof secret)
    return util::Fail("invalid private key: not 32 bytes of standard Base64");
  secret[0] &= 248;
  secret[31] &= 127;
  secret[31] |= 64;
  unsigned char pub[crypto_scalarmult_BYTES];
  crypto_scalarmult_base(pub, secret);
  sodium_memzero(secret, sizeof secret);
  return Base64(pub, sizeof pub);
}

}  // namespace kv::models
