#include "name_lookups.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netdb.h>

#include <mutex>
#include <string_view>

#include <gtest/gtest.h>

namespace testing_support {

namespace {

std::mutex lookups_lock;

struct Lookups {
    std::vector<std::string> names;    // cleared by the tests that look
    std::vector<std::string> outside;  // never cleared
};

Lookups& lookups()
{
    static Lookups l;
    return l;
}

class NoLookupOutsideLoopback : public ::testing::Environment {
    void TearDown() override
    {
        std::lock_guard g(lookups_lock);
        for (const auto& name : lookups().outside)
            ADD_FAILURE() << "a test asked the resolver for " << name << ", which is not the loopback host";
    }
};

[[maybe_unused]] const auto* no_lookup_outside_loopback =
    ::testing::AddGlobalTestEnvironment(new NoLookupOutsideLoopback);

}  // namespace

std::vector<std::string> looked_up_names()
{
    std::lock_guard g(lookups_lock);
    return lookups().names;
}

void clear_looked_up_names()
{
    std::lock_guard g(lookups_lock);
    lookups().names.clear();
}

bool is_loopback_name(const std::string& name)
{
    // Numeric forms only as inet_pton reads them: the resolver sends "127.0.0.1." to a name server.
    in_addr v4{};
    in6_addr v6{};
    if (inet_pton(AF_INET, name.c_str(), &v4) == 1)
        return (ntohl(v4.s_addr) >> 24) == 127;
    if (inet_pton(AF_INET6, name.c_str(), &v6) == 1)
        return IN6_IS_ADDR_LOOPBACK(&v6);
    return name == "localhost";
}

}  // namespace testing_support

// Found before libc's by every library of the process, libcurl's resolver thread included.
extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** res) noexcept
{
    using Real = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
    static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "getaddrinfo"));
    bool outside = node && !testing_support::is_loopback_name(node);
    if (node) {
        std::lock_guard g(testing_support::lookups_lock);
        testing_support::lookups().names.emplace_back(node);
        // A name under "invalid." is a test's own probe; it is refused like any other.
        std::string_view n(node);
        bool probe = n.size() > 8 && n.substr(n.size() - 8) == ".invalid";
        if (outside && !probe)
            testing_support::lookups().outside.emplace_back(node);
    }
    if (outside || !real)
        return EAI_FAIL;
    return real(node, service, hints, res);
}
