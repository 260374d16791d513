#pragma once
// The bundle parser: a PKCS#7 ContentInfo (BER or DER) to its certificates,
// in bundle order. Error texts reach the user's box unchanged.

#include <vector>

#include "bytes.h"
#include "certificate.h"
#include "error.h"

Result<std::vector<Certificate>> parse_bundle(const Bytes& bundle);
