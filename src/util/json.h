#pragma once
// A strict JSON reader for what phones, the page and files hand us. Unlike a
// general parser it keeps every member of an object in order (a repeated key
// stays visible to the typed readers, which decide whether it is an error),
// tells integers from numbers written with a fraction or an exponent, refuses a
// byte-order mark and anything after the value, and limits nesting to 64.
// Typed readers report the error texts our callers show: "invalid type: {},
// expected {}" and its kin.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.h"

namespace tamsorin::json {

inline constexpr size_t kMaxDepth = 64;

struct Member;

struct Value {
  enum class Kind { Null, Bool, Unsigned, Negative, Float, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  uint64_t uns = 0;         // Unsigned
  int64_t neg = 0;          // Negative (always < 0)
  double number = 0;        // Float
  std::string text;         // String
  std::vector<Value> items;                            // Array
  std::vector<Member> members;  // Object, in order, repeats kept

  bool is_null() const { return kind == Kind::Null; }
  bool is_object() const { return kind == Kind::Object; }
  bool is_array() const { return kind == Kind::Array; }
  bool is_string() const { return kind == Kind::String; }
  bool is_bool() const { return kind == Kind::Bool; }
  bool is_integer() const { return kind == Kind::Unsigned || kind == Kind::Negative; }

  // First member with this key, or null.
  const Value* find(std::string_view key) const;
};

// One member of an object. A named pair, because a std::pair of a type that is
// still incomplete is refused by some standard libraries and compilers.
struct Member {
  Member(std::string k, Value v) : first(std::move(k)), second(std::move(v)) {}
  std::string first;
  Value second;
};

// Parses one JSON text: white space around the value only, no byte-order mark.
Result<Value> parse(std::string_view text);

// "null", "boolean `true`", "integer `5`", "floating point `90.5`",
// "string \"x\"" (the text in its quoted debug form), "sequence", "map":
// what was found, for error texts.
std::string describe(const Value& v);

// "invalid type: {found}, expected {expected}"
Error invalid_type(const Value& found, std::string_view expected);
// "invalid value: integer `{n}`, expected {expected}"
Error invalid_integer(const Value& found, std::string_view expected);
// "invalid length {n}, expected {expected}"
Error invalid_length(size_t n, std::string_view expected);
// "missing field `{name}`"
Error missing_field(std::string_view name);
// "duplicate field `{name}`"
Error duplicate_field(std::string_view name);

// Typed reads of one value with the texts above.
Result<bool> read_bool(const Value& v);
Result<std::string> read_string(const Value& v);
Result<uint64_t> read_unsigned(const Value& v, uint64_t max, std::string_view expected);

// Conversions to and from the general JSON value type of the program.
nlohmann::json to_nlohmann(const Value& v);
Value from_nlohmann(const nlohmann::json& j);

// Rust-style display of a double: shortest round-trip digits, never an
// exponent, ".0" added when the text would look like an integer.
std::string float_text(double d);

}  // namespace tamsorin::json
