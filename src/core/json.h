// Strict JSON: the shape check, record decoding and the ordered writer.
//
// Every JSON document from outside the process (command lines, relay messages
// and answers, the relay catalog, helper frames) goes through here:
//
//   * ValidateJSON checks the shape in one streaming pass: exactly one value,
//     no duplicate member names (compared after unescaping), at most 16
//     levels of nesting.
//   * A record declares its JSON members once, in a static jsonFields()
//     function; that one declaration drives both decoding (exact member name
//     preferred, a case-insensitive match accepted, unknown members refused,
//     null leaves a field unchanged, wrong types and non-integral or
//     out-of-range integers refused) and encoding (members in declared order,
//     empty members left out where declared).
//   * Writer produces the fixed output form: "<", ">", "&", U+2028 and U+2029
//     escaped, invalid UTF-8 written as U+FFFD, floats in their shortest
//     round-trip form.
//
// Example record:
//
//   struct Command {
//     std::string ID, Type, Code;
//     static constexpr auto jsonFields() {
//       using namespace core::json;
//       return std::tuple{field("id", &Command::ID), field("type", &Command::Type),
//                         field("code", &Command::Code, Omit::Empty)};
//     }
//   };
#pragma once

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/value.hpp>
#include <boost/json/serialize.hpp>

#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "core/error.h"

namespace core::json {

namespace bj = boost::json;

// Largest document that strictJSON and the command decoder accept.
inline constexpr std::size_t MaxDocumentBytes = 8192;
// Deepest nesting of a value: the number of arrays and objects around it.
inline constexpr int MaxDepth = 16;

// ---------------------------------------------------------------------------
// Shape check and parsing

// No error when `text` holds exactly one well-formed JSON value meeting the
// shape rules. The message of a failure is of no interest to callers.
Status ValidateJSON(std::string_view text);

// The shape check and a document tree in one pass. The tree's storage comes
// from `sp` (a monotonic resource on the caller's stack keeps small documents
// free of heap allocation).
Result<bj::value> parseStrict(std::string_view text, bj::storage_ptr sp = {});

// A document tree without the shape check: duplicate names collapse to the
// last one, nesting is limited only by the parser's own bound. For the few
// answers that are decoded by the record rules alone.
Result<bj::value> parseLoose(std::string_view text, bj::storage_ptr sp = {});

// The value of the object member at `index` (counted from 0 in the order of
// the text) exactly as it stands in `text`, which holds an object that has
// passed the shape check. Empty when the object has no such member.
std::string_view memberSource(std::string_view text, std::size_t index);

// ---------------------------------------------------------------------------
// Record declarations

enum class Omit {
  Never,  // always written (an absent optional value as null)
  Empty,  // left out when empty: "", 0, false, absent
};

template <class R, class T>
struct Field {
  std::string_view name;
  T R::*member;
  Omit omit;
};

// A record embedded in another: its members stand at the outer level.
template <class R, class E>
struct Embedded {
  E R::*member;
};

template <class R, class T>
constexpr Field<R, T> field(std::string_view name, T R::*member, Omit omit = Omit::Never) {
  return {name, member, omit};
}

template <class R, class E>
constexpr Embedded<R, E> embed(E R::*member) {
  return {member};
}

template <class T>
concept Record = requires { T::jsonFields(); };

// A list that distinguishes "never set" (written as null) from empty.
template <class T>
using List = std::optional<std::vector<T>>;

// True when `key` equals the ASCII name `name` ignoring letter case (Unicode
// simple case folding, so the Kelvin sign matches "k" and the long s "s").
bool equalFold(std::string_view key, std::string_view name);

// ---------------------------------------------------------------------------
// Writer

class Writer {
 public:
  explicit Writer(std::size_t reserve = 1024) { out_.reserve(reserve); }

  void beginObject();
  void endObject();
  void beginArray();
  void endArray();
  // Member name; the member's value follows.
  void key(std::string_view name);
  // A member name known to need no escapes (a record's declared name).
  void plainKey(std::string_view name) {
    separate();
    out_.push_back('"');
    out_.append(name);
    out_.append("\":", 2);
    needComma_ = false;
  }

  void string(std::string_view text);
  void boolean(bool v);
  void null();
  void integer(std::int64_t v);
  void unsignedInteger(std::uint64_t v);
  // Shortest round-trip form; a NaN or infinity fails the whole encoding.
  void number(double v);
  // A value that is already JSON text, inserted as it stands.
  void raw(std::string_view json) {
    separate();
    out_.append(json);
  }

  bool failed() const { return failed_; }
  std::string& text() { return out_; }
  // The finished text, or an error when a value could not be written.
  Result<std::string> take();

 private:
  void separate();

  std::string out_;
  // A value or a closed container was just written: the next element needs a comma.
  bool needComma_ = false;
  bool failed_ = false;
};

// Appends `text` as a JSON string literal (quotes included).
void appendQuoted(std::string& out, std::string_view text);
// Appends a float in the output form.
void appendNumber(std::string& out, double v);

// ---------------------------------------------------------------------------
// Value codecs

// A member kept as JSON text: decoded from any value (written out again in
// the compact form; a decoder that needs the bytes as they arrived takes them
// with memberSource), encoded as it stands. Empty means absent.
struct RawJSON {
  std::string text;
  bool operator==(const RawJSON&) const = default;
};

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

Error typeError(std::string_view name);
Error unknownMember(std::string_view name);

template <std::integral T>
bool decodeInteger(const bj::value& v, T& out) {
  if constexpr (std::is_same_v<T, bool>) {
    return false;
  } else if (v.is_int64()) {
    std::int64_t i = v.get_int64();
    if constexpr (std::is_signed_v<T>) {
      if (i < std::numeric_limits<T>::min() || i > std::numeric_limits<T>::max()) return false;
    } else {
      if (i < 0 || static_cast<std::uint64_t>(i) > std::numeric_limits<T>::max()) return false;
    }
    out = static_cast<T>(i);
    return true;
  } else if (v.is_uint64()) {
    std::uint64_t u = v.get_uint64();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return false;
    out = static_cast<T>(u);
    return true;
  }
  return false;  // a fraction, an exponent, a number beyond 64 bits, or not a number
}

}  // namespace detail

template <class T>
Status decodeValue(const bj::value& v, T& out, std::string_view name, bool rejectUnknown);
template <Record R>
Status decodeObject(const bj::object& obj, R& out, bool rejectUnknown);

template <class T>
void encodeValue(Writer& w, const T& v);
template <Record R>
void encodeRecord(Writer& w, const R& r);

template <class T>
bool isEmpty(const T& v) {
  if constexpr (detail::IsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (std::is_same_v<T, std::string>) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, RawJSON>) {
    return v.text.empty();
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == T{};
  } else if constexpr (detail::IsVector<T>::value) {
    return v.empty();
  } else {
    return false;  // a record is never empty
  }
}

template <class T>
Status decodeValue(const bj::value& v, T& out, std::string_view name, bool rejectUnknown) {
  if constexpr (detail::IsOptional<T>::value) {
    if (!out.has_value()) out.emplace();
    return decodeValue(v, *out, name, rejectUnknown);
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) return detail::typeError(name);
    const bj::string& s = v.get_string();
    out.assign(s.data(), s.size());
  } else if constexpr (std::is_same_v<T, RawJSON>) {
    out.text = bj::serialize(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_bool()) return detail::typeError(name);
    out = v.get_bool();
  } else if constexpr (std::is_integral_v<T>) {
    if (!detail::decodeInteger(v, out)) return detail::typeError(name);
  } else if constexpr (std::is_floating_point_v<T>) {
    double d;
    if (v.is_double()) {
      d = v.get_double();
    } else if (v.is_int64()) {
      d = static_cast<double>(v.get_int64());
    } else if (v.is_uint64()) {
      d = static_cast<double>(v.get_uint64());
    } else {
      return detail::typeError(name);
    }
    if (!std::isfinite(d)) return detail::typeError(name);  // beyond the range of a double
    out = static_cast<T>(d);
  } else if constexpr (detail::IsVector<T>::value) {
    if (!v.is_array()) return detail::typeError(name);
    const bj::array& a = v.get_array();
    T items;
    items.reserve(a.size());
    for (const bj::value& e : a) {
      typename T::value_type item{};
      if (!e.is_null()) {
        if (Status st = decodeValue(e, item, name, rejectUnknown); !st) return st;
      }
      items.push_back(std::move(item));
    }
    out = std::move(items);
  } else if constexpr (Record<T>) {
    if (!v.is_object()) return detail::typeError(name);
    return decodeObject(v.get_object(), out, rejectUnknown);
  } else {
    static_assert(sizeof(T) == 0, "no JSON codec for this member type");
  }
  return {};
}

namespace detail {

// Tries the member `key` against the fields of R (exact names when `fold` is
// false, case-insensitive otherwise). Returns true when a field took it.
template <Record R>
bool assignMember(R& r, std::string_view key, const bj::value& v, bool fold, bool rejectUnknown,
                  Status& st);

template <class R, class T>
bool assignOne(R& r, const Field<R, T>& f, std::string_view key, const bj::value& v, bool fold,
               bool rejectUnknown, Status& st) {
  if (fold ? !equalFold(key, f.name) : key != f.name) return false;
  if (!v.is_null()) st = decodeValue(v, r.*(f.member), f.name, rejectUnknown);
  return true;
}

template <class R, class E>
bool assignOne(R& r, const Embedded<R, E>& f, std::string_view key, const bj::value& v, bool fold,
               bool rejectUnknown, Status& st) {
  return assignMember(r.*(f.member), key, v, fold, rejectUnknown, st);
}

template <Record R>
bool assignMember(R& r, std::string_view key, const bj::value& v, bool fold, bool rejectUnknown,
                  Status& st) {
  static constexpr auto fields = R::jsonFields();
  return std::apply(
      [&](const auto&... f) { return (assignOne(r, f, key, v, fold, rejectUnknown, st) || ...); },
      fields);
}

template <class R, class T>
void encodeOne(Writer& w, const R& r, const Field<R, T>& f) {
  const T& v = r.*(f.member);
  if (f.omit == Omit::Empty && isEmpty(v)) return;
  w.plainKey(f.name);
  encodeValue(w, v);
}

template <class R, class E>
void encodeOne(Writer& w, const R& r, const Embedded<R, E>& f) {
  static constexpr auto fields = E::jsonFields();
  const E& inner = r.*(f.member);
  std::apply([&](const auto&... g) { (encodeOne(w, inner, g), ...); }, fields);
}

}  // namespace detail

template <Record R>
Status decodeObject(const bj::object& obj, R& out, bool rejectUnknown) {
  for (const auto& kv : obj) {
    std::string_view key(kv.key().data(), kv.key().size());
    Status st;
    bool matched = detail::assignMember(out, key, kv.value(), false, rejectUnknown, st) ||
                   detail::assignMember(out, key, kv.value(), true, rejectUnknown, st);
    if (!matched) {
      if (rejectUnknown) return detail::unknownMember(key);
      continue;
    }
    if (!st) return st;
  }
  return {};
}

// Decodes a document tree into a record by the record rules.
template <Record R>
Status decodeRecord(const bj::value& v, R& out, bool rejectUnknown = true) {
  if (v.is_null()) return {};
  if (!v.is_object()) return detail::typeError("");
  return decodeObject(v.get_object(), out, rejectUnknown);
}

template <class T>
void encodeValue(Writer& w, const T& v) {
  if constexpr (detail::IsOptional<T>::value) {
    if (v.has_value()) {
      encodeValue(w, *v);
    } else {
      w.null();
    }
  } else if constexpr (std::is_same_v<T, std::string>) {
    w.string(v);
  } else if constexpr (std::is_same_v<T, RawJSON>) {
    w.raw(v.text);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.boolean(v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    w.integer(v);
  } else if constexpr (std::is_integral_v<T>) {
    w.unsignedInteger(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    w.number(v);
  } else if constexpr (detail::IsVector<T>::value) {
    w.beginArray();
    for (const auto& e : v) encodeValue(w, e);
    w.endArray();
  } else if constexpr (Record<T>) {
    encodeRecord(w, v);
  } else {
    static_assert(sizeof(T) == 0, "no JSON codec for this member type");
  }
}

template <Record R>
void encodeRecord(Writer& w, const R& r) {
  static constexpr auto fields = R::jsonFields();
  w.beginObject();
  std::apply([&](const auto&... f) { (detail::encodeOne(w, r, f), ...); }, fields);
  w.endObject();
}

// The JSON text of a record.
template <Record R>
Result<std::string> encode(const R& r) {
  Writer w;
  encodeRecord(w, r);
  return w.take();
}

// The strict decoder for outside input: "invalid JSON" when the text is longer
// than MaxDocumentBytes or fails the shape check; otherwise the record decoded
// with unknown members refused (the decoder's own error).
inline constexpr std::string_view InvalidJSON = "invalid JSON";

template <Record R>
Status strictJSON(std::string_view text, R& out) {
  if (text.size() > MaxDocumentBytes) return Error(std::string(InvalidJSON));
  unsigned char buffer[4096];
  bj::monotonic_resource mr(buffer, sizeof(buffer));
  Result<bj::value> doc = parseStrict(text, &mr);
  if (!doc) return Error(std::string(InvalidJSON));
  return decodeRecord(*doc, out, true);
}

}  // namespace core::json
