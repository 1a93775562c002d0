#include "readdata/md5digest.h"

// The block functions are marked deprecated in favour of the digest interface, whose set-up
// is what this avoids; they are the same code.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/md5.h>

#include <new>

static_assert(sizeof(MD5_CTX) <= 96, "MD5 state does not fit its room");

namespace {
MD5_CTX* ctxOf(unsigned char* state) { return std::launder(reinterpret_cast<MD5_CTX*>(state)); }
}  // namespace

Md5::Md5() { MD5_Init(new (state_) MD5_CTX); }

void Md5::update(const void* data, size_t n) {
  if (n) MD5_Update(ctxOf(state_), data, n);
}

void Md5::finish(unsigned char out[16]) { MD5_Final(out, ctxOf(state_)); }

void Md5::of(const void* data, size_t n, unsigned char out[16]) {
  Md5 md5;
  md5.update(data, n);
  md5.finish(out);
}

std::string md5HexOf(const unsigned char digest[16]) {
  static const char kHex[] = "0123456789abcdef";
  std::string hex(32, '0');
  for (int k = 0; k < 16; k++) {
    hex[2 * k] = kHex[digest[k] >> 4];
    hex[2 * k + 1] = kHex[digest[k] & 15];
  }
  return hex;
}
