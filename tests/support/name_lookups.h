#pragma once
// The resolver's getaddrinfo as the test process sees it: every host name asked
// for is recorded, and only loopback names are passed on, so that no test can
// send a query to a name server. In effect in every test program that calls
// one of these functions (that pulls the replacement in).

#include <string>
#include <vector>

namespace testing_support {

// The names asked for since the start or the last clear, in order.
std::vector<std::string> looked_up_names();
void clear_looked_up_names();

// "localhost", 127.0.0.0/8 and ::1.
bool is_loopback_name(const std::string& name);

}  // namespace testing_support
