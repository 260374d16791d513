#pragma once
// Which certificates of a bundle are the CA and the end entity, decided by
// their names' one-line text forms alone.

#include <optional>
#include <vector>

#include "certificate.h"

struct CertChoice {
    std::optional<Certificate> ca_cert;
    std::optional<Certificate> cert;  // the end entity
};

// The root name is the subject of the first self-issued certificate (empty
// when there is none); a certificate issued by that name is the CA, any other
// that is not self-issued the end entity. A later one replaces an earlier one.
CertChoice choose_certs(const std::vector<Certificate>& certs);
