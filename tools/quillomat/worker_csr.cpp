// Certificate request and request file: "genCSR" and "saveCSR".
#include "logger.h"
#include "pkcs11worker.h"

void PKCS11Worker::gen_pkcs10()
{
    logger::values("Generating CSR");
    send("csrGenerated");
}

void PKCS11Worker::save_csr()
{
    logger::values("Saving CSR");
    send("csrSaved");
}
