// Checks on what goes into a request's head.
#pragma once

#include <string_view>

#include "util/result.hpp"

namespace http {

// A header name is a token: letters, digits and !#$%&'*+-.^_`|~.
bool is_valid_header_name(std::string_view name);

// A header value holds no control character but horizontal tab (so no CR,
// LF or NUL) and no DEL.
bool is_valid_header_value(std::string_view value);

// A method is a token.
bool is_valid_method(std::string_view method);

// ASCII comparison without case.
bool iequals(std::string_view a, std::string_view b);

} // namespace http
