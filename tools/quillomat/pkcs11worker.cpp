/*
 * Runs the worker's command loop. Each word read from `master` is looked up in a fixed table that
 * gives how many argument strings follow; those strings are read and the word is dispatched to its
 * operation, whose answers go out on `slave`. An operation that throws is caught in run_command,
 * logged and answered with that command's own failure, so one failing command never stops the
 * loop. A receive that throws drops the partial command, and the loop reads the next string as a
 * new word.
 */
#include "pkcs11worker.h"

#include <limits>

#include "decimal.h"
#include "logger.h"
#include "platform.h"

// The count is how many strings take_command reads after the word; "keygen", for example, is
// followed by three, which are passed in order to gen_keys.
const CommandWord command_words[13] = {
    {"findPKCS11Lib", 0}, {"findQSCD", 0},     {"openSession", 1},   {"QSCDLogin", 1},     {"findPrivateKey", 0},
    {"importCertificate", 0}, {"restart", 0},  {"keygen", 3},        {"genCSR", 0},        {"saveCSR", 0},
    {"submitCSR", 1},     {"issueCertificate", 2}, {"getAPIVersion", 0},
};

std::optional<std::size_t> command_arguments(std::string_view word)
{
    // Exact match only: a word not in the table, a prefix or a different case, gives nothing.
    for (const auto& c : command_words)
        if (c.word == word)
            return c.arguments;
    return std::nullopt;
}

std::optional<unsigned long> parse_token_index(std::string_view text)
{
    auto n = parse_decimal(text, false, std::numeric_limits<std::uint32_t>::max());
    // Text that parse_decimal rejects becomes index 0. A result with no magnitude, the
    // out-of-range case, gives nothing, which dispatch answers with a device failure.
    if (!n)
        return 0;
    if (!n->magnitude)
        return std::nullopt;
    return static_cast<unsigned long>(*n->magnitude);
}

PKCS11Worker::PKCS11Worker() : candidates{platform::fixed_module_path()} {}

void PKCS11Worker::send_op_failed(std::string_view icon, std::string_view title, std::string_view text)
{
    send("opFailed");
    send(icon);
    send(title);
    send(text);
}

void PKCS11Worker::send_device_failure()
{
    send_op_failed("2", "Αποτυχία επικοινωνίας με την συσκευή", "Παρακαλώ ελέγξτε ότι δεν έχει αποσυνδεθεί");
}

void PKCS11Worker::send_failure_of(std::string_view word)
{
    // Some words get no answer here: "findQSCD" once tokens have been listed, "getAPIVersion" when
    // no API key is set, and "restart" always.
    if (word == "findPKCS11Lib")
        send("pkcs11libsNotFound");
    else if (word == "findQSCD" && tokens.empty())
        send_no_token_found();  // the tokens already announced stand
    else if (word == "openSession")
        send_device_failure();
    else if (word == "QSCDLogin")
        send_login_failure(false);
    else if (word == "findPrivateKey")
        send_key_not_found();
    else if (word == "importCertificate")
        send_import_failure();
    else if (word == "keygen")
        send_keygen_failure(false);
    else if (word == "genCSR")
        send_csr_failure();
    else if (word == "saveCSR")
        send_save_failure();
    else if (word == "submitCSR")
        send_submit_failure();
    else if (word == "issueCertificate")
        send_issue_failure();
    else if (word == "getAPIVersion" && !api_key.empty())
        send_version_failure();
    // "restart" answers nothing.
}

void PKCS11Worker::execute_command()
{
    for (;;) {
        try {
            // run_command catches everything its operation throws, so this handler only sees
            // throws from take_command.
            if (auto command = take_command())
                run_command(command->word, command->args);
        } catch (...) {
            // A word that could not be taken whole: the next string is the next word.
        }
    }
}

std::optional<Command> PKCS11Worker::take_command()
{
    Command c{master.receive(), {}};
    auto count = command_arguments(c.word);
    if (!count) {
        logger::values("Unknown command", c.word);
        return std::nullopt;
    }
    // Exactly the table's count is received, so every args.at index in dispatch names a string
    // that is there.
    c.args.reserve(*count);
    for (std::size_t i = 0; i < *count; ++i)
        c.args.push_back(master.receive());
    return c;
}

void PKCS11Worker::run_command(std::string_view word, const std::vector<std::string>& args)
{
    // Whatever was thrown (out of memory, a module's own exception), the
    // command has not answered: its own failure does, and the loop goes on.
    auto answer = [&](const char* what) {
        // A throw from the logger or from the answer's own send stays inside the lambda, so
        // run_command never throws.
        try {
            // A request that failed leaves none, whatever point it had reached.
            if (word == "genCSR")
                pkcs10.clear();
            logger::formatted("Command %s failed with an exception", word);
            logger::values(what);
            send_failure_of(word);
        } catch (...) {
            // Not even the answer could be made; the next command may fare better.
        }
    };
    try {
        dispatch(word, args);
    } catch (const std::exception& e) {
        answer(e.what());
    } catch (...) {
        answer("an exception of unknown type");
    }
}

void PKCS11Worker::dispatch(std::string_view word, const std::vector<std::string>& args)
{
    if (word == "findPKCS11Lib") {
        find_pkcs11_lib();
    } else if (word == "findQSCD") {
        find_qscd();
    } else if (word == "openSession") {
        // Text that is not a number gives 0, so it opens the first listed token when there is one.
        auto index = parse_token_index(args.at(0));
        if (!index || *index >= tokens.size()) {
            // The lists fell out of step (a restart during a search): touch nothing.
            logger::values("Token index names no token", args.at(0));
            send_device_failure();
            return;
        }
        lib = tokens[*index].lib;
        slot = tokens[*index].slot;
        get_token_session();
    } else if (word == "QSCDLogin") {
        login(args.at(0));
    } else if (word == "findPrivateKey") {
        find_key_of_cert();
    } else if (word == "importCertificate") {
        import_certs();
    } else if (word == "restart") {
        cleanup();
    } else if (word == "keygen") {
        gen_keys(args.at(0), args.at(1), args.at(2));
    } else if (word == "genCSR") {
        gen_pkcs10();
    } else if (word == "saveCSR") {
        save_csr();
    } else if (word == "submitCSR") {
        submit_csr(args.at(0));
    } else if (word == "issueCertificate") {
        get_cert(args.at(0), args.at(1));
    } else if (word == "getAPIVersion") {
        get_api_version();
    }
}
