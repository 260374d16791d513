// Enrolment service client: "getAPIVersion", "issueCertificate" and "submitCSR".
#include "logger.h"
#include "pkcs11worker.h"

void PKCS11Worker::submit_csr(const std::string&)
{
    logger::values("Submitting CSR to the legacy RA");
    logger::values("Failed to submit the CSR");
    send_op_failed("2", "Υποβολή CSR", "Απέτυχε η αποστολή του αιτήματος πιστοποιητικού.");
}

void PKCS11Worker::get_cert(const std::string&, const std::string&)
{
    if (api_key.empty()) {
        logger::values("API key not set");
        send_op_failed("2", "Έκδοση πιστοποιητικού",
                       "Δεν έχει οριστεί κλειδί API, παρακαλώ συμπληρώστε το στο μενού των επιλογών.");
    }
}

void PKCS11Worker::get_api_version()
{
    logger::values("Getting API version");
    if (api_key.empty())
        logger::values("API key not set");
}
