// Bundle parsing and key matching: "findPrivateKey".
#include "logger.h"
#include "pkcs11worker.h"

Status PKCS11Worker::extract_certs()
{
    cert.reset();
    ca_cert.reset();
    return Error{"pkcs7: bundle parsing is not available"};
}

void PKCS11Worker::find_key_of_cert()
{
    logger::values("Extracting the end entity certificate");
    Status s = extract_certs();
    if (!s.ok()) {
        logger::values("Cert extraction failed");
        send_op_failed("3", "Αποτυχία φόρτωσης πιστοποιητικών", s.error().message);
    }
}
