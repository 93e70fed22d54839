#include "core/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "core/number_format.hpp"

namespace vemro {
namespace {

TEST(JsonNumbers, WriterFormat) {
  struct Case {
    double v;
    const char* text;
  } cases[] = {
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1e-5, "0.00001"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {5e-324, "5e-324"},
      {1.0, "1.0"},
      {-1.5, "-1.5"},
      {0.1, "0.1"},
      {123456.789, "123456.789"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(json_number(c.v), c.text) << c.text;
  // Whatever we write reads back to the same bits.
  for (double v : {0.1, 1.0 / 3.0, 2.5e-300, 6.02214076e23, 9007199254740993.0}) {
    auto back = parse_json(json_number(v));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->get<double>(), v);
  }
}

TEST(JsonValues, ReadAndWrite) {
  struct Case {
    const char* in;
    const char* compact;
  } cases[] = {
      {R"({"b":1,"a":2})", R"({"a":2,"b":1})"},
      {R"({"a":1,"a":2})", R"({"a":2})"},  // a repeated key in a value keeps the last
      {R"([1, 2.0, -3, 1e2, 18446744073709551615, 18446744073709551616])",
       "[1,2.0,-3,100.0,18446744073709551615,1.8446744073709552e19]"},
      {R"("\u00e9\ud83d\ude00\n\t\u0001/")", "\"\xC3\xA9\xF0\x9F\x98\x80\\n\\t\\u0001/\""},
      {" null ", "null"},
      {"-0", "-0.0"},
      {R"({"z":[],"y":{}})", R"({"y":{},"z":[]})"},
  };
  for (const auto& c : cases) {
    auto v = parse_json(c.in);
    ASSERT_TRUE(v.ok()) << c.in << ": " << v.error().to_string();
    EXPECT_EQ(to_json_text(v.value()), c.compact) << c.in;
  }
}

TEST(JsonValues, PrettyForm) {
  auto v = parse_json(R"({"b":[1,2],"a":{},"c":[]})").value();
  EXPECT_EQ(to_json_text(v, true), "{\n  \"a\": {},\n  \"b\": [\n    1,\n    2\n  ],\n  \"c\": []\n}");
}

TEST(JsonValues, InvalidUtf8IsReplacedOnWrite) {
  Json v = std::string("x\xE2\x82" "A");
  EXPECT_EQ(to_json_text(v), "\"x\xEF\xBF\xBD" "A\"");
}

TEST(JsonReaderErrors, SyntaxTable) {
  struct Case {
    const char* in;
    const char* error;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"a":)", "EOF while parsing a value at line 1 column 5"},
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {R"({"a":1)", "EOF while parsing an object at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"01", "invalid number at line 1 column 2"},
      {"1e400", "number out of range at line 1 column 5"},
      {"\"a\\x\"", "invalid escape at line 1 column 4"},
      // A surrogate escape alone, at the end of the escape that shows it alone.
      {"\"\\ud800\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud800x\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\ud800\\ud800\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\ud800\\n\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\udc00\"", "lone trailing surrogate in hex escape at line 1 column 7"},
      {"\"a\\udfff\"", "lone trailing surrogate in hex escape at line 1 column 8"},
      {"\"\\ud800", "EOF while parsing a string at line 1 column 7"},
      {"\"\\ud800\\", "EOF while parsing a string at line 1 column 8"},
      {"\"\\ud800\\u00", "EOF while parsing a string at line 1 column 11"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"\"\xFF\"", "invalid unicode code point at line 1 column 2"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"{}\n\n x", "trailing characters at line 3 column 2"},
      {"@", "expected value at line 1 column 1"},
      // What some writers put where JSON has no value is named.
      {"[1,NaN]", "NaN is not a JSON value: JSON numbers are finite at line 1 column 4"},
      {R"({"e": Infinity})", "Infinity is not a JSON value: JSON numbers are finite at line 1 column 7"},
      {"-Infinity", "-Infinity is not a JSON value: JSON numbers are finite at line 1 column 1"},
      {"Nan", "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    auto r = parse_json(c.in);
    ASSERT_FALSE(r.ok()) << c.in;
    EXPECT_EQ(r.error().to_string(), c.error) << c.in;
  }
}

// A skipped number is checked as a read one is: the same numbers fail, at the same place, also
// those whose digits alone do not show them in range.
TEST(JsonReaderErrors, SkippedNumbersFailAsReadOnes) {
  const std::string digits300(300, '9'), digits310(310, '9');
  const std::string cases[] = {
      "1e400",  "-1e309", "1e308",  "1.7976931348623157e308", "1.7976931348623159e308", "1e-400", "-0.0e-99999",
      "1e0300", "1E+300", "12.5e299", "0.000001e310", digits300, digits300 + ".5", digits310, "-" + digits310 + ".0",
      "1" + std::string(290, '0') + "e18", "1" + std::string(290, '0') + "e19", "1.5e+0000000000308",
      "18446744073709551616", "-9223372036854775809", "01", "1.", "-", "1e+",
  };
  for (const std::string& c : cases) {
    const std::string text = "[0," + c + ",1]";
    auto read = parse_json(text);
    std::string skipped;
    try {
      JsonReader r(text);
      r.skip_value();
      r.expect_end();
    } catch (const JsonErrorException& e) {
      skipped = e.error.to_string();
    }
    EXPECT_EQ(skipped, read.ok() ? "" : read.error().to_string()) << c;
  }
}

// Strings are read eight plain bytes at a time: whatever needs a closer look (a quote, an
// escape, a control character, a multi-byte character) is found at every place of a long text.
TEST(JsonReaderStrings, SpecialCharactersAtEveryPlace) {
  struct Case {
    std::string lexeme, value, error;  // the error's message without its position
  } cases[] = {
      {"\\\"", "\"", ""},
      {"\\n", "\n", ""},
      {"\\u00e9", "\xc3\xa9", ""},
      {"\xc3\xa9", "\xc3\xa9", ""},
      {"\x7f", "\x7f", ""},
      {"\x1f", "", "control character (\\u0000-\\u001F) found while parsing a string"},
      {"\xff", "", "invalid unicode code point"},
  };
  for (const auto& c : cases) {
    for (size_t at = 0; at < 20; ++at) {
      const std::string before(at, 'a'), after(19 - at, 'z');
      const std::string text = "\"" + before + c.lexeme + after + "\"";
      auto r = parse_json(text);
      // Read as a view, the same text or error; without an escape, where it lies in the text.
      JsonReader viewer(text);
      std::string scratch;
      if (c.error.empty()) {
        ASSERT_TRUE(r.ok()) << at << " " << r.error().to_string();
        EXPECT_EQ(r.value().get<std::string>(), before + c.value + after) << at;
        const std::string_view v = viewer.read_string_view(scratch);
        EXPECT_EQ(v, before + c.value + after) << at;
        EXPECT_EQ(v.data() == text.data() + 1, c.lexeme.find('\\') == std::string::npos) << at;
      } else {
        ASSERT_FALSE(r.ok()) << at;
        EXPECT_EQ(r.error().message, c.error) << at;
        EXPECT_EQ(r.error().column, at + 2) << at;
        try {
          (void)viewer.read_string_view(scratch);
          ADD_FAILURE() << at;
        } catch (const JsonErrorException& e) {
          EXPECT_EQ(e.error.to_string(), r.error().to_string()) << at;
        }
      }
    }
  }
  // A string that ends without its quote, after a run of plain bytes of every length.
  for (size_t n = 0; n < 20; ++n)
    EXPECT_EQ(parse_json("\"" + std::string(n, 'a')).error().message, "EOF while parsing a string") << n;
}

// A reader that reports its way through long strings. The text behind each reported offset
// is overwritten the moment it is reported (as if its memory had been given back), and still
// every value and error is that of a reader without reports, whatever falls on a report.
struct GivenUp {
  std::optional<Json> value;
  JsonError error;
  std::vector<size_t> reports;
};
GivenUp parse_giving_up(std::string text, size_t step) {
  GivenUp out;
  size_t overwritten = 0;
  JsonReader r(text);
  r.on_consumed(
      [&](size_t consumed) {
        EXPECT_GT(consumed, overwritten);
        out.reports.push_back(consumed);
        for (; overwritten < consumed; ++overwritten) text[overwritten] = '\n';
      },
      step);
  try {
    Json v = r.read_value();
    r.expect_end();
    out.value = std::move(v);
  } catch (JsonErrorException& e) {
    out.error = std::move(e.error);
  }
  return out;
}

// Each text fails as it does for a reader without reports, at the same place (past
// `min_line`), after at least one report.
void expect_errors_in_place(const std::string* begin, const std::string* end, size_t step, size_t min_line) {
  for (const std::string* text = begin; text != end; ++text) {
    auto plain = parse_json(*text);
    ASSERT_FALSE(plain.ok());
    auto got = parse_giving_up(*text, step);
    ASSERT_FALSE(got.value.has_value());
    EXPECT_FALSE(got.reports.empty());
    EXPECT_GT(got.error.line, min_line) << plain.error().to_string();
    EXPECT_EQ(got.error.to_string(), plain.error().to_string());
  }
}

TEST(JsonReaderStrings, ConsumedTextIsNeverReadAgain) {
  constexpr size_t kStep = 64, kLongestLexeme = 12;
  const std::string lexemes[] = {"\\n", "\\\"", "\\\\", "\\u00e9", "\\ud83d\\ude00", "\xc3\xa9", "\xf0\x9f\x98\x80"};
  const std::string before = "{\"k\":\n \"", after = "\", \"n\": [1, \"short\"]}";
  for (const auto& lexeme : lexemes) {
    for (size_t at = 0; at < 2 * kStep + 16; ++at) {
      const std::string text = before + std::string(at, 'a') + lexeme + std::string(3 * kStep, 'z') + after;
      auto plain = parse_json(text);
      ASSERT_TRUE(plain.ok());
      auto got = parse_giving_up(text, kStep);
      ASSERT_TRUE(got.value.has_value()) << lexeme << " " << at << ": " << got.error.to_string();
      EXPECT_TRUE(json_equal(*got.value, plain.value())) << lexeme << " " << at;
      // Reported all along the long string; after it at most once more, between the members
      // that follow (a step may have passed since the last report inside the string).
      const size_t close = text.size() - after.size();
      size_t last = before.size(), beyond = 0;
      for (size_t r : got.reports) {
        if (r > close) {
          ++beyond;
          continue;
        }
        EXPECT_LE(r - last, kStep + kLongestLexeme) << lexeme << " " << at;
        last = r;
      }
      EXPECT_LE(beyond, 1u) << lexeme << " " << at;
      EXPECT_LE(close - last, kStep + kLongestLexeme) << lexeme << " " << at;
    }
  }
  // A text without a string as long as a step is never reported.
  EXPECT_TRUE(parse_giving_up(R"({"a": ["short", "strings", 1.5], "b": "only"})", kStep).reports.empty());

  // Errors after and inside long strings keep their place, line feeds before them counted.
  std::string long_string;
  while (long_string.size() < 5 * kStep) long_string += "abcdefghij\\t\\u00e9";
  const std::string errors[] = {
      "{\n\"k\":\n\"" + long_string + "\",\n \"b\": tru}",
      "[\"" + long_string + "\" x]",
      "\n\n\"" + long_string + "\"  \n\"" + long_string + "\"\n x",
      "\"" + long_string + "\\q" + long_string + "\"",
      "\"" + long_string + "\n\"",
      "\"" + long_string + "\xff\"",
      "\"" + long_string,
  };
  expect_errors_in_place(std::begin(errors), std::end(errors), kStep, 0);
}

// Long lists and maps of short values are reported between their values, about every step,
// and never read again; values and errors are those of a reader without reports.
TEST(JsonReaderStrings, ConsumedListsAndMapsAreNeverReadAgain) {
  constexpr size_t kStep = 64;
  std::string list = "[", map = "{";
  for (int i = 0; i < 200; ++i) {
    list += (i ? ",\n " : "") + std::to_string(i * 7) + ".5";
    map += (i ? ", " : "") + ("\"k" + std::to_string(i) + "\": [" + std::to_string(i) + ", null]");
  }
  list += "]";
  map += "}";
  const std::string texts[] = {list, map, "{\"outputs\": {\"forces\": " + list + ", \"m\": " + map + "}}"};
  for (const auto& text : texts) {
    auto plain = parse_json(text);
    ASSERT_TRUE(plain.ok()) << plain.error().to_string();
    auto got = parse_giving_up(text, kStep);
    ASSERT_TRUE(got.value.has_value()) << got.error.to_string();
    EXPECT_TRUE(json_equal(*got.value, plain.value()));
    ASSERT_GE(got.reports.size(), text.size() / kStep / 2);
    size_t last = 0;
    for (size_t r : got.reports) {
      EXPECT_GE(r - last, kStep);
      EXPECT_LE(r - last, kStep + 40);  // the longest value or member here, with its separator
      last = r;
    }
  }
  // Errors after long lists and maps keep their place, line feeds before them counted.
  const std::string errors[] = {list + "\n x", "[" + list + ",\n tru]", "[\n" + map + ", {\"a\" 1}]",
                                "\n" + map.substr(0, map.size() - 1) + ",\n \"k0\": 1, }"};
  expect_errors_in_place(std::begin(errors), std::end(errors), kStep, 1);
}

TEST(JsonReaderErrors, NestingLimit) {
  std::string deep(100000, '[');
  auto r = parse_json(deep);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "recursion limit exceeded");
  std::string ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(parse_json(ok).ok());
}

// Our own records may nest deeper than other texts: the reader takes a limit of its own.
TEST(JsonReaderErrors, NestingLimitOfItsOwn) {
  const std::string deep = std::string(1024, '[') + std::string(1024, ']');
  EXPECT_TRUE(from_json_text<Json>(deep, true, {}, 1024).ok());
  auto r = from_json_text<Json>("[" + deep + "]", true, {}, 1024);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "recursion limit exceeded at line 1 column 1024");
}

// A bound on memory stops a read as soon as what it built passes it, counted as json_extent counts
// the value, so a short text of many small members is never built whole.
TEST(JsonReaderMemory, ReadsStopAtTheBound) {
  std::string many = "[";
  for (int i = 0; i < 100000; ++i) many += i ? ",{}" : "{}";
  many += "]";
  const std::string texts[] = {many, R"({"a":"x","b":[1,2.5,null,true],"c":{"d":"a text longer than fifteen"}})",
                               "\"" + std::string(1000, 'y') + "\""};
  for (const auto& text : texts) {
    const size_t extent = json_extent(parse_json(text).value()).bytes;
    EXPECT_TRUE((from_json_text<Json>(text, true, {}, JsonReader::kDefaultDepthLimit, extent)).ok());
    auto r = from_json_text<Json>(text, true, {}, JsonReader::kDefaultDepthLimit, extent - 1);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().too_large);
    EXPECT_EQ(r.error().message, "the value read takes more than " + std::to_string(extent - 1) + " bytes of memory");
  }
  // 8 MB once read stops near its first 1 MB.
  auto r = from_json_text<Json>(many, true, {}, JsonReader::kDefaultDepthLimit, 1'000'000);
  ASSERT_FALSE(r.ok());
  EXPECT_LT(r.error().column, many.size() / 5);
  // Other errors are not taken for it.
  EXPECT_FALSE(parse_json("[1,").error().too_large);
}

// The pair of a surrogate escape reads as one character.
TEST(JsonReaderStrings, SurrogatePairs) {
  auto r = parse_json("\"\\ud83d\\ude00\\uD834\\uDD1E\"");
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->get<std::string>(), "\xf0\x9f\x98\x80\xf0\x9d\x84\x9e");
}

// What the writer and json_extent tell of a value's nesting, and json_extent of the memory it
// takes: a long text about its length, a value of many small members several times its text.
TEST(JsonExtent, SizeAndNestingWithoutWriting) {
  struct Case {
    const char* text;
    size_t depth;
  } cases[] = {
      {"1", 0},          {"null", 0},        {"\"x\"", 0},          {"[]", 1},
      {"{}", 1},         {"[1,[2,[3]]]", 3}, {R"({"a":{"b":[]}})", 3}, {R"([{"k":"v"},true,false,-12])", 2},
      {R"({"":[[],{}],"z":18446744073709551615})", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Json v = parse_json(c.text).value();
    JsonExtent e = json_extent(v);
    EXPECT_EQ(e.depth, c.depth);
    EXPECT_FALSE(e.passed);
    EXPECT_EQ(json_extent(Json::array({v})).bytes, sizeof(Json) + json_container_bytes(false, 1) + e.bytes - sizeof(Json));
    JsonWriter w;
    w.value(v);
    EXPECT_EQ(w.deepest(), c.depth);
    JsonWriter inside;
    inside.begin_array().value(v).end_array();
    EXPECT_EQ(inside.deepest(), c.depth + 1);
  }
  // The parts add up as json_extent counts them.
  EXPECT_EQ(json_extent(Json(1.5)).bytes, sizeof(Json));
  EXPECT_EQ(json_extent(Json::array({1, 2, 3})).bytes, sizeof(Json) + json_container_bytes(false, 3));
  EXPECT_EQ(json_extent(Json{{"a_key_longer_than_15", "x"}}).bytes,
            sizeof(Json) + json_container_bytes(true, 1) + json_key_bytes(20) + json_string_bytes(1));
  const size_t mb = size_t(1) << 20;
  const size_t text = json_extent(Json(std::string(mb, 'x'))).bytes;
  EXPECT_GT(text, mb);
  EXPECT_LT(text, mb + 128);
  Json members = Json::object();
  for (int i = 0; i < 1000; ++i) members["k" + std::to_string(i)] = i;
  EXPECT_GT(json_extent(members).bytes, 3 * to_json_text(members).size());

  // The walk stops at the first bound passed; a value far past it costs no more than the bound.
  Json big = Json::array();
  for (int i = 0; i < 1000; ++i) big.push_back(std::string(1000, 'x'));
  JsonExtent cut = json_extent(big, 100000);
  EXPECT_TRUE(cut.passed);
  EXPECT_GT(cut.bytes, 100000u);
  EXPECT_LT(cut.bytes, 100000u + json_string_bytes(1000));
  const size_t all_of_it = json_extent(big).bytes;
  EXPECT_FALSE(json_extent(big, all_of_it).passed);
  EXPECT_TRUE(json_extent(big, all_of_it - 1).passed);

  // Any nesting is measured, far beyond what a recursive walk could take; the bound on depth
  // stops it.
  Json deep = 1;
  for (int i = 0; i < 1000000; ++i) deep = Json::array({std::move(deep)});
  JsonExtent all = json_extent(deep);
  EXPECT_EQ(all.depth, 1000000u);
  EXPECT_EQ(all.bytes, sizeof(Json) + 1000000 * json_container_bytes(false, 1));
  JsonExtent stopped = json_extent(deep, SIZE_MAX, 1000);
  EXPECT_TRUE(stopped.passed);
  EXPECT_EQ(stopped.depth, 1001u);
}

// A value taken apart by release_json: lists and maps of any nesting end empty, scalars stay,
// and a nesting far deeper than any recursion would survive is taken apart too.
TEST(JsonExtent, ReleasedValuesAreEmptiedFromTheInsideOut) {
  const char* cases[] = {"1",  "\"text\"", "[]", "{}", "[1,[2,[3]],{\"a\":[4,{\"b\":[]}]}]",
                         R"({"x":{"y":{"z":[[],[[]],{}]}},"w":"long text beyond fifteen bytes"})"};
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    Json v = parse_json(text).value();
    const Json scalar = v.is_structured() ? Json() : v;
    release_json(v);
    if (scalar.is_null())
      EXPECT_TRUE(v.empty()) << v.dump();
    else
      EXPECT_EQ(v, scalar);
  }
  Json deep = Json::array();
  Json* inner = &deep;
  for (int i = 0; i < 200000; ++i) {
    inner->push_back(i % 2 ? Json::array() : Json::object());
    inner = &inner->back();
    if (inner->is_object()) inner = &((*inner)["k"] = Json::array());
  }
  release_json(deep);
  EXPECT_TRUE(deep.empty());
}

TEST(JsonScalars, IntegerRanges) {
  struct Case {
    const char* in;
    const char* error;  // nullptr: accepted
  } u32_cases[] = {
      {"0", nullptr},
      {"4294967295", nullptr},
      {"-1", "invalid value: integer `-1`, expected u32 at line 1 column 2"},
      {"4294967296", "invalid value: integer `4294967296`, expected u32 at line 1 column 10"},
      {"1.0", "invalid type: floating point `1.0`, expected u32 at line 1 column 3"},
      {"1e2", "invalid type: floating point `100.0`, expected u32 at line 1 column 3"},
      {"80.5", "invalid type: floating point `80.5`, expected u32 at line 1 column 4"},
      {"\"22\"", "invalid type: string \"22\", expected u32 at line 1 column 4"},
      {"null", "invalid type: null, expected u32 at line 1 column 4"},
      {"true", "invalid type: boolean `true`, expected u32 at line 1 column 4"},
      {"[1]", "invalid type: sequence, expected u32 at line 1 column 1"},
  };
  for (const auto& c : u32_cases) {
    auto r = from_json_text<uint32_t>(c.in);
    if (!c.error) {
      EXPECT_TRUE(r.ok()) << c.in;
    } else {
      ASSERT_FALSE(r.ok()) << c.in;
      EXPECT_EQ(r.error().to_string(), c.error) << c.in;
    }
  }
  auto u16 = from_json_value<uint16_t>(Json(70000));
  ASSERT_FALSE(u16.ok());
  EXPECT_EQ(u16.error().to_string(), "invalid value: integer `70000`, expected u16");
  auto s = from_json_value<std::string>(Json(nullptr));
  EXPECT_EQ(s.error().to_string(), "invalid type: null, expected a string");
  EXPECT_EQ(from_json_text<int64_t>("-9223372036854775808").value(), std::numeric_limits<int64_t>::min());
}

struct Sample {
  std::string name;
  std::optional<std::string> note;
  uint32_t count = 7;
  std::vector<Sample> children;
};

}  // namespace

template <>
struct JsonCodec<Sample> {
  static void read(JsonReader& r, Sample& out) {
    static constexpr FieldDesc fields[] = {
        {"name", Presence::Required, "title"},
        {"note", Presence::Optional},
        {"count", Presence::Defaulted},
        {"children", Presence::Defaulted},
    };
    read_record(r, "Sample", fields, [&](size_t i) {
      switch (i) {
        case 0: out.name = r.read_string(); break;
        case 1: JsonCodec<std::optional<std::string>>::read(r, out.note); break;
        case 2: JsonCodec<uint32_t>::read(r, out.count); break;
        case 3: JsonCodec<std::vector<Sample>>::read(r, out.children); break;
      }
    });
  }
  static void write(JsonWriter& w, const Sample& v) {
    w.begin_object().field("name", v.name).field("note", v.note).field("count", v.count);
    w.field("children", v.children).end_object();
  }
};

namespace {

TEST(JsonRecords, FieldRules) {
  struct Case {
    const char* in;
    const char* out_or_error;
    bool ok;
  } cases[] = {
      {R"({"name":"a"})", R"({"name":"a","note":null,"count":7,"children":[]})", true},
      {R"({"title":"a","note":null,"x":{"deep":[1,{"y":2}]}})", R"({"name":"a","note":null,"count":7,"children":[]})", true},
      {R"(["a","n",3])", R"({"name":"a","note":"n","count":3,"children":[]})", true},
      {R"(["a"])", "invalid length 1, expected struct Sample with 4 elements at line 1 column 5", false},
      {R"(["a",null,1,[],5])", "trailing characters at line 1 column 16", false},
      {R"({"name":"a","name":"b"})", "duplicate field `name` at line 1 column 18", false},
      {R"({"title":"a","name":"b"})", "duplicate field `name` at line 1 column 19", false},
      {R"({"Name":"a"})", "missing field `name` at line 1 column 12", false},
      {R"({"name":"a","count":null})", "invalid type: null, expected u32 at line 1 column 24", false},
      {"{\"name\":\"a\",\n \"children\":[{\"note\":\"x\"}]}", "missing field `name` at line 2 column 25", false},
      {R"({"name":"a"} x)", "trailing characters at line 1 column 14", false},
      {R"(5)", "invalid type: integer `5`, expected struct Sample at line 1 column 1", false},
  };
  for (const auto& c : cases) {
    auto r = from_json_text<Sample>(c.in);
    if (c.ok) {
      ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().to_string();
      EXPECT_EQ(to_json_string(r.value()), c.out_or_error);
    } else {
      ASSERT_FALSE(r.ok()) << c.in;
      EXPECT_EQ(r.error().to_string(), c.out_or_error) << c.in;
    }
  }
  auto no_pos = from_json_value<Sample>(Json::object());
  EXPECT_EQ(no_pos.error().to_string(), "missing field `name`");
}

TEST(JsonEquality, Strict) {
  auto j = [](const char* t) { return parse_json(t).value(); };
  EXPECT_FALSE(json_equal(j("1"), j("1.0")));
  EXPECT_TRUE(json_equal(j("1"), Json(int64_t{1})));
  EXPECT_FALSE(json_equal(j("-1"), Json(uint64_t{1})));
  EXPECT_TRUE(json_equal(j(R"({"a":[1,"x"]})"), j(R"({"a":[1,"x"]})")));
  EXPECT_FALSE(json_equal(j(R"({"a":[1]})"), j(R"({"a":[1.0]})")));
  EXPECT_FALSE(json_equal(j("null"), j("false")));
  EXPECT_TRUE(json_equal(j("0.0"), j("-0.0")));
}

}  // namespace
}  // namespace vemro
