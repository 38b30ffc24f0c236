// The sizes of private keys, read from their encodings before they are decoded: decoding an RSA, DSA or DH key
// far larger than any real one takes minutes, so the size is admitted first.
#pragma once

#include <openssl/x509.h>

#include "work/work_limits.h"

namespace pfx {

struct KeySize {
    int bits = -1;          // -1 where the size could not be read, or the key is of another kind
    int limit = 0;          // the most WorkLimits allow for its kind
    const char* kind = "";  // "an RSA", "a DSA" or "a DH"
    bool too_large() const { return bits > limit; }
};

// The size of the key in `key`, measured against `limits`: RSA keys name their modulus in the key, DSA and DH
// keys their prime in the algorithm's parameters. Keys this cannot read are left to the decoder, which refuses
// what it cannot decode; reading leaves nothing on OpenSSL's error queue.
KeySize private_key_size(const PKCS8_PRIV_KEY_INFO* key, const WorkLimits& limits);

// The size in bits of the non-negative INTEGER of the DER SEQUENCE in `der`, after `skip` INTEGERs; -1 when
// unreadable.
int sequence_integer_bits(const unsigned char* der, long length, int skip);

}  // namespace pfx
