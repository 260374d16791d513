// Session, login and cleanup: "openSession", "QSCDLogin" and "restart".
#include <exception>

#include "logger.h"
#include "pkcs11worker.h"

void PKCS11Worker::get_token_session()
{
    // An earlier context is dropped as it stands: a retried session step may
    // leave it initialized, which the new context then shares.
    pkcs11 = pkcs11::Module::load(lib);
    if (!pkcs11) {
        send_device_failure();
        return;
    }
    (void)pkcs11->initialize();  // CKR_CRYPTOKI_ALREADY_INITIALIZED is fine here
    logger::values("Using PKCS#11 library", lib);
    (void)pkcs11->open_session(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, session);

    auto info = pkcs11->token_info(slot);
    if (!info.ok()) {
        send_device_failure();
        return;
    }
    label = info->label;
    token_serial = info->serial;
    logger::formatted("Using token %s %s %s on slot %d\n", info->label, info->manufacturer, info->model, slot);
    send("sessionOpened");
}

void PKCS11Worker::send_login_failure(bool wrong_pin)
{
    send_op_failed("3", "Αποτυχία σύνδεσης", wrong_pin ? "Λανθασμένο PIN!" : "Απέτυχε η σύνδεση στην ΕΔΔΥ.");
}

void PKCS11Worker::login(const std::string& given_pin)
{
    logger::values("Attempting to login");
    Status s = (pkcs11 && !pkcs11->released()) ? pkcs11->login_user(session, given_pin)
                                               : Status(Error{"no open session on a token"});
    if (s.ok()) {
        pin = given_pin;
        logger::values("Successfully logged in");
        send("loginSuccess");
        return;
    }
    logger::values("Login failed");
    logger::values(s.error());
    send_login_failure(s.error().ckr == CKR_PIN_INCORRECT);
}

void PKCS11Worker::cleanup()
{
    if (!pkcs11)
        return;
    // Each step runs whatever the one before answered, or threw; the first
    // exception goes on to the command loop once all have run.
    std::exception_ptr thrown;
    auto step = [&thrown](auto call) {
        try {
            (void)call();
        } catch (...) {
            if (!thrown)
                thrown = std::current_exception();
        }
    };
    step([this] { return pkcs11->logout(session); });
    step([this] { return pkcs11->close_session(session); });
    step([this] { return pkcs11->finalize(); });
    pkcs11->release();
    if (thrown)
        std::rethrow_exception(thrown);
}
