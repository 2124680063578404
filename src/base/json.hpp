#pragma once

// The one JSON core (ARCHITECTURE.md "src/base/json"): one reader with options, and four writers: canonical
// text (module records and receipts, store envelopes, migration records), compact text (the stored records
// and the answers and bodies sent), pretty text with a two-space indent (the House client's device record
// and drafts, draft exports) and the RFC 8785 form that routing receipt digests cover.
//
// Values are nlohmann::json. Objects keep their keys in ascending byte order (std::map over std::string,
// which compares as unsigned char), so "sorted keys" is simply the held order. A number is held in one of
// three kinds, fixed when it is read:
//   number_unsigned  0 .. 2^64-1
//   number_integer   negative integers -2^63 .. -1 (values built in code with `json(5)` are also held
//                    here; every function below treats a non-negative number_integer like an unsigned)
//   number_float     finite doubles, including -0.0
// Nothing here throws; nlohmann is only used for its value type, never for parsing or dumping.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "src/base/result.hpp"

// The two value types, their constant iterators and their writer are instantiated once, in json.cpp,
// for an unoptimised build: every other file uses those copies instead of compiling its own. An
// optimising compiler instantiates them in each file anyway, to inline them.
#ifndef __OPTIMIZE__
extern template class nlohmann::basic_json<>;
extern template class nlohmann::basic_json<nlohmann::ordered_map>;
extern template class nlohmann::detail::iter_impl<const nlohmann::json>;
extern template class nlohmann::detail::iter_impl<const nlohmann::ordered_json>;
extern template class nlohmann::detail::serializer<nlohmann::json>;
extern template class nlohmann::detail::serializer<nlohmann::ordered_json>;
#endif

namespace tolva::base {

using Json = nlohmann::json;
// For typed records written in their declared field order: build an OrderedJson member by member in
// that order and hand it to compact_json / pretty_json. Generic values nested inside keep sorted keys.
// Never parse into OrderedJson (the reader always answers sorted objects).
using OrderedJson = nlohmann::ordered_json;

// ---------------------------------------------------------------------------------------------------
// Reading

enum class DuplicateKeys {
  refuse,     // strict readers (canonical values, migration files): a repeated name, also \u-spelled, is a fault
  last_wins,  // the general reader (e.g. the core setup records and the family store): the last occurrence is kept
};

struct ReadOptions {
  DuplicateKeys duplicates = DuplicateKeys::refuse;
  // At most this many arrays and objects may be open at once; opening one more is a fault. Every
  // reader of the system uses 127. The reader checks the limit before it descends, so hostile nesting costs no stack.
  std::size_t max_depth = 127;
};

// The reader core: RFC 8259 text in UTF-8, exactly one value, only space/tab/LF/CR around it (no BOM).
// Numbers: an integer without fraction or exponent that fits becomes unsigned (>= 0) or number_integer
// (< 0); "-0" and integers out of range become doubles; a fraction or exponent gives a double; a value
// beyond the largest finite double is refused (underflow reads as zero or a subnormal). Strings: the
// standard escapes, surrogate pairs in \u escapes (an unpaired surrogate is refused), no raw byte below
// 0x20, valid UTF-8 only. The error is a description for humans ("duplicate JSON field at line 1 column
// 14"); callers that answer one fixed code use the wrappers below.
Result<Json> parse_json(std::string_view bytes, const ReadOptions& options = {});

// A long document read part by part: each element of an array that is a member of the top-level object is
// handed to `element`, with the member's name, as soon as it is read, and kept nowhere, so that a document
// of many records never stands whole as a JSON value; `member_read` is told the name of each member of the
// top-level object once its whole value has been read. The answer holds those arrays empty; a top-level
// value that is no object is read whole, as by parse_json. Everything else, failures included, as
// parse_json: a document refused after some of its elements were handed over is refused all the same, and
// the caller drops what it took from them.
struct ElementHandoff {
  std::function<void(std::string_view member, Json&& element)> element;
  std::function<void(std::string_view member)> member_read;
};
Result<Json> parse_json(std::string_view bytes, const ReadOptions& options, const ElementHandoff& handoff);

// `parse_strict_value`: parse_json with duplicates refused, depth 127; every failure is
// "JSON_INVALID".
Result<Json> parse_strict_value(std::string_view bytes);

// `parse_strict_json`: the same rules; every failure is "MAIL_TRANSFER_STRICT_JSON".
Result<Json> parse_strict_json(std::string_view bytes);

// The general reader: duplicates keep the last value, depth
// 127, otherwise the same grammar. The error is parse_json's description.
Result<Json> parse_general_json(std::string_view bytes);

// ---------------------------------------------------------------------------------------------------
// Writing. All writers escape strings the same way: \" \\ \b \t \n \f \r, every other byte below 0x20 as
// \u00xx (lower-case hex); everything else, "/" and U+007F and non-ASCII included, as its bytes.
// Integers in plain decimal. No writer appends a newline.

// canonical text: compact, sorted keys, doubles in the canonical form (1.0, 100.0, 0.00001,
// 1e+16, 1e-6, 2.5e-7, -0.0). Fails with "JSON_INVALID" for a non-finite double, a string that is not
// valid UTF-8, or a binary/discarded value.
Result<std::string> canonical_json(const Json& value);
// Appends the canonical text to `out`. On failure ("JSON_INVALID") `out` holds unspecified bytes.
Status write_canonical(const Json& value, std::string& out);

// compact text (the bytes of `json_digest` and `write_owner_record`): no white space, keys in
// held order (sorted for Json, declared for OrderedJson), doubles in the shortest form that reads back and
// keeps a fraction or exponent (1.0, 100.0, 0.1, 1e16, 1e-7, -0.0). Never fails: a non-finite double is
// written null and string bytes are written as held (values from the reader are always valid).
std::string compact_json(const Json& value);
std::string compact_json(const OrderedJson& value);
void write_compact(const Json& value, std::string& out);

// Compact text written part by part: byte for byte what compact_json writes for the value that the parts
// describe, without building that value. For a long record whose parts the caller already holds (the turn
// store): nothing of the whole record is copied, and the text is the only thing that grows with it. The
// caller names an object's members in ascending byte order, the order in which compact_json writes a Json's
// members (nothing checks it), and gives a value after each name. Appends to `out`, which the caller may
// take or empty between parts.
class CompactWriter {
 public:
  explicit CompactWriter(std::string& out) : out_(out) {}

  CompactWriter& begin_object();
  CompactWriter& end_object();
  CompactWriter& begin_array();
  CompactWriter& end_array();
  // The name of the next member of the open object; its value comes next.
  CompactWriter& name(std::string_view key);
  CompactWriter& text(std::string_view value);
  // A held value, written as compact_json writes it.
  CompactWriter& value(const Json& value);

 private:
  // A comma is owed before the next element or member: one was completed since its container opened.
  void separate();

  std::string& out_;
  bool owed_comma_ = false;
};

// Pretty text with a two-space indent: one member or element per line, ": " after a key, "[]" and "{}"
// for empty containers, no newline at the end. Numbers and strings as in
// compact_json.
std::string pretty_json(const Json& value);
std::string pretty_json(const OrderedJson& value);

// canonical form (RFC 8785 restricted to integers): compact, object members sorted by their
// keys as UTF-16 code units, integers only with |n| < 2^53. `omit_top_level_key`, when not empty, leaves
// that member of a top-level object out (receipt_sha256); nested members of that name stay.
// Failures: "RC_JCS_UNSUPPORTED_NUMBER" (any double, -0 included, or a too large integer),
// "RC_JCS_DEPTH" (a value at depth 65 or more; the top value is at depth 0), "RC_JCS_STRING" (a string
// or key that is not valid UTF-8).
Result<std::string> write_jcs(const Json& value, std::string_view omit_top_level_key = {});

// ---------------------------------------------------------------------------------------------------
// Comparison and number kinds

// Deep equality that keeps integers and doubles apart (1 and 1.0 differ; nlohmann's == does not).
// Integers compare by value whichever integer kind holds them; doubles compare with == (0.0 == -0.0).
bool json_equal(const Json& a, const Json& b);

// A member of an object, or null when it is missing or the value is no object.
const Json& member_or_null(const Json& object, std::string_view key);

// True for number_unsigned, and for number_integer (any sign). False for doubles.
bool is_json_integer(const Json& value);
// The value as an unsigned 64-bit integer when it is an integer kind and not negative.
std::optional<std::uint64_t> json_as_u64(const Json& value);
// The value as a signed 64-bit integer when it is an integer kind that fits.
std::optional<std::int64_t> json_as_i64(const Json& value);

}  // namespace tolva::base
