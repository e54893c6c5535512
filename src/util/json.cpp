/*
 * Reads JSON text strictly into a Value tree, checks and converts single values, and translates
 * trees to and from nlohmann::json. parse() makes one pass with a recursive-descent Parser:
 * value() picks a reader by the first character, array() and object() call back into it, and the
 * first failure goes straight up to run(). All readers share the cursor pos_, which on failure
 * also gives the place named in the error. The read functions work on the finished tree and word
 * their errors through describe().
 */
#include "util/json.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "util/debug_quote.h"

namespace tamsorin::json {
namespace {

// Holds only a view of the text, which must stay alive until run() returns. The cursor is not
// reset, so one Parser reads one text once.
class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  Result<Value> run() {
    if (s_.size() >= 3 && static_cast<unsigned char>(s_[0]) == 0xEF &&
        static_cast<unsigned char>(s_[1]) == 0xBB && static_cast<unsigned char>(s_[2]) == 0xBF)
      return fail("expected value");
    skip_ws();
    Value v;
    if (auto st = value(v, 0); !st) return st.take_error();
    skip_ws();
    if (pos_ != s_.size()) return fail("trailing characters");
    return v;
  }

 private:
  Error fail(const std::string& what) const {
    size_t line = 1, col = 0;
    for (size_t i = 0; i < pos_ && i < s_.size(); ++i) {
      if (s_[i] == '\n') {
        ++line;
        col = 0;
      } else {
        ++col;
      }
    }
    if (pos_ < s_.size()) ++col;
    return Error(what + " at line " + std::to_string(line) + " column " + std::to_string(col));
  }
  bool eof() const { return pos_ >= s_.size(); }
  // Has no bounds check, so callers test eof() first.
  char peek() const { return s_[pos_]; }
  void skip_ws() {
    while (!eof() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++pos_;
  }

  // `depth` is the number of arrays and objects already open around this value. `out` has to be a
  // fresh Value, because strings, arrays and objects append to what it holds.
  Status value(Value& out, size_t depth) {
    if (eof()) return fail("EOF while parsing a value");
    char c = peek();
    switch (c) {
      case 'n':
        return literal("null", [&] { out.kind = Value::Kind::Null; });
      case 't':
        return literal("true", [&] {
          out.kind = Value::Kind::Bool;
          out.boolean = true;
        });
      case 'f':
        return literal("false", [&] {
          out.kind = Value::Kind::Bool;
          out.boolean = false;
        });
      case '"':
        out.kind = Value::Kind::String;
        return string(out.text);
      case '[':
        // Tested before going down, which bounds the recursion: a nesting of exactly kMaxDepth
        // levels is accepted, one more is an error.
        if (depth + 1 > kMaxDepth) return fail("recursion limit exceeded");
        return array(out, depth + 1);
      case '{':
        if (depth + 1 > kMaxDepth) return fail("recursion limit exceeded");
        return object(out, depth + 1);
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return number(out);
        return fail("expected value");
    }
  }

  // `set` runs only after the whole word has matched. What comes after the word is the caller's
  // concern: a top-level `nullx` passes here and fails in run() as trailing characters.
  template <class F>
  Status literal(std::string_view word, F set) {
    for (char w : word) {
      if (eof()) return fail("EOF while parsing a value");
      if (peek() != w) return fail("expected ident");
      ++pos_;
    }
    set();
    return {};
  }

  // Walks the JSON grammar first and converts afterwards, because from_chars by itself would take
  // forms that JSON forbids, such as `01` or `1.`. The spelling decides the kind: 5 is Unsigned,
  // -5 is Negative, and 5.0 and 5e0 are Float.
  Status number(Value& out) {
    size_t start = pos_;
    bool negative = false;
    if (peek() == '-') {
      negative = true;
      ++pos_;
    }
    if (eof()) return fail("EOF while parsing a value");
    if (peek() == '0') {
      ++pos_;
      if (!eof() && peek() >= '0' && peek() <= '9') return fail("invalid number");
    } else if (peek() >= '1' && peek() <= '9') {
      while (!eof() && peek() >= '0' && peek() <= '9') ++pos_;
    } else {
      return fail("invalid number");
    }
    bool is_float = false;
    if (!eof() && peek() == '.') {
      is_float = true;
      ++pos_;
      if (eof() || !(peek() >= '0' && peek() <= '9')) return fail("invalid number");
      while (!eof() && peek() >= '0' && peek() <= '9') ++pos_;
    }
    if (!eof() && (peek() == 'e' || peek() == 'E')) {
      is_float = true;
      ++pos_;
      if (!eof() && (peek() == '+' || peek() == '-')) ++pos_;
      if (eof() || !(peek() >= '0' && peek() <= '9')) return fail("invalid number");
      while (!eof() && peek() >= '0' && peek() <= '9') ++pos_;
    }
    std::string_view text = s_.substr(start, pos_ - start);
    if (!is_float) {
      if (!negative) {
        uint64_t u = 0;
        // 18446744073709551615 still fits and stays Unsigned; 18446744073709551616 gives an
        // out-of-range error here and goes on to the conversion to double.
        auto r = std::from_chars(text.data(), text.data() + text.size(), u);
        if (r.ec == std::errc()) {
          out.kind = Value::Kind::Unsigned;
          out.uns = u;
          return {};
        }
      } else {
        int64_t i = 0;
        // The text keeps its minus sign, so the lowest value, -9223372036854775808, fits as well.
        auto r = std::from_chars(text.data(), text.data() + text.size(), i);
        if (r.ec == std::errc()) {
          if (i == 0) {  // "-0" reads as the unsigned zero
            out.kind = Value::Kind::Unsigned;
            out.uns = 0;
          } else {
            out.kind = Value::Kind::Negative;
            out.neg = i;
          }
          return {};
        }
      }
      // Too large for 64 bits: read as a floating-point number.
    }
    double d = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), d);
    // A number beyond the range of a double, such as 1e400, is an error and does not become
    // infinity.
    if (r.ec != std::errc() || !std::isfinite(d)) return fail("number out of range");
    out.kind = Value::Kind::Float;
    out.number = d;
    return {};
  }

  static void put_utf8(std::string& s, uint32_t cp) {
    if (cp < 0x80) {
      s += static_cast<char>(cp);
    } else if (cp < 0x800) {
      s += static_cast<char>(0xC0 | (cp >> 6));
      s += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      s += static_cast<char>(0xE0 | (cp >> 12));
      s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      s += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      s += static_cast<char>(0xF0 | (cp >> 18));
      s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      s += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // Takes exactly four digits in either case, so `00e9` gives 0xE9. `out` means something only on
  // success; on failure pos_ stays at the character that did not fit.
  Status hex4(uint32_t& out) {
    out = 0;
    for (int i = 0; i < 4; ++i) {
      if (eof()) return fail("EOF while parsing a string");
      char c = peek();
      uint32_t d;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      else return fail("invalid escape");
      out = out * 16 + d;
      ++pos_;
    }
    return {};
  }

  // Checks one UTF-8 sequence starting at pos_ and copies it.
  Status utf8(std::string& out) {
    auto b = static_cast<unsigned char>(peek());
    size_t n;
    uint32_t cp;
    if (b < 0x80) {
      n = 1;
      cp = b;
    } else if ((b & 0xE0) == 0xC0) {
      n = 2;
      cp = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
      n = 3;
      cp = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
      n = 4;
      cp = b & 0x07;
    } else {
      return fail("invalid unicode code point");
    }
    if (pos_ + n > s_.size()) return fail("invalid unicode code point");
    // pos_ does not move until the whole sequence has passed, so an error points at its first
    // byte.
    for (size_t i = 1; i < n; ++i) {
      auto c = static_cast<unsigned char>(s_[pos_ + i]);
      if ((c & 0xC0) != 0x80) return fail("invalid unicode code point");
      cp = (cp << 6) | (c & 0x3F);
    }
    // Indexed by sequence length: the smallest code point that needs that many bytes. C0 AF
    // decodes to 0x2F, which is below 0x80, so this overlong form is refused. Surrogates and
    // values above 0x10FFFF are refused too.
    static const uint32_t min_for[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < min_for[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      return fail("invalid unicode code point");
    out.append(s_.substr(pos_, n));
    pos_ += n;
    return {};
  }

  // Reads values and object keys alike. pos_ is at the opening quote on entry and just past the
  // closing one on success; the decoded text is appended to `out`.
  Status string(std::string& out) {
    ++pos_;  // opening quote
    for (;;) {
      if (eof()) return fail("EOF while parsing a string");
      char c = peek();
      if (c == '"') {
        ++pos_;
        return {};
      }
      if (static_cast<unsigned char>(c) < 0x20) return fail("control character (\\u0000-\\u001F) found while parsing a string");
      if (c != '\\') {
        if (auto st = utf8(out); !st) return st;
        continue;
      }
      ++pos_;
      if (eof()) return fail("EOF while parsing a string");
      char e = peek();
      // The escape letter is consumed before the switch, so that hex4() starts at the first digit
      // after the `u`.
      ++pos_;
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          uint32_t cp;
          if (auto st = hex4(cp); !st) return st;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (pos_ + 1 < s_.size() && s_[pos_] == '\\' && s_[pos_ + 1] == 'u') {
              pos_ += 2;
              uint32_t lo;
              if (auto st = hex4(lo); !st) return st;
              if (lo < 0xDC00 || lo > 0xDFFF) return fail("lone leading surrogate in hex escape");
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            } else {
              return fail("lone leading surrogate in hex escape");
            }
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            // A trailing half without a leading one gets the same error; put_utf8() would turn it
            // into bytes that are not valid UTF-8.
            return fail("lone leading surrogate in hex escape");
          }
          put_utf8(out, cp);
          break;
        }
        default:
          return fail("invalid escape");
      }
    }
  }

  // `depth` already counts this array, so it goes to the elements unchanged.
  Status array(Value& out, size_t depth) {
    out.kind = Value::Kind::Array;
    ++pos_;
    skip_ws();
    if (eof()) return fail("EOF while parsing a list");
    if (peek() == ']') {
      ++pos_;
      return {};
    }
    for (;;) {
      Value item;
      if (auto st = value(item, depth); !st) return st;
      out.items.push_back(std::move(item));
      skip_ws();
      if (eof()) return fail("EOF while parsing a list");
      if (peek() == ',') {
        ++pos_;
        skip_ws();
        // Without this test value() would meet the bracket and report only "expected value". When
        // the text ends after the comma, value() reports the EOF.
        if (!eof() && peek() == ']') return fail("trailing comma");
        continue;
      }
      if (peek() == ']') {
        ++pos_;
        return {};
      }
      return fail("expected `,` or `]`");
    }
  }

  // Members keep the order of the text, and a repeated key is stored again instead of replacing
  // the earlier one.
  Status object(Value& out, size_t depth) {
    out.kind = Value::Kind::Object;
    ++pos_;
    skip_ws();
    if (eof()) return fail("EOF while parsing an object");
    if (peek() == '}') {
      ++pos_;
      return {};
    }
    for (;;) {
      // Needed when the text ends after a comma, as in `{"a":1,`: the loop comes back here and
      // peek() would read past the end.
      if (eof()) return fail("EOF while parsing an object");
      if (peek() != '"') return fail("key must be a string");
      std::string key;
      if (auto st = string(key); !st) return st;
      skip_ws();
      if (eof()) return fail("EOF while parsing an object");
      if (peek() != ':') return fail("expected `:`");
      ++pos_;
      skip_ws();
      Value v;
      if (auto st = value(v, depth); !st) return st;
      out.members.emplace_back(std::move(key), std::move(v));
      skip_ws();
      if (eof()) return fail("EOF while parsing an object");
      if (peek() == ',') {
        ++pos_;
        skip_ws();
        if (!eof() && peek() == '}') return fail("trailing comma");
        continue;
      }
      if (peek() == '}') {
        ++pos_;
        return {};
      }
      return fail("expected `,` or `}`");
    }
  }

  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace

// Searches in order and returns the first match, or null. The pointer leads into `members`, so it
// holds only while this Value lives and its members stay unchanged.
const Value* Value::find(std::string_view key) const {
  for (const auto& [k, v] : members)
    if (k == key) return &v;
  return nullptr;
}

Result<Value> parse(std::string_view text) { return Parser(text).run(); }

// Gives the shortest digits that read back as the same double, without an exponent and with a
// point: 1e3 becomes 1000.0 and 0.1 stays 0.1.
std::string float_text(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  // Fixed notation gets long: the largest double has 309 digits before the point, and the smallest
  // needs 324 places after it.
  char buf[512];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  std::string s(buf, r.ptr);
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

// Scalars are shown with their value and strings are quoted with escapes, but arrays and objects
// are named by kind only, which keeps an error short whatever they contain.
std::string describe(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Bool: return std::string("boolean `") + (v.boolean ? "true" : "false") + "`";
    case Value::Kind::Unsigned: return "integer `" + std::to_string(v.uns) + "`";
    case Value::Kind::Negative: return "integer `" + std::to_string(v.neg) + "`";
    case Value::Kind::Float: return "floating point `" + float_text(v.number) + "`";
    case Value::Kind::String: return "string " + debug_quote(v.text);
    case Value::Kind::Array: return "sequence";
    case Value::Kind::Object: return "map";
  }
  return "value";
}

// For a wrong kind: read_bool() on 5 gives "invalid type: integer `5`, expected a boolean".
Error invalid_type(const Value& found, std::string_view expected) {
  return Error("invalid type: " + describe(found) + ", expected " + std::string(expected));
}
// For an integer outside the wanted range, where the kind itself would do.
Error invalid_integer(const Value& found, std::string_view expected) {
  return Error("invalid value: " + describe(found) + ", expected " + std::string(expected));
}
Error invalid_length(size_t n, std::string_view expected) {
  return Error("invalid length " + std::to_string(n) + ", expected " + std::string(expected));
}
Error missing_field(std::string_view name) { return Error("missing field `" + std::string(name) + "`"); }
Error duplicate_field(std::string_view name) { return Error("duplicate field `" + std::string(name) + "`"); }

Result<bool> read_bool(const Value& v) {
  if (v.kind != Value::Kind::Bool) return invalid_type(v, "a boolean");
  return v.boolean;
}

Result<std::string> read_string(const Value& v) {
  if (v.kind != Value::Kind::String) return invalid_type(v, "a string");
  return v.text;
}

// With a max of 255, both 300 and -1 are an "invalid value", but 3.0 is an "invalid type", since
// the parser made it a Float. An integer too large for 64 bits is a Float as well and ends the
// same way.
Result<uint64_t> read_unsigned(const Value& v, uint64_t max, std::string_view expected) {
  if (v.kind == Value::Kind::Negative) return invalid_integer(v, expected);
  if (v.kind != Value::Kind::Unsigned) return invalid_type(v, expected);
  if (v.uns > max) return invalid_integer(v, expected);
  return v.uns;
}

nlohmann::json to_nlohmann(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Null: return nullptr;
    case Value::Kind::Bool: return v.boolean;
    case Value::Kind::Unsigned: return v.uns;
    case Value::Kind::Negative: return v.neg;
    case Value::Kind::Float: return v.number;
    case Value::Kind::String: return v.text;
    case Value::Kind::Array: {
      // Made explicitly, because a default-constructed nlohmann::json is null and an empty array
      // would come out as null.
      auto a = nlohmann::json::array();
      for (const auto& i : v.items) a.push_back(to_nlohmann(i));
      return a;
    }
    case Value::Kind::Object: {
      // nlohmann::json keeps its object keys sorted, so the order of `members` is lost here.
      auto o = nlohmann::json::object();
      // The first occurrence of a repeated key wins, as in find().
      for (const auto& [k, m] : v.members)
        if (!o.contains(k)) o[k] = to_nlohmann(m);
      return o;
    }
  }
  return nullptr;
}

Value from_nlohmann(const nlohmann::json& j) {
  Value v;
  switch (j.type()) {
    case nlohmann::json::value_t::null:
    // nlohmann gives a discarded value when a parse without exceptions fails; it is read as null.
    case nlohmann::json::value_t::discarded:
      v.kind = Value::Kind::Null;
      break;
    case nlohmann::json::value_t::boolean:
      v.kind = Value::Kind::Bool;
      v.boolean = j.get<bool>();
      break;
    case nlohmann::json::value_t::number_unsigned:
      v.kind = Value::Kind::Unsigned;
      v.uns = j.get<uint64_t>();
      break;
    case nlohmann::json::value_t::number_integer: {
      int64_t i = j.get<int64_t>();
      // A signed nlohmann number may still be zero or more, as json(5) is. It becomes Unsigned
      // here, as in number(), so that read_unsigned() accepts it and Negative keeps meaning below
      // zero.
      if (i >= 0) {
        v.kind = Value::Kind::Unsigned;
        v.uns = static_cast<uint64_t>(i);
      } else {
        v.kind = Value::Kind::Negative;
        v.neg = i;
      }
      break;
    }
    case nlohmann::json::value_t::number_float:
      v.kind = Value::Kind::Float;
      v.number = j.get<double>();
      break;
    case nlohmann::json::value_t::string:
      v.kind = Value::Kind::String;
      v.text = j.get<std::string>();
      break;
    case nlohmann::json::value_t::array:
      v.kind = Value::Kind::Array;
      for (const auto& i : j) v.items.push_back(from_nlohmann(i));
      break;
    case nlohmann::json::value_t::object:
      v.kind = Value::Kind::Object;
      for (const auto& [k, m] : j.items()) v.members.emplace_back(k, from_nlohmann(m));
      break;
    case nlohmann::json::value_t::binary:
      v.kind = Value::Kind::Array;
      // Value has no binary kind, so each byte becomes an Unsigned element: the bytes 01 FF turn
      // into [1, 255].
      for (auto b : j.get_binary()) {
        Value e;
        e.kind = Value::Kind::Unsigned;
        e.uns = b;
        v.items.push_back(e);
      }
      break;
  }
  return v;
}

}  // namespace tamsorin::json
