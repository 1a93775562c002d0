// MD5 of bytes, by the crypto library's own block function. The library's digest interface
// loads its configuration and looks the algorithm up in a provider the first time a process
// asks (five million instructions and a read of its configuration file, more than a small
// region read spends on its reads); the algorithm's own functions need no set-up at all.
#pragma once

#include <cstddef>
#include <string>

class Md5 {
 public:
  Md5();
  void update(const void* data, size_t n);
  // The 16 bytes of the digest; the object is spent after it.
  void finish(unsigned char out[16]);

  static void of(const void* data, size_t n, unsigned char out[16]);

 private:
  // The library's state, kept opaque here: its header declares the functions deprecated.
  alignas(8) unsigned char state_[96];
};

// The 32 lower-case hexadecimal digits of a digest.
std::string md5HexOf(const unsigned char digest[16]);
