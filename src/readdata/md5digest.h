// The MD5 algorithm of the process, fetched from the crypto library once. A digest begun with
// the library's named constant looks the algorithm up again on every start (tens of thousands
// of instructions, paid for each CRAM slice checked against the reference); this one is looked
// up on first use only and then shared by every thread.
#pragma once

#include <openssl/evp.h>

// The fetched algorithm, or the library's constant where the fetch fails (the library then
// reports the failure at the digest's start, as before).
const EVP_MD* md5Digest();
