// Key-pair generation: "keygen".
#include "logger.h"
#include "pkcs11worker.h"

void PKCS11Worker::gen_keys(const std::string&, const std::string&, const std::string&)
{
    logger::values("Starting key generation");
    send_op_failed("3", "Αποτυχία δημιουργίας κλειδιών", "Απέτυχε η δημιουργία των κλειδιών.");
}
