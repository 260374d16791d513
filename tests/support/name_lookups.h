#pragma once
// The resolver's getaddrinfo as every unit test program sees it: each host name
// asked for is recorded, only loopback names are passed on, so that no test can
// send a query to a name server, and a program in which any other name was
// asked for fails at its end (names under "invalid." excepted: they are the
// tests' own probes).

#include <string>
#include <vector>

namespace testing_support {

// The names asked for since the start or the last clear, in order.
std::vector<std::string> looked_up_names();
void clear_looked_up_names();

// "localhost", and 127.0.0.0/8 and ::1 in their plain numeric forms.
bool is_loopback_name(const std::string& name);

}  // namespace testing_support
