// The strict JSON layer: shape rules, record decoding rules and the output form.
#include "core/json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace {

using core::json::ValidateJSON;

// Checks the JSON layer in three steps: which texts are well-formed, how a document fills a
// record, and what text is written back. The shape tests run tables of texts through ValidateJSON
// and the parsers and expect the same verdict from each. The decoding tests fill Outer, whose
// jsonFields ties names to members and which holds Inner as a nested record and Base as an
// embedded one. The output tests compare exact strings, so a change in number form, escaping or
// member order fails here.
std::string nest(int depth, std::string_view inner) {
  std::string s(depth, '[');
  s += inner;
  s.append(depth, ']');
  return s;
}

TEST(ValidateJSON, ShapeRules) {
  struct Case {
    std::string text;
    bool ok;
  };
  // The depth limit counts the containers around a value. In nest(16, "[1]") the inner array is
  // the seventeenth container, so its 1 lies too deep, while the empty array in nest(16, "[]") has
  // nothing inside it to break the limit.
  const std::vector<Case> cases = {
      {"null", true},
      {"  {\"a\":1}\r\n\t ", true},
      {"{\"a\":1,\"A\":2}", true},             // names differ in case: both kept
      {"{\"a\":1,\"a\":1}", false},            // duplicate, even with equal values
      {"{\"a\":1,\"\\u0061\":2}", false},      // duplicate after unescaping
      {"{\"a\":{\"b\":1},\"c\":{\"b\":1}}", true},  // same name in sibling objects
      {"[{\"a\":1},{\"a\":1}]", true},
      {"{\"a\":1} {\"b\":2}", false},          // a second value
      {"{\"a\":1}x", false},                   // stray characters
      {"", false},
      {"   ", false},
      {"{\"a\":1,}", false},                   // trailing comma
      {"[1,2", false},
      {"{\"a\" 1}", false},
      {"// c\n1", false},                      // no comments
      {"\"\xC3\x28\"", false},                 // invalid UTF-8 inside a string
      {nest(16, "1"), true},                   // a value inside 16 containers
      {nest(17, "1"), false},                  // inside 17
      {nest(16, "[]"), true},                  // an empty array at depth 16
      {nest(16, "[1]"), false},                // a non-empty one
      {nest(15, "{\"a\":{}}"), true},
      {nest(15, "{\"a\":{\"b\":null}}"), false},
      {nest(15, "{\"a\":\"x\"}"), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidateJSON(c.text).ok(), c.ok) << c.text;
    EXPECT_EQ(core::json::parseStrict(c.text).ok(), c.ok) << c.text;
  }
}

// The repeated k150 comes 149 members after the first one, and a nested object has opened and
// closed after each of them. The outer object's names must outlast those inner objects, whose own
// "x" may recur because each is a separate object.
TEST(ValidateJSON, DuplicateNamesInLargeObjectsAndAfterNestedObjects) {
  std::string big = "{";
  for (int i = 0; i < 300; ++i) big += "\"k" + std::to_string(i) + "\":{\"x\":" + std::to_string(i) + "},";
  // big ends in a comma, so both texts need one more member to be well-formed; only the repeated
  // name sets dup apart.
  std::string ok = big + "\"last\":1}";
  std::string dup = big + "\"k150\":1}";
  EXPECT_TRUE(ValidateJSON(ok).ok());
  EXPECT_FALSE(ValidateJSON(dup).ok());
  // A name split by escapes into several parts is compared whole.
  EXPECT_FALSE(ValidateJSON("{\"ab\\u0063d\":1,\"abcd\":2}").ok());
}

// A surrogate escape that is not half of a pair is well-formed JSON and reads
// as U+FFFD, whichever parser takes it; invalid UTF-8 bytes stay refused.
TEST(ValidateJSON, UnpairedSurrogateEscapesReadAsReplacementCharacter) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string text;
    std::optional<std::string> value;  // the string read; nullopt: refused
  };
  // Escapes must be read from left to right in whole units. Two backslashes before ud800 are one
  // escaped backslash and plain text, but a third backslash starts a real escape, giving a
  // backslash and U+FFFD. The pair d83d, de00 combines to 0x10000 + 0x3d * 0x400 + 0x200 =
  // U+1F600, the four bytes expected.
  const std::vector<Case> cases = {
      {R"("\ud800")", fffd},
      {R"("\uDBFF")", fffd},                         // upper-case digits
      {R"("\udc00")", fffd},                         // a low half alone
      {R"("a\ud800b")", "a" + fffd + "b"},
      {R"("\ud800\u0041")", fffd + "A"},             // a high half before an ordinary escape
      {R"("\ud800\ud800")", fffd + fffd},
      {R"("\udc00\ud800")", fffd + fffd},            // halves in the wrong order
      {R"("\ud800")" "\n", fffd},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},     // a pair stays one character
      {R"("\\ud800")", "\\ud800"},                   // an escaped backslash: no escape follows
      {R"("\\\ud800")", "\\" + fffd},
      {R"("\ud80")", std::nullopt},                  // too few digits
      {R"("\ud800\u")", std::nullopt},
      {"\"\xED\xA0\x80\"", std::nullopt},            // a surrogate as raw UTF-8 bytes
      {"\"\xC3\x28\"", std::nullopt},
      {R"(\ud800)", std::nullopt},                   // outside a string
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ValidateJSON(c.text).ok(), c.value.has_value());
    for (auto parsed : {core::json::parseStrict(c.text), core::json::parseLoose(c.text)}) {
      // An ASSERT, because the lines below read the parsed value and must not run on a refused
      // text.
      ASSERT_EQ(parsed.ok(), c.value.has_value());
      if (!c.value) continue;
      ASSERT_TRUE(parsed->is_string());
      EXPECT_EQ(std::string_view(parsed->get_string()), *c.value);
    }
  }
  // Names are compared as read: two lone halves make the same name.
  EXPECT_FALSE(ValidateJSON(R"({"\ud800":1,"\udfff":2})").ok());
  // One lone half reads as U+FFFD, which clashes with no other name here.
  EXPECT_TRUE(ValidateJSON(R"({"\ud800":1,"x":2})").ok());
}

// Equality is there for comparing a list element with a default Inner. Small is left out of the
// output when unset.
struct Inner {
  std::string Name;
  std::optional<std::uint8_t> Small;
  bool operator==(const Inner&) const = default;
  static constexpr auto jsonFields() {
    using namespace core::json;
    return std::tuple{field("name", &Inner::Name), field("small", &Inner::Small, Omit::Empty)};
  }
};

struct Base {
  std::int64_t Count = 0;
  static constexpr auto jsonFields() {
    using namespace core::json;
    return std::tuple{field("count", &Base::Count)};
  }
};

// Has one member for each kind of value the rules treat apart. Maybe and Child carry no
// Omit::Empty, so they are written as null when unset, whereas an empty Note vanishes.
struct Outer {
  std::string ID;
  std::uint16_t Port = 0;
  std::int32_t Delta = 0;
  double Ratio = 0;
  bool Flag = false;
  std::optional<double> Maybe;
  std::optional<Inner> Child;
  // Can be unset as well as empty: tests check it like an optional, and emplace() makes it present
  // before items go in.
  core::json::List<Inner> Items;
  Base Embedded;
  std::string Note;
  static constexpr auto jsonFields() {
    using namespace core::json;
    // The order here is the order of the output. Base's count therefore comes after items and
    // before note, not in an object of its own.
    return std::tuple{field("id", &Outer::ID),         field("port", &Outer::Port),
                      field("delta", &Outer::Delta),   field("ratio", &Outer::Ratio),
                      field("flag", &Outer::Flag),     field("maybe", &Outer::Maybe),
                      field("child", &Outer::Child),   field("items", &Outer::Items),
                      embed(&Outer::Embedded),         field("note", &Outer::Note, Omit::Empty)};
  }
};

core::Status decode(std::string_view text, Outer& out) { return core::json::strictJSON(text, out); }

// Uses the largest values that fit, 65535 for 16 bits and 255 for 8, and a whole number, 2, for a
// double.
TEST(RecordDecoding, AcceptsWhatTheRulesAllow) {
  Outer o;
  ASSERT_TRUE(decode(R"({"id":"x","port":65535,"delta":-5,"ratio":2,"flag":true,"maybe":1.5,
      "child":{"name":"c","small":255},"items":[{"name":"a"},null],"count":7})",
                     o)
                  .ok());
  EXPECT_EQ(o.ID, "x");
  EXPECT_EQ(o.Port, 65535);
  EXPECT_EQ(o.Delta, -5);
  EXPECT_EQ(o.Ratio, 2.0);
  EXPECT_TRUE(o.Flag);
  EXPECT_EQ(o.Maybe, 1.5);
  ASSERT_TRUE(o.Child);
  EXPECT_EQ(o.Child->Small, 255);
  ASSERT_TRUE(o.Items);
  ASSERT_EQ(o.Items->size(), 2u);
  EXPECT_EQ((*o.Items)[0].Name, "a");
  // A null item still takes its place in the list, as an element left at its defaults.
  EXPECT_EQ((*o.Items)[1], Inner{});
  EXPECT_EQ(o.Embedded.Count, 7);  // an embedded record's member stands at the outer level
}

// Names that differ only in case pass the duplicate check, so both members reach the decoder. The
// later one in the text wins even when the earlier one is the exact match.
TEST(RecordDecoding, NamesMatchExactlyOrIgnoringCaseAndTheLastWins) {
  Outer o;
  ASSERT_TRUE(decode(R"({"id":"first","ID":"second"})", o).ok());
  EXPECT_EQ(o.ID, "second");
  Outer p;
  ASSERT_TRUE(decode(R"({"ID":"first","id":"second"})", p).ok());
  EXPECT_EQ(p.ID, "second");
  Outer q;
  ASSERT_TRUE(decode(R"({"PORT":1,"Count":3})", q).ok());
  EXPECT_EQ(q.Port, 1);
  EXPECT_EQ(q.Embedded.Count, 3);
  // Unicode case folding: the Kelvin sign is an upper-case k, the long s a lower-case s.
  EXPECT_TRUE(core::json::equalFold("\xE2\x84\xAA", "k"));
  EXPECT_TRUE(core::json::equalFold("ma\xC5\xBF" "k", "mask"));
  // Folding compares whole names, so a prefix is no match from either side.
  EXPECT_FALSE(core::json::equalFold("idx", "id"));
  EXPECT_FALSE(core::json::equalFold("i", "id"));
}

// Null is skipped instead of assigned, so the later "ID":null does not count as the last value and
// "kept" stays.
TEST(RecordDecoding, NullLeavesTheFieldUnchanged) {
  Outer o;
  ASSERT_TRUE(decode(R"({"id":"kept","ID":null,"maybe":null,"child":null,"port":null})", o).ok());
  EXPECT_EQ(o.ID, "kept");
  EXPECT_FALSE(o.Maybe);
  EXPECT_FALSE(o.Child);
  EXPECT_FALSE(o.Items);
  EXPECT_EQ(o.Port, 0);
}

TEST(RecordDecoding, RefusesWhatTheRulesForbid) {
  // The range cases sit one past the limit, such as 65536 for port and 2147483648 for delta. 1.0
  // and 1e2 are whole numbers in value, but an integer field refuses a fraction or exponent in the
  // text.
  const std::vector<std::string> bad = {
      R"({"unknown":1})",
      R"({"child":{"name":"x","extra":1}})",  // unknown member in a nested record
      R"({"id":5})",                           // number for text
      R"({"id":true})",
      R"({"flag":1})",
      R"({"port":65536})",                     // out of range
      R"({"port":-1})",
      R"({"port":1.0})",                       // a fraction form for an integer
      R"({"port":1e2})",
      R"({"delta":2147483648})",
      R"({"delta":-2147483649})",
      R"({"ratio":"1"})",
      R"({"ratio":1e400})",                    // beyond a double
      R"({"child":[]})",
      R"({"items":{}})",
      R"({"child":{"small":256}})",
      R"([])",
      R"("id")",
  };
  for (const auto& text : bad) {
    // A new record for each text, so no values carry over from the one before.
    Outer o;
    EXPECT_FALSE(decode(text, o).ok()) << text;
  }
}

// The texts include the smallest normal and the largest finite double. 9007199254740993 is 2^53 +
// 1, halfway between two doubles, and rounds to the even one, 9007199254740992. The comparison
// with strtod is exact, so an error in the last bit fails.
TEST(RecordDecoding, FloatsReadCorrectlyRounded) {
  // Each text names exactly the double it is compared with.
  for (const char* text : {"13.5e-88", "1.35e-87", "0.1", "2.2250738585072014e-308", "1.7976931348623157e308",
                           "123456.789e3", "9007199254740993"}) {
    Outer o;
    std::string doc = std::string(R"({"ratio":)") + text + "}";
    ASSERT_TRUE(decode(doc, o).ok()) << text;
    EXPECT_EQ(o.Ratio, std::strtod(text, nullptr)) << text;
  }
}

TEST(RecordDecoding, SizeLimitComesFirst) {
  // The 9 bytes are the text around the value: seven in {"id":" and two in "}.
  std::string exact = R"({"id":")" + std::string(core::json::MaxDocumentBytes - 9, 'a') + R"("})";
  ASSERT_EQ(exact.size(), core::json::MaxDocumentBytes);
  Outer o;
  EXPECT_TRUE(decode(exact, o).ok());
  // A trailing space is legal JSON, so only the size can be the reason for refusal.
  std::string over = exact + " ";
  auto st = decode(over, o);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "invalid JSON");
}

// The strict parser refuses this text as a duplicate; the loose one lets it through to
// decodeRecord.
TEST(RecordDecoding, LooseParsingKeepsTheLastDuplicate) {
  auto doc = core::json::parseLoose(R"({"id":"a","id":"b"})");
  ASSERT_TRUE(doc.ok());
  Outer o;
  ASSERT_TRUE(core::json::decodeRecord(*doc, o).ok());
  EXPECT_EQ(o.ID, "b");
}

std::string number(double v) {
  std::string s;
  core::json::appendNumber(s, v);
  return s;
}

TEST(JSONOutput, FloatsInShortestRoundTripForm) {
  struct Case {
    double v;
    const char* text;
  };
  // The digits are the fewest that read back as the same double, so 0.1 + 0.2 needs 17 of them.
  // Plain notation runs from 1e-6 to just below 1e21, with zeros filling up large values; 1e-7 and
  // 1e21 are the first on either side to take an exponent. Zero keeps its sign.
  const std::vector<Case> cases = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1.0, "1"},
      {100.0, "100"},
      {12.345, "12.345"},
      {0.1, "0.1"},
      {1.0 / 3.0, "0.3333333333333333"},
      {1e-6, "0.000001"},
      {23.25, "23.25"},
      {-12.5, "-12.5"},
      {0.001, "0.001"},
      {0.00015, "0.00015"},
      {0.1 + 0.2, "0.30000000000000004"},
      {999999999.9999, "999999999.9999"},
      {999999999.99999, "999999999.99999"},
      {1e9, "1000000000"},
      {123456789.00000001, "123456789.00000001"},
      {-7.0, "-7"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {1e-10, "1e-10"},
      {1e20, "100000000000000000000"},
      {123456789012345678901.0, "123456789012345680000"},
      {1e21, "1e+21"},
      {1.25e22, "1.25e+22"},
      {-1e21, "-1e+21"},
      {1e300, "1e+300"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) EXPECT_EQ(number(c.v), c.text) << c.text;
}

std::string escaped(std::string_view s) {
  std::string out;
  core::json::appendQuoted(out, s);
  return out;
}

TEST(JSONOutput, EscapesAndInvalidUTF8) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"plain", "\"plain\""},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"back\\slash", R"("back\\slash")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x9A\x97", "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x9A\x97\""},
      {"a\xE2\x80\xA8" "b\xE2\x80\xA9", R"("a\u2028b\u2029")"},
      {"\xff", R"("\ufffd")"},
      {"\xC3", R"("\ufffd")"},                    // truncated sequence
      {"\xC0\xAF", R"("\ufffd\ufffd")"},          // overlong form
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},  // surrogate
      {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"ok\xE2\x82", R"("ok\ufffd\ufffd")"},
  };
  for (const auto& c : cases) EXPECT_EQ(escaped(c.in), c.out) << c.out;
}

// Covers the ways of being unset: Child is written as null, while Note and the first item's Small
// are left out.
TEST(JSONOutput, RecordsInDeclaredOrderWithOmissions) {
  Outer o;
  o.ID = "<id>";
  o.Maybe = 0.5;
  o.Items.emplace();
  o.Items->push_back(Inner{"n", std::nullopt});
  o.Items->push_back(Inner{"m", 3});
  o.Embedded.Count = -2;
  auto text = core::json::encode(o);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text,
            R"({"id":"\u003cid\u003e","port":0,"delta":0,"ratio":0,"flag":false,"maybe":0.5,)"
            R"("child":null,"items":[{"name":"n"},{"name":"m","small":3}],"count":-2})");

  // JSON has no form for infinity, so encode must fail. The same record was encoded just above,
  // which leaves Ratio as the only cause.
  o.Ratio = std::numeric_limits<double>::infinity();
  EXPECT_FALSE(core::json::encode(o).ok());
}

// The caller gives only keys and values; commas and colons are the writer's work. The empty object
// and array have siblings after them, which shows that closing a container restores the separator
// state of the one around it.
TEST(JSONOutput, WriterSeparatesNestedContainers) {
  core::json::Writer w;
  w.beginObject();
  w.key("a");
  w.beginArray();
  w.integer(1);
  w.beginObject();
  w.endObject();
  w.beginArray();
  w.endArray();
  w.null();
  w.endArray();
  w.key("b");
  // This and the smallest 64-bit integer below have more digits than a double can hold, so they
  // must be written as integers.
  w.unsignedInteger(std::numeric_limits<std::uint64_t>::max());
  w.key("c");
  w.integer(std::numeric_limits<std::int64_t>::min());
  w.endObject();
  auto text = w.take();
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, R"({"a":[1,{},[],null],"b":18446744073709551615,"c":-9223372036854775808})");
}

}  // namespace
