#pragma once
// The standard Cryptoki header (p11-kit's copy, which packs structures as
// Windows needs). No vendor header is used.
#include <p11-kit/pkcs11.h>
