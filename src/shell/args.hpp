#pragma once

// Decoding of a command's argument object: each declared parameter is looked up under its camelCase
// member name and checked against its kind, in declared order; the first failure is the rejection text
// and the command's body does not run.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/result.hpp"
#include "src/shell/app.hpp"

namespace tolva::shell {

enum class ArgKind {
  String,     // a JSON string
  Bool,       // true or false
  U64,        // an integer 0 .. 2^64-1 (no fraction, no exponent form that is not integral)
  U16,        // an integer 0 .. 65535
  Value,      // any JSON value, null included
};

struct ArgSpec {
  std::string name;  // the parameter's own (snake_case) name; it travels as camel_case(name)
  ArgKind kind;
  bool optional = false;  // absent or null: the parameter is absent
};

// The decoded arguments: an object holding exactly the declared parameters that are present, under
// their camelCase names, with values of the declared kind. Rejection texts:
//   "Command NAME is missing the argument MEMBER"
//   "Argument MEMBER of command NAME is invalid: expected KIND"
//   "Arguments of command NAME must be a JSON object"
Result<Json> decode_arguments(std::string_view command, const std::vector<ArgSpec>& specs, const Json& args);

}  // namespace tolva::shell
