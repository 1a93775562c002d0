#include "readdata/md5digest.h"

const EVP_MD* md5Digest() {
  // Kept for the life of the process: digests may be computed until its end.
  static const EVP_MD* const md = [] {
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "MD5", nullptr);
    return fetched ? fetched : EVP_md5();
  }();
  return md;
}
