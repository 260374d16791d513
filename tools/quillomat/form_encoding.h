#pragma once
// application/x-www-form-urlencoded, as the legacy registration endpoint reads it.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Letters, digits and - _ . ~ stay; a blank is +; every other byte is %XX.
std::string form_escape(std::string_view text);

// name=value pairs in the order given, joined by "&".
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields);
