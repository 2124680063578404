/*
 * Checks a command's argument object against its declared parameters and copies the accepted ones
 * into a new object. decode_arguments walks the specs in order, asks fits whether each value suits
 * its kind, and takes the wording of a rejection from kind_name. Nothing is converted: an accepted
 * value keeps its JSON form.
 */
#include "src/shell/args.hpp"

#include <limits>

namespace tolva::shell {

namespace {

std::string_view kind_name(ArgKind kind) {
  switch (kind) {
    case ArgKind::String: return "a string";
    case ArgKind::Bool: return "a boolean";
    case ArgKind::U64: return "an integer from 0 to 18446744073709551615";
    case ArgKind::U16: return "an integer from 0 to 65535";
    case ArgKind::Value: return "a JSON value";
  }
  return "a value";
}

bool fits(const Json& value, ArgKind kind) {
  switch (kind) {
    case ArgKind::String: return value.is_string();
    case ArgKind::Bool: return value.is_boolean();
    case ArgKind::U64:
      if (value.is_number_unsigned()) return true;
      // A non-negative integer can also be held as signed, as when C++ code builds it from an int.
      // 1.0 is held as a float, so it fails here.
      return value.is_number_integer() && value.get<std::int64_t>() >= 0;
    case ArgKind::U16:
      if (value.is_number_unsigned()) return value.get<std::uint64_t>() <= 65535;
      return value.is_number_integer() && value.get<std::int64_t>() >= 0 && value.get<std::int64_t>() <= 65535;
    case ArgKind::Value: return true;
  }
  return false;
}

}  // namespace

Result<Json> decode_arguments(std::string_view command, const std::vector<ArgSpec>& specs, const Json& args) {
  if (!args.is_object()) return fail("Arguments of command " + std::string(command) + " must be a JSON object");
  Json decoded = Json::object();
  for (const auto& spec : specs) {
    const std::string member = camel_case(spec.name);
    auto it = args.find(member);
    // Null counts as absent only for an optional parameter; a required Value parameter takes null
    // as its value.
    const bool absent = it == args.end() || (spec.optional && it->is_null());
    if (absent) {
      if (spec.optional) continue;
      return fail("Command " + std::string(command) + " is missing the argument " + member);
    }
    if (!fits(*it, spec.kind)) {
      return fail("Argument " + member + " of command " + std::string(command) + " is invalid: expected " +
                  std::string(kind_name(spec.kind)));
    }
    // Members that no spec declares are left out without an error.
    decoded[member] = *it;
  }
  return decoded;
}

}  // namespace tolva::shell
