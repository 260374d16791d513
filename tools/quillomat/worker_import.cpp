// Certificate import onto the token: "importCertificate".
#include "logger.h"
#include "pkcs11worker.h"

void PKCS11Worker::import_certs()
{
    logger::values("Extracting the CA and end entity certificates");
    Status s = extract_certs();
    logger::values("Certificate import failed");
    if (!s.ok())
        logger::values(s.error());
    send_op_failed("3", "Αποτυχία εισαγωγής πιστοποιητικού", "Απέτυχε η εισαγωγή του πιστοποιητικού στην ΕΔΔΥ.");
}

Status PKCS11Worker::import_cert() { return Error{"not available"}; }
Status PKCS11Worker::import_ca_cert() { return Error{"not available"}; }
