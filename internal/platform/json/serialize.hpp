#pragma once
// The JSON text of API replies. Objects keep the order their members were inserted in (records
// are built in field order, maps in ascending key order); strings are safe to embed in HTML.

#include <boost/json/value.hpp>
#include <string>

namespace quorvane::json {

// One JSON text without a trailing newline. Inside strings "<", ">", "&", U+2028 and U+2029 are
// written as \u escapes, control characters as \n, \r, \t or \u00XX, invalid UTF-8 bytes as
// \ufffd, and all other text as UTF-8. Numbers: integers as integers; doubles in the shortest
// form that reads back the same, without exponent for 1e-6 <= |x| < 1e21 ("50", "0.1"), else
// like "1e-7" and "1e+21". A double that is not finite has no JSON form and is written as null.
std::string Serialize(const boost::json::value& v);

// The number text Serialize writes for a double.
std::string FormatNumber(double v);

}  // namespace quorvane::json
