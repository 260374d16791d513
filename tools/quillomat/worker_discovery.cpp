// Module and token discovery: "findPKCS11Lib" and "findQSCD".
#include <memory>

#include "logger.h"
#include "pkcs11worker.h"
#include "platform.h"

void PKCS11Worker::find_pkcs11_lib()
{
    pkcs11libs.clear();
    for (const auto& path : candidates)
        if (!platform::file_does_not_exist(path))
            pkcs11libs.push_back(path);
    send(pkcs11libs.empty() ? "pkcs11libsNotFound" : "pkcs11libsFound");
}

void PKCS11Worker::send_no_token_found()
{
    logger::values("Couldn't find any tokens");
    send("QSCDNotFound");
}

void PKCS11Worker::find_qscd()
{
    tokens.clear();

    struct Due {
        std::unique_ptr<pkcs11::Module> module;
        bool finalize;
    };
    // Run when the search is over, after the last event, latest module first;
    // also when it throws, as a module left initialized would refuse the next
    // search. A finalization's failure is ignored, whatever form it takes.
    struct DueSteps {
        std::vector<Due> list;
        ~DueSteps()
        {
            for (auto it = list.rbegin(); it != list.rend(); ++it) {
                try {
                    if (it->finalize)
                        (void)it->module->finalize();
                } catch (...) {
                }
                it->module->release();
            }
        }
    } steps;
    std::vector<Due>& due = steps.list;

    for (const auto& path : pkcs11libs) {
        auto module = pkcs11::Module::load(path);
        if (!module)
            continue;
        // A module already initialized by another holder (a session left open,
        // say) is used as it is, and left to that holder to finalize.
        Status init = module->initialize();
        bool ours = init.ok();
        if (!ours && init.error().ckr != CKR_CRYPTOKI_ALREADY_INITIALIZED) {
            due.push_back({std::move(module), false});
            continue;
        }
        pkcs11::Module& m = *module;
        due.push_back({std::move(module), ours});
        logger::values("Trying PKCS#11 library", path);

        for (CK_SLOT_ID s : m.slot_list()) {
            auto info = m.token_info(s);
            if (!info.ok())
                continue;
            tokens.push_back(Token{path, s});
            logger::formatted("Found token %s %s %s on slot %d\n", info->label, info->manufacturer, info->model, s);
            send("QSCDFound");
            send(info->label);
            send(info->manufacturer);
            send(info->model);
            send(info->serial);
        }
    }

    if (tokens.empty())
        send_no_token_found();
}
