/*
 * Checks that reading a parsed JSON value into a C++ type gives either the value or one exact
 * error text. Most tests are tables: a row's function parses a document, reads it as the row's
 * type and folds success or failure into one string, which check compares with the expected one.
 * The tests' own records, enums and tagged variant become readable through json_shape overloads,
 * which have to be declared ahead of the tests that read them. The last tests look up command
 * arguments, where the same reader texts reappear behind a prefix that names the argument and the
 * command.
 */
#include "core/json_read.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/args.h"

namespace melvra::core::json {
namespace {

using nlohmann::json;

// "ok <value as JSON>" or the reader's error, so one table holds both.
template <typename T>
std::string outcome(const json& value) {
  // The new variable is already in scope inside its own initializer, so a bare read<T> would name
  // the variable and not the function template.
  auto read = melvra::core::json::read<T>(value);
  if (!read) return read.error();
  // The condition depends on T, so a type that json cannot be built from takes the other branch at
  // compile time instead of stopping the build. Such a type prints a bare "ok", which is what the
  // optional row in the container table expects.
  if constexpr (requires { json(*read); }) return "ok " + json(*read).dump();
  else return "ok";
}

template <typename T>
std::string outcome_of(const char* text) {
  // json::parse throws on malformed text, so the documents in the tables have to be well-formed
  // JSON. What the rows examine starts after parsing.
  return outcome<T>(json::parse(text));
}

// One table row. The reader is a plain function pointer, so an instantiation such as
// outcome_of<bool> and a handwritten function such as required_path fit in the same kind of table.
struct Case {
  std::string (*read)(const char*);
  const char* text;
  const char* expected;
};

void check(std::span<const Case> cases) {
  // EXPECT lets the rows after a failing one still run. The document goes into the message because
  // mismatches in all tables are reported from this one line.
  for (const auto& c : cases) EXPECT_EQ(c.read(c.text), c.expected) << "document: " << c.text;
}

TEST(JsonParse, RepeatedKeyKeepsItsLastValueAndKeysAscendByByte) {
  // The second "b" replaces the 1 with {"x":3}. The order follows the UTF-8 bytes: B is 0x42, a is
  // 0x61, b is 0x62 and é starts with 0xC3. The order of errors expected from records further down
  // rests on this sorting.
  const auto value = json::parse(R"({"b":1,"a":2,"b":{"x":3},"\u00e9":4,"B":5})");
  EXPECT_EQ(value.dump(), R"({"B":5,"a":2,"b":{"x":3},"é":4})");
}

// "invalid type" means the wrong kind of JSON value, and "invalid value" an integer outside the
// target's range: 4294967296 is 2^32, one past the largest u32. A float is refused for an integer
// even when it is whole, as with 120.0, while a double accepts an integer, so 1 reads as 1.0.
TEST(JsonRead, Scalars) {
  const Case cases[] = {
      {outcome_of<bool>, "true", "ok true"},
      {outcome_of<bool>, "false", "ok false"},
      {outcome_of<bool>, "1", "invalid type: integer `1`, expected a boolean"},
      {outcome_of<bool>, R"("true")", R"(invalid type: string "true", expected a boolean)"},
      {outcome_of<bool>, "null", "invalid type: null, expected a boolean"},

      {outcome_of<std::uint32_t>, "0", "ok 0"},
      {outcome_of<std::uint32_t>, "4294967295", "ok 4294967295"},
      {outcome_of<std::uint32_t>, "4294967296", "invalid value: integer `4294967296`, expected u32"},
      {outcome_of<std::uint32_t>, "-5", "invalid value: integer `-5`, expected u32"},
      {outcome_of<std::uint32_t>, "120.0", "invalid type: floating point `120.0`, expected u32"},
      {outcome_of<std::uint32_t>, "1e2", "invalid type: floating point `100.0`, expected u32"},
      {outcome_of<std::uint32_t>, "1.5", "invalid type: floating point `1.5`, expected u32"},
      {outcome_of<std::uint32_t>, R"("5")", R"(invalid type: string "5", expected u32)"},
      {outcome_of<std::uint32_t>, "true", "invalid type: boolean `true`, expected u32"},
      {outcome_of<std::uint32_t>, "[]", "invalid type: sequence, expected u32"},
      {outcome_of<std::uint32_t>, "{}", "invalid type: map, expected u32"},

      {outcome_of<std::uint64_t>, "18446744073709551615", "ok 18446744073709551615"},
      {outcome_of<std::uint64_t>, "-1", "invalid value: integer `-1`, expected u64"},
      // Beyond 64 bits the parser keeps only a float.
      {outcome_of<std::uint64_t>, "18446744073709551616",
       "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {outcome_of<std::int64_t>, "-9223372036854775808", "ok -9223372036854775808"},
      {outcome_of<std::int64_t>, "9223372036854775807", "ok 9223372036854775807"},
      {outcome_of<std::int64_t>, "9223372036854775808", "invalid value: integer `9223372036854775808`, expected i64"},
      {outcome_of<std::int64_t>, "1.0", "invalid type: floating point `1.0`, expected i64"},

      {outcome_of<double>, "1", "ok 1.0"},
      {outcome_of<double>, "-2", "ok -2.0"},
      {outcome_of<double>, "0.25", "ok 0.25"},
      {outcome_of<double>, R"("1")", R"(invalid type: string "1", expected f64)"},

      {outcome_of<std::string>, R"("x")", R"(ok "x")"},
      {outcome_of<std::string>, "5", "invalid type: integer `5`, expected a string"},
      {outcome_of<std::string>, "null", "invalid type: null, expected a string"},
  };
  check(cases);
}

// An entry's or element's error is passed on as it stands, with no key or index: [1,true] reports
// just the boolean. An optional turns null into its empty state and otherwise expects its inner
// type, so its error says u32 and does not mention the optional.
TEST(JsonRead, ContainersAndPassthrough) {
  using Map = std::map<std::string, std::uint32_t>;
  const Case cases[] = {
      {outcome_of<Map>, "{}", "ok {}"},
      {outcome_of<Map>, R"({"b":2,"a":1})", R"(ok {"a":1,"b":2})"},
      {outcome_of<Map>, "[]", "invalid type: sequence, expected a map"},
      // Entries are read in key order: `a` fails before `b`.
      {outcome_of<Map>, R"({"b":"x","a":-1})", "invalid value: integer `-1`, expected u32"},

      {outcome_of<std::vector<std::uint32_t>>, "[1,2]", "ok [1,2]"},
      {outcome_of<std::vector<std::uint32_t>>, "[1,true]", "invalid type: boolean `true`, expected u32"},
      {outcome_of<std::vector<std::uint32_t>>, "{}", "invalid type: map, expected a sequence"},

      {outcome_of<std::optional<std::uint32_t>>, "null", "ok"},
      {outcome_of<std::optional<std::uint32_t>>, R"("x")", R"(invalid type: string "x", expected u32)"},

      {outcome_of<json>, R"({"any":[1,null,"x"]})", R"(ok {"any":[1,null,"x"]})"},
      {outcome_of<json>, "null", "ok null"},
  };
  check(cases);
  // The table can show no more than "ok" for an optional, so its content and its emptiness are
  // checked directly.
  EXPECT_EQ(read<std::optional<std::uint32_t>>(json(7)).value(), 7u);
  EXPECT_FALSE(read<std::optional<std::uint32_t>>(json(nullptr)).value().has_value());
}

// The parser stores a non-negative integer as unsigned, while an int given in code is stored as
// signed. A reader that knew only the unsigned kind would pass the tables above and fail here.
TEST(JsonRead, ValuesBuiltInCodeReadLikeParsedOnes) {
  // A literal 5 in code is stored as a signed integer.
  EXPECT_EQ(read<std::uint32_t>(json(5)).value(), 5u);
  EXPECT_EQ(read<std::uint32_t>(json(-5)).error(), "invalid value: integer `-5`, expected u32");
  // A positive number in signed storage still needs the upper bound: 2^40 is 1099511627776, past
  // the u32 maximum of 4294967295.
  EXPECT_EQ(read<std::uint32_t>(json(std::int64_t{1} << 40)).error(),
            "invalid value: integer `1099511627776`, expected u32");
}

TEST(JsonErrorText, UnexpectedStringsAreQuotedAndEscaped) {
  // The expected text is a raw string, so its \n is a backslash followed by a letter: real line
  // breaks and tabs have to come out as visible escapes.
  EXPECT_EQ(unexpected_text(json("a\"b\\c\n\t\r")), R"(string "a\"b\\c\n\t\r")");
  EXPECT_EQ(unexpected_text(json(std::string("\x01\x7f\0", 3))), R"(string "\u{1}\u{7f}\0")");
  // U+0085 is a control character that takes two bytes in UTF-8, so escaping has to go by
  // character and not by byte. The printable é and the single quote stay as they are.
  EXPECT_EQ(unexpected_text(json("\u0085 \u00e9 '")), "string \"\\u{85} \u00e9 '\"");
}

TEST(JsonErrorText, FloatsAlwaysShowAFractionOrAnExponent) {
  // Plain decimals are expected for 1e-5 and 1e15, an exponent for 1e-7 and 1e16. The digits are
  // the shortest that read back to the same double, so 0.1 has no tail, and negative zero keeps
  // its sign. 9007199254740993 is 2^53 + 1, which a double cannot hold, so the literal itself is
  // already ...992.
  const std::pair<double, const char*> cases[] = {
      {120.0, "120.0"},       {1.5, "1.5"},           {-2.5, "-2.5"},
      {0.1, "0.1"},           {123.456, "123.456"},   {0.0, "0.0"},
      {-0.0, "-0.0"},         {1e-5, "0.00001"},      {1.25e-5, "0.0000125"},
      {1e-7, "1e-7"},         {1.5e-7, "1.5e-7"},     {1e15, "1000000000000000.0"},
      {1e16, "1e16"},         {1.5e300, "1.5e300"},   {12345678.9, "12345678.9"},
      {9007199254740993.0, "9007199254740992.0"},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(float_text(value), expected) << value;
}

TEST(JsonErrorText, UnknownVariantListsTheNames) {
  // None, one, two and more names each have their own wording. std::span(names, n) takes the first
  // n entries, and the last call passes the whole array.
  const std::string_view names[] = {"a", "b", "c"};
  EXPECT_EQ(unknown_variant("x", std::span(names, 0)), "unknown variant `x`, there are no variants");
  EXPECT_EQ(unknown_variant("x", std::span(names, 1)), "unknown variant `x`, expected `a`");
  EXPECT_EQ(unknown_variant("x", std::span(names, 2)), "unknown variant `x`, expected `a` or `b`");
  EXPECT_EQ(unknown_variant("x", names), "unknown variant `x`, expected one of `a`, `b`, `c`");
}

// ---- records ------------------------------------------------------------

struct Track {
  std::string title;
  // The default does not make the field optional: {"title":"a"} is refused with a missing `plays`.
  std::uint32_t plays = 0;
  // Left out and null both read as nullopt. In the array form its place still has to be filled, so
  // ["a",1] is refused and ["a",1,null] is accepted.
  std::optional<std::string> cover_art;
  bool operator==(const Track&) const = default;
};

// The order of the fields matters twice: array elements fill them by position, and missing ones
// are reported in this order. The name given to also is a second key for the same member, yet
// errors use the first name, as in "duplicate field `cover_art`".
constexpr auto json_shape(tag<Track>) {
  return record("Track",
                field("title", &Track::title),
                field("plays", &Track::plays),
                field("cover_art", &Track::cover_art).also("coverArt"));
}

// A record with a single field, which brings out the singular "with 1 element" where Track gives
// "with 3 elements".
struct Only {
  bool flag = false;
};

constexpr auto json_shape(tag<Only>) { return record("Only", field("flag", &Only::flag)); }

TEST(JsonRecord, Accepted) {
  // Unknown keys are ignored whatever they hold, and names are case-sensitive, so "Title":5 raises
  // no type error. The repeated title is no duplicate for the reader, because the parser has
  // already kept just the last one.
  const std::pair<const char*, Track> cases[] = {
      {R"({"title":"a","plays":1})", {"a", 1, std::nullopt}},
      {R"({"title":"a","plays":1,"cover_art":null})", {"a", 1, std::nullopt}},
      {R"({"title":"a","plays":1,"cover_art":"c"})", {"a", 1, "c"}},
      {R"({"title":"a","plays":1,"coverArt":"c"})", {"a", 1, "c"}},
      {R"({"title":"a","plays":1,"extra":{"x":[1,"y"]},"Title":5})", {"a", 1, std::nullopt}},
      {R"({"title":"a","plays":1,"title":"b"})", {"b", 1, std::nullopt}},
      {R"(["a",1,null])", {"a", 1, std::nullopt}},
      {R"(["a",1,"c"])", {"a", 1, "c"}},
  };
  for (const auto& [text, expected] : cases) {
    auto track = read<Track>(json::parse(text));
    // ASSERT has to end the test here, because the lines below dereference the result. The
    // message's call to error() is evaluated only on failure, when there is an error to show.
    ASSERT_TRUE(track.has_value()) << text << ": " << track.error();
    EXPECT_EQ(*track, expected) << text;
  }
}

TEST(JsonRecord, Refused) {
  // Extra array elements are refused, although extra object keys are ignored. An optional field
  // does not turn a wrong type into an empty value: "cover_art":5 is still an error.
  const Case cases[] = {
      {outcome_of<Track>, R"({"title":"a"})", "missing field `plays`"},
      // Missing fields are reported in declaration order.
      {outcome_of<Track>, "{}", "missing field `title`"},
      // A wrong type is found while visiting keys, before any missing field.
      {outcome_of<Track>, R"({"plays":"x"})", R"(invalid type: string "x", expected u32)"},
      // Keys are visited in byte order, not in declaration order.
      {outcome_of<Track>, R"({"title":5,"plays":"x"})", R"(invalid type: string "x", expected u32)"},
      {outcome_of<Track>, R"({"title":"a","plays":1,"cover_art":"c","coverArt":"d"})", "duplicate field `cover_art`"},
      // `coverArt` sorts before `cover_art`, so its type error comes first.
      {outcome_of<Track>, R"({"title":"a","plays":1,"cover_art":"c","coverArt":5})",
       "invalid type: integer `5`, expected a string"},
      {outcome_of<Track>, R"({"title":"a","plays":1,"cover_art":5})", "invalid type: integer `5`, expected a string"},
      {outcome_of<Track>, R"(["a",1])", "invalid length 2, expected struct Track with 3 elements"},
      {outcome_of<Track>, R"(["a",1,null,4])", "invalid length 4, expected struct Track with 3 elements"},
      {outcome_of<Track>, "[]", "invalid length 0, expected struct Track with 3 elements"},
      // Elements are read in order; a bad one is reported before the length.
      {outcome_of<Track>, "[5]", "invalid type: integer `5`, expected a string"},
      {outcome_of<Track>, R"("x")", R"(invalid type: string "x", expected struct Track)"},
      {outcome_of<Track>, "null", "invalid type: null, expected struct Track"},
      {outcome_of<Track>, "5", "invalid type: integer `5`, expected struct Track"},
      {outcome_of<Only>, "[]", "invalid length 0, expected struct Only with 1 element"},
      {outcome_of<Only>, "[true,true]", "invalid length 2, expected struct Only with 1 element"},
  };
  check(cases);
}

// ---- unit-variant enums -------------------------------------------------

enum class StorageAction { check, clear_audio };

// The strings are the names JSON carries, and case counts, so "CHECK" is unknown. With two names
// the error reads "`check` or `clear_audio`".
constexpr auto json_shape(tag<StorageAction>) {
  return enumeration("StorageAction",
                     unit("check", StorageAction::check),
                     unit("clear_audio", StorageAction::clear_audio));
}

// Three values, so that the unknown-variant error uses its "one of" wording.
enum class Letter { a, b, c };

constexpr auto json_shape(tag<Letter>) {
  return enumeration("Letter", unit("a", Letter::a), unit("b", Letter::b), unit("c", Letter::c));
}

// A value may be given as its bare name or as an object whose single key is the name and whose
// value is null.
TEST(JsonEnum, AcceptedForms) {
  EXPECT_EQ(read<StorageAction>(json::parse(R"("check")")).value(), StorageAction::check);
  EXPECT_EQ(read<StorageAction>(json::parse(R"("clear_audio")")).value(), StorageAction::clear_audio);
  EXPECT_EQ(read<StorageAction>(json::parse(R"({"clear_audio":null})")).value(), StorageAction::clear_audio);
  EXPECT_EQ(read<Letter>(json::parse(R"("c")")).value(), Letter::c);
}

TEST(JsonEnum, Refused) {
  // In the object form the number of keys, the name and the value under it each have their own
  // error. A one-element array is not taken as a third form.
  const Case cases[] = {
      {outcome_of<StorageAction>, R"("CHECK")", "unknown variant `CHECK`, expected `check` or `clear_audio`"},
      {outcome_of<StorageAction>, R"({"CHECK":null})", "unknown variant `CHECK`, expected `check` or `clear_audio`"},
      {outcome_of<StorageAction>, R"({"check":5})", "invalid type: integer `5`, expected unit"},
      {outcome_of<StorageAction>, "{}", "invalid value: map, expected map with a single key"},
      {outcome_of<StorageAction>, R"({"check":null,"clear_audio":null})",
       "invalid value: map, expected map with a single key"},
      {outcome_of<StorageAction>, "5", "invalid type: integer `5`, expected string or map"},
      {outcome_of<StorageAction>, "null", "invalid type: null, expected string or map"},
      {outcome_of<StorageAction>, R"(["check"])", "invalid type: sequence, expected string or map"},
      {outcome_of<Letter>, R"("d")", "unknown variant `d`, expected one of `a`, `b`, `c`"},
  };
  check(cases);
}

// ---- records chosen by their `action` field -----------------------------

struct Add {
  std::string path;
  // std::variant compares through the operator== of its alternatives, so comparing two Edit values
  // needs one on both records.
  bool operator==(const Add&) const = default;
};
struct Remove {
  std::uint32_t index = 0;
  bool operator==(const Remove&) const = default;
};
using Edit = std::variant<Add, Remove>;

constexpr auto json_shape(tag<Add>) { return record("Add", field("path", &Add::path)); }
constexpr auto json_shape(tag<Remove>) { return record("Remove", field("index", &Remove::index)); }
// Each alternative ties one value of `action` to a record. The shapes of Add and Remove do not
// list `action` themselves.
constexpr auto json_shape(tag<Edit>) {
  return tagged<Edit>("Edit", "action", alternative<Add>("add"), alternative<Remove>("remove"));
}

TEST(JsonTagged, Accepted) {
  // Where `action` stands in the object makes no difference. In the array form the first element
  // is the tag and the others fill the chosen record by position, so ["remove",3] sets index to 3.
  const std::pair<const char*, Edit> cases[] = {
      {R"({"action":"add","path":"/x"})", Add{"/x"}},
      {R"({"path":"/x","extra":1,"action":"add"})", Add{"/x"}},
      {R"({"action":"remove","index":3})", Remove{3}},
      {R"(["remove",3])", Remove{3}},
  };
  for (const auto& [text, expected] : cases) {
    auto edit = read<Edit>(json::parse(text));
    ASSERT_TRUE(edit.has_value()) << text << ": " << edit.error();
    EXPECT_EQ(*edit, expected) << text;
  }
}

TEST(JsonTagged, Refused) {
  // The tag is taken off before an array is counted: ["remove",3,4] leaves two elements for
  // Remove's single field, hence "length 2". An empty array has no tag and gives the same error as
  // an object without `action`.
  const Case cases[] = {
      {outcome_of<Edit>, R"({"path":"/x"})", "missing field `action`"},
      {outcome_of<Edit>, "[]", "missing field `action`"},
      {outcome_of<Edit>, R"({"action":"move"})", "unknown variant `move`, expected `add` or `remove`"},
      {outcome_of<Edit>, R"({"action":"add"})", "missing field `path`"},
      {outcome_of<Edit>, R"({"action":"remove","index":-1})", "invalid value: integer `-1`, expected u32"},
      {outcome_of<Edit>, R"(["remove",3,4])", "invalid length 2, expected struct Remove with 1 element"},
      {outcome_of<Edit>, R"({"action":5})", "invalid type: integer `5`, expected variant identifier"},
      {outcome_of<Edit>, R"("add")", R"(invalid type: string "add", expected internally tagged enum Edit)"},
  };
  check(cases);
}

// ---- command arguments --------------------------------------------------

std::string required_path(const char* text) {
  // The parsed text stands for all arguments of the command "storage". A found string is printed
  // bare, without the JSON quotes that outcome would add.
  auto path = args::required<std::string>(json::parse(text), "path", "storage");
  return path ? "ok " + *path : path.error();
}

// The result has two levels: the outer one fails for an argument of the wrong type, the inner one
// is empty for an absent argument. Both are checked before the double dereference.
std::string optional_path(const char* text) {
  auto path = args::optional<std::string>(json::parse(text), "path", "storage");
  if (!path) return path.error();
  return *path ? "ok " + **path : "ok empty";
}

TEST(CommandArgs, Texts) {
  // For a required argument, null is present but of the wrong type, so its text differs from that
  // of a missing key. The optional lookup gives empty for null, for a missing key and for
  // arguments that are not an object, but still refuses a 5.
  const Case cases[] = {
      {required_path, R"({"path":"x","other":1})", "ok x"},
      {required_path, "{}", "invalid args `path` for command `storage`: command storage missing required key path"},
      {required_path, "[\"x\"]", "invalid args `path` for command `storage`: command storage missing required key path"},
      {required_path, "null", "invalid args `path` for command `storage`: command storage missing required key path"},
      {required_path, R"({"path":5})", "invalid args `path` for command `storage`: invalid type: integer `5`, expected a string"},
      {required_path, R"({"path":null})", "invalid args `path` for command `storage`: invalid type: null, expected a string"},
      {optional_path, R"({"path":"x"})", "ok x"},
      {optional_path, "{}", "ok empty"},
      {optional_path, R"({"path":null})", "ok empty"},
      {optional_path, R"("x")", "ok empty"},
      {optional_path, R"({"path":5})", "invalid args `path` for command `storage`: invalid type: integer `5`, expected a string"},
  };
  check(cases);
}

TEST(CommandArgs, ReadsRecordsAndEnums) {
  const auto invoke = json::parse(R"({"action":{"check":null},"track":["a",1,null]})");
  EXPECT_EQ(args::required<StorageAction>(invoke, "action", "storage").value(), StorageAction::check);
  // The parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(args::required<Track>(invoke, "track", "storage").value(), (Track{"a", 1, std::nullopt}));
  // The argument exists but is an empty record, so the record's own error follows the prefix
  // instead of "missing required key".
  EXPECT_EQ(args::required<Track>(json::parse(R"({"track":{}})"), "track", "play").error(),
            "invalid args `track` for command `play`: missing field `title`");
}

}  // namespace
}  // namespace melvra::core::json
