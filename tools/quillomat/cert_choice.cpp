/*
 * Makes two passes over the same list: the first finds the root name, and the second sorts every
 * certificate that is not self-issued by whether its issuer text equals that name.
 */
#include "cert_choice.h"

#include <string>

namespace {

bool self_issued(const Certificate& c) { return c.subject_text == c.issuer_text; }

}  // namespace

CertChoice choose_certs(const std::vector<Certificate>& certs)
{
    std::string root_name;
    for (const auto& c : certs) {
        if (self_issued(c)) {
            root_name = c.subject_text;
            break;
        }
    }
    CertChoice choice;
    for (const auto& c : certs) {
        if (self_issued(c))
            continue;
        if (c.issuer_text == root_name)
            choice.ca_cert = c;
        else
            choice.cert = c;
    }
    return choice;
}
