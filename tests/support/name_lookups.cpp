#include "name_lookups.h"

#include <dlfcn.h>
#include <netdb.h>

#include <mutex>

namespace testing_support {

namespace {

std::mutex lookups_lock;
std::vector<std::string>& lookups()
{
    static std::vector<std::string> names;
    return names;
}

}  // namespace

std::vector<std::string> looked_up_names()
{
    std::lock_guard g(lookups_lock);
    return lookups();
}

void clear_looked_up_names()
{
    std::lock_guard g(lookups_lock);
    lookups().clear();
}

bool is_loopback_name(const std::string& name)
{
    return name == "localhost" || name == "::1" || name.rfind("127.", 0) == 0;
}

}  // namespace testing_support

// Found before libc's by every library of the process, libcurl's resolver thread included.
extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** res) noexcept
{
    using Real = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
    static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "getaddrinfo"));
    if (node) {
        std::lock_guard g(testing_support::lookups_lock);
        testing_support::lookups().emplace_back(node);
    }
    if ((node && !testing_support::is_loopback_name(node)) || !real)
        return EAI_FAIL;
    return real(node, service, hints, res);
}
