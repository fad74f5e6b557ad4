#include "core/json.h"

#include <boost/container/small_vector.hpp>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value_stack.hpp>

#include <charconv>
#include <cstring>
#include <functional>
#include <optional>

namespace core::json {

namespace {

// Parser events for the shape check. With Build set, the same pass also
// builds the document tree, so a strict decoder reads its input only once.
template <bool Build>
class ShapeHandler {
 public:
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  explicit ShapeHandler(bj::storage_ptr sp) {
    if constexpr (Build) stack_.reset(std::move(sp));
  }

  bj::value release() { return stack_.release(); }

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }

  bool on_object_begin(bj::error_code& ec) {
    if (!enterValue(ec)) return false;
    levels_.push_back(entries_.size());
    return true;
  }
  bool on_object_end(std::size_t n, bj::error_code&) {
    std::size_t first = levels_.back();
    levels_.pop_back();
    arena_.resize(first == entries_.size() ? arena_.size() : entries_[first].offset);
    entries_.resize(first);
    if constexpr (Build) stack_.push_object(n);
    return true;
  }
  bool on_array_begin(bj::error_code& ec) {
    if (!enterValue(ec)) return false;
    levels_.push_back(Array);
    return true;
  }
  bool on_array_end(std::size_t n, bj::error_code&) {
    levels_.pop_back();
    if constexpr (Build) stack_.push_array(n);
    return true;
  }

  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
    pendingKey_.append(s.data(), s.size());
    if constexpr (Build) stack_.push_chars(s);
    return true;
  }
  bool on_key(bj::string_view s, std::size_t, bj::error_code& ec) {
    std::string_view key(s.data(), s.size());
    if (!pendingKey_.empty()) {
      pendingKey_.append(s.data(), s.size());
      key = pendingKey_;
    }
    bool fresh = addKey(key);
    pendingKey_.clear();
    if (!fresh) {
      ec = bj::error::syntax;
      return false;
    }
    if constexpr (Build) stack_.push_key(s);
    return true;
  }

  bool on_string_part(bj::string_view s, std::size_t, bj::error_code& ec) {
    if (!checkDepth(ec)) return false;
    if constexpr (Build) stack_.push_chars(s);
    return true;
  }
  bool on_string(bj::string_view s, std::size_t, bj::error_code& ec) {
    if (!checkDepth(ec)) return false;
    if constexpr (Build) stack_.push_string(s);
    return true;
  }
  bool on_number_part(bj::string_view, bj::error_code&) { return true; }
  bool on_int64(std::int64_t i, bj::string_view, bj::error_code& ec) {
    if (!checkDepth(ec)) return false;
    if constexpr (Build) stack_.push_int64(i);
    return true;
  }
  bool on_uint64(std::uint64_t u, bj::string_view, bj::error_code& ec) {
    if (!checkDepth(ec)) return false;
    if constexpr (Build) stack_.push_uint64(u);
    return true;
  }
  bool on_double(double d, bj::string_view s, bj::error_code& ec) {
    if (!checkDepth(ec)) return false;
    if constexpr (Build) {
      // Boost.JSON 1.81 reads some numbers one unit in the last place off;
      // the standard library's reading is correctly rounded. The whole
      // document is in one buffer, so `s` is the whole number.
      double exact;
      auto r = std::from_chars(s.data(), s.data() + s.size(), exact);
      if (r.ec == std::errc() && r.ptr == s.data() + s.size()) d = exact;
      stack_.push_double(d);
    }
    return true;
  }
  bool on_bool(bool b, bj::error_code& ec) {
    if (!checkDepth(ec)) return false;
    if constexpr (Build) stack_.push_bool(b);
    return true;
  }
  bool on_null(bj::error_code& ec) {
    if (!checkDepth(ec)) return false;
    if constexpr (Build) stack_.push_null();
    return true;
  }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }

 private:
  // A level entry for an array; objects store the index of their first name.
  static constexpr std::size_t Array = std::size_t(-1);

  struct Entry {
    std::size_t hash;
    std::size_t offset;
    std::size_t size;
  };

  // The depth of a value is the number of containers around it.
  bool checkDepth(bj::error_code& ec) {
    if (levels_.size() > static_cast<std::size_t>(MaxDepth)) {
      ec = bj::error::too_deep;
      return false;
    }
    return true;
  }
  bool enterValue(bj::error_code& ec) { return checkDepth(ec); }

  // Records a member name of the innermost object; false when it is already there.
  bool addKey(std::string_view key) {
    std::size_t first = levels_.back();
    std::size_t h = std::hash<std::string_view>{}(key);
    for (std::size_t i = first; i < entries_.size(); ++i) {
      const Entry& e = entries_[i];
      if (e.hash == h && e.size == key.size() &&
          std::memcmp(arena_.data() + e.offset, key.data(), key.size()) == 0) {
        return false;
      }
    }
    entries_.push_back({h, arena_.size(), key.size()});
    arena_.append(key);
    return true;
  }

  // Names of every object on the current path, innermost last. Small
  // documents (command lines) fit the inline storage and allocate nothing.
  std::string arena_;
  boost::container::small_vector<Entry, 16> entries_;
  boost::container::small_vector<std::size_t, 8> levels_;
  std::string pendingKey_;
  [[no_unique_address]] std::conditional_t<Build, bj::value_stack, std::monostate> stack_;
};

bj::parse_options parseOptions() {
  bj::parse_options opt;
  opt.max_depth = MaxDepth + 8;  // the handler enforces the real limit with its own rule
  return opt;
}

template <bool Build>
bool runParser(bj::basic_parser<ShapeHandler<Build>>& p, std::string_view text) {
  bj::error_code ec;
  std::size_t n = p.write_some(false, text.data(), text.size(), ec);
  return !ec && n == text.size() && p.done();
}

// The value of the four hexadecimal digits at s[i], or -1.
int hex4(std::string_view s, std::size_t i) {
  if (i + 4 > s.size()) return -1;
  int v = 0;
  for (std::size_t k = i; k < i + 4; ++k) {
    const char c = s[k];
    int d = -1;
    if (c >= '0' && c <= '9') d = c - '0';
    if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// A "\u" escape of a UTF-16 surrogate that is not half of a high-low pair
// is well-formed JSON, and reads as U+FFFD like any unpaired surrogate;
// Boost.JSON refuses it. The text with each such escape rewritten to
// "\ufffd" (of the same length, so positions stay), or nothing when it has
// none. Escapes occur only inside strings: a backslash anywhere else fails
// the parse whatever follows it.
std::optional<std::string> mendSurrogates(std::string_view text) {
  std::optional<std::string> mended;
  std::size_t i = text.find('\\');
  while (i != std::string_view::npos && i + 1 < text.size()) {
    if (text[i + 1] != 'u') {
      i = text.find('\\', i + 2);  // "\\" and the other one-letter escapes
      continue;
    }
    const int unit = hex4(text, i + 2);
    std::size_t next = i + 6;
    bool lone = false;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      const bool paired = next + 1 < text.size() && text[next] == '\\' && text[next + 1] == 'u' &&
                          hex4(text, next + 2) >= 0xDC00 && hex4(text, next + 2) <= 0xDFFF;
      if (paired) {
        next += 6;
      } else {
        lone = true;
      }
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      lone = true;
    }
    if (lone) {
      if (!mended) mended.emplace(text);
      mended->replace(i + 2, 4, "fffd");
    }
    i = text.find('\\', next);
  }
  return mended;
}

}  // namespace

Status ValidateJSON(std::string_view text) {
  std::optional<std::string> mended = mendSurrogates(text);
  bj::basic_parser<ShapeHandler<false>> p(parseOptions(), bj::storage_ptr());
  if (!runParser(p, mended ? std::string_view(*mended) : text)) return Error("invalid JSON shape");
  return {};
}

Result<bj::value> parseStrict(std::string_view text, bj::storage_ptr sp) {
  std::optional<std::string> mended = mendSurrogates(text);
  bj::basic_parser<ShapeHandler<true>> p(parseOptions(), std::move(sp));
  if (!runParser(p, mended ? std::string_view(*mended) : text)) return Error("invalid JSON shape");
  return p.handler().release();
}

Result<bj::value> parseLoose(std::string_view text, bj::storage_ptr sp) {
  std::optional<std::string> mended = mendSurrogates(text);
  if (mended) text = *mended;
  bj::error_code ec;
  bj::value v = bj::parse(bj::string_view(text.data(), text.size()), ec, std::move(sp));
  if (ec) return Error("invalid JSON");
  return v;
}

namespace {

// Positions in a text that has passed the shape check, so every value in it
// is well-formed.
bool jsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skipSpace(std::string_view s, std::size_t i) {
  while (i < s.size() && jsonSpace(s[i])) ++i;
  return i;
}

// Just past the string whose opening quote is at s[i].
std::size_t skipString(std::string_view s, std::size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return s.size();
}

// Just past the value that starts at s[i].
std::size_t skipValue(std::string_view s, std::size_t i) {
  if (i >= s.size()) return i;
  if (s[i] == '"') return skipString(s, i);
  if (s[i] != '{' && s[i] != '[') {
    while (i < s.size() && !jsonSpace(s[i]) && s[i] != ',' && s[i] != '}' && s[i] != ']') ++i;
    return i;
  }
  int depth = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == '"') {
      i = skipString(s, i);
      continue;
    }
    if (c == '{' || c == '[') ++depth;
    if ((c == '}' || c == ']') && --depth == 0) return i + 1;
    ++i;
  }
  return i;
}

}  // namespace

std::string_view memberSource(std::string_view text, std::size_t index) {
  std::size_t i = skipSpace(text, 0);
  if (i >= text.size() || text[i] != '{') return {};
  for (std::size_t member = 0;; ++member) {
    i = skipSpace(text, i + 1);  // past "{" or ","
    if (i >= text.size() || text[i] != '"') return {};  // "}": no such member
    i = skipSpace(text, skipString(text, i));  // past the name, at ":"
    i = skipSpace(text, i + 1);
    const std::size_t end = skipValue(text, i);
    if (member == index) return text.substr(i, end - i);
    i = skipSpace(text, end);  // at "," or "}"
    if (i >= text.size() || text[i] != ',') return {};
  }
}

bool equalFold(std::string_view key, std::string_view name) {
  std::size_t i = 0;
  for (char want : name) {
    if (i >= key.size()) return false;
    unsigned char c = static_cast<unsigned char>(key[i]);
    char lower = static_cast<char>(want >= 'A' && want <= 'Z' ? want - 'A' + 'a' : want);
    if (c < 0x80) {
      char got = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
      if (got != lower) return false;
      ++i;
    } else if (lower == 'k' && key.substr(i, 3) == "\xE2\x84\xAA") {  // KELVIN SIGN
      i += 3;
    } else if (lower == 's' && key.substr(i, 2) == "\xC5\xBF") {  // LATIN SMALL LETTER LONG S
      i += 2;
    } else {
      return false;
    }
  }
  return i == key.size();
}

namespace detail {

Error typeError(std::string_view name) {
  std::string m = "invalid value for member \"";
  m += name;
  m += '"';
  return Error(std::move(m));
}

Error unknownMember(std::string_view name) {
  std::string m = "unknown member \"";
  m += name;
  m += '"';
  return Error(std::move(m));
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Output form

namespace {

constexpr char Hex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not valid
// (overlong forms, surrogates and values above U+10FFFF are not).
std::size_t utf8Length(std::string_view s, std::size_t i) {
  auto at = [&](std::size_t k) -> unsigned {
    return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u;
  };
  auto cont = [](unsigned b) { return b >= 0x80 && b <= 0xBF; };
  unsigned b0 = at(0);
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(at(1)) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    unsigned b1 = at(1);
    bool ok1 = b0 == 0xE0 ? (b1 >= 0xA0 && b1 <= 0xBF) : b0 == 0xED ? (b1 >= 0x80 && b1 <= 0x9F) : cont(b1);
    return ok1 && cont(at(2)) ? 3 : 0;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    unsigned b1 = at(1);
    bool ok1 = b0 == 0xF0 ? (b1 >= 0x90 && b1 <= 0xBF) : b0 == 0xF4 ? (b1 >= 0x80 && b1 <= 0x8F) : cont(b1);
    return ok1 && cont(at(2)) && cont(at(3)) ? 4 : 0;
  }
  return 0;
}

// Bytes that leave the plain copy loop: controls, quote, backslash, the three
// HTML-significant characters and every non-ASCII byte.
constexpr bool needsCare(unsigned char c) {
  return c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&' || c >= 0x80;
}

struct CareTable {
  bool t[256];
  constexpr CareTable() : t() {
    for (int i = 0; i < 256; ++i) t[i] = needsCare(static_cast<unsigned char>(i));
  }
};
constexpr CareTable careTable;

}  // namespace

void appendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  std::size_t i = 0;
  std::size_t plain = 0;  // start of the run of bytes copied as they are
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (!careTable.t[c]) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      std::size_t n = utf8Length(s, i);
      if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
          (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
        out.append(s.data() + plain, i - plain);
        out.append(static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029");
        i += 3;
        plain = i;
      } else if (n == 0) {
        out.append(s.data() + plain, i - plain);
        out.append("\\ufffd");
        i += 1;
        plain = i;
      } else {
        i += n;
      }
      continue;
    }
    out.append(s.data() + plain, i - plain);
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default: {
        char esc[6] = {'\\', 'u', '0', '0', Hex[c >> 4], Hex[c & 0xF]};
        out.append(esc, sizeof(esc));
      }
    }
    ++i;
    plain = i;
  }
  out.append(s.data() + plain, s.size() - plain);
  out.push_back('"');
}

void appendNumber(std::string& out, double v) {
  // The shortest digits that read back to the same value, then laid out in
  // plain or exponent form; large values are padded with zeros, not written
  // with the exact binary expansion.
  char buf[32];
  double a = std::fabs(v);
  if (a >= 1e-6 && a < 1e9) {
    // Most values written (round-trip times, voltages) have a few decimals.
    // The first k for which r / 10^k gives v back is the least number of
    // decimals that reads back to v; division and parsing both round
    // correctly, so the short text names exactly this double.
    static constexpr double scale[] = {1, 10, 100, 1000, 10000};
    for (int k = 0; k < 5; ++k) {
      double r = std::nearbyint(v * scale[k]);
      if (r / scale[k] != v) continue;
      auto whole = static_cast<std::int64_t>(r);
      if (whole < 0) {
        out.push_back('-');
        whole = -whole;
      }
      auto unit = static_cast<std::int64_t>(scale[k]);
      char* p = std::to_chars(buf, buf + sizeof(buf), whole / unit).ptr;
      if (k > 0) {
        *p++ = '.';
        std::int64_t frac = whole % unit;
        for (std::int64_t d = unit / 10; d > 0; d /= 10) *p++ = static_cast<char>('0' + (frac / d) % 10);
      }
      out.append(buf, p);
      return;
    }
  }
  if (a >= 1e-6 && a < 1e15) {
    // Below 2^53 every value the shortest digits stand for is exactly
    // representable, so the shortest plain form is already the right one.
    std::to_chars_result r = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::fixed);
    out.append(buf, r.ptr);
    return;
  }
  std::to_chars_result r = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    // The exponent is written without a leading zero: 1e-7, not 1e-07.
    std::size_t e = sci.find('e');
    out.append(sci.substr(0, e + 2));
    std::string_view exp = sci.substr(e + 2);
    if (exp.size() > 1 && exp[0] == '0') exp.remove_prefix(1);
    out.append(exp);
    return;
  }
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  std::size_t e = sci.find('e');
  int exponent = 0;
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exponent);
  char digits[20];
  std::size_t n = 0;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits[n++] = c;
  }
  if (exponent < 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out.append(digits, n);
  } else if (static_cast<std::size_t>(exponent) + 1 >= n) {
    out.append(digits, n);
    out.append(static_cast<std::size_t>(exponent) + 1 - n, '0');
  } else {
    out.append(digits, static_cast<std::size_t>(exponent) + 1);
    out.push_back('.');
    out.append(digits + exponent + 1, n - static_cast<std::size_t>(exponent) - 1);
  }
}

void Writer::separate() {
  if (needComma_) out_.push_back(',');
  needComma_ = true;
}

void Writer::beginObject() {
  separate();
  out_.push_back('{');
  needComma_ = false;
}

void Writer::endObject() {
  out_.push_back('}');
  needComma_ = true;
}

void Writer::beginArray() {
  separate();
  out_.push_back('[');
  needComma_ = false;
}

void Writer::endArray() {
  out_.push_back(']');
  needComma_ = true;
}

void Writer::key(std::string_view name) {
  separate();
  // Member names are almost always plain identifiers: copy them as they are.
  bool plain = true;
  for (char c : name) {
    if (careTable.t[static_cast<unsigned char>(c)]) {
      plain = false;
      break;
    }
  }
  if (plain) {
    out_.push_back('"');
    out_.append(name);
    out_.append("\":", 2);
  } else {
    appendQuoted(out_, name);
    out_.push_back(':');
  }
  needComma_ = false;
}

void Writer::string(std::string_view text) {
  separate();
  appendQuoted(out_, text);
}

void Writer::boolean(bool v) {
  separate();
  out_.append(v ? "true" : "false");
}

void Writer::null() {
  separate();
  out_.append("null");
}

void Writer::integer(std::int64_t v) {
  separate();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof(buf), v);
  out_.append(buf, r.ptr);
}

void Writer::unsignedInteger(std::uint64_t v) {
  separate();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof(buf), v);
  out_.append(buf, r.ptr);
}

void Writer::number(double v) {
  separate();
  if (!std::isfinite(v)) {
    failed_ = true;
    out_.append("null");
    return;
  }
  appendNumber(out_, v);
}

Result<std::string> Writer::take() {
  if (failed_) return Error("unsupported value: NaN or infinity");
  return std::move(out_);
}

}  // namespace core::json
