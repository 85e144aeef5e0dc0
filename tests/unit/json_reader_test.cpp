/*
 * Exercises the JSON reader from three sides: request bodies parsed into Fields, free-standing
 * values from parseValue, and truncateToInt64, which turns a parsed double into an id.
 * Table-driven suites pair a named input with its expected outcome, and single tests cover what a
 * table can't show, such as moves, storage and nesting depth. A body goes through Fields::parse
 * first, and only then do readString, readNumber or find look a field up by name. The tests also
 * fix what a failed call leaves behind: earlier fields and output variables stay as they were.
 */
#include "api/json_reader.h"

#include <gtest/gtest.h>

#include <boost/json/monotonic_resource.hpp>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <string>

namespace qm::json {
namespace {

using namespace std::string_literals;

// The result expected for any double that has no int64_t counterpart: NaN, the infinities and
// values outside the range.
constexpr int64_t kInt64Min = std::numeric_limits<int64_t>::min();
// U+FFFD in UTF-8, three bytes long. The reader puts it where a string holds invalid UTF-8 or an
// unpaired surrogate escape.
const std::string kReplacement = "\xEF\xBF\xBD";

// Builds inner wrapped in depth lists, so nested(3, "x") is [[[x]]]. Depth 0 gives inner alone.
std::string nested(size_t depth, std::string_view inner = "") {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

// A body holding one object whose field "a" is nested `depth` levels deep in total.
std::string objectNested(size_t depth) { return "{\"a\":" + nested(depth - 1) + "}"; }

// The body is a std::string rather than a C string because one case carries a NUL byte in its
// middle, where a C string would end.
struct RefusedCase {
  const char* name;
  std::string body;
};
// GoogleTest finds this overload by argument-dependent lookup and prints the case's name on
// failure, instead of a dump of the struct's contents.
void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class BodyRefused : public testing::TestWithParam<RefusedCase> {};

// Parses a good body before the refused one into the same Fields, so the test sees both the
// refusal and that it had no effect on what was there.
TEST_P(BodyRefused, IsInvalidJson) {
  Fields fields;
  ASSERT_TRUE(Fields::parse(R"({"kept":"x"})", &fields));
  EXPECT_FALSE(Fields::parse(GetParam().body, &fields));
  // A refused body leaves the earlier fields alone.
  std::string kept;
  EXPECT_TRUE(fields.readString("kept", &kept));
}

// The body must start with an object, or null, after nothing but space, tab, CR or LF. Two cases
// need care. RawNulInString has the s suffix, without which the literal would stop at the NUL and
// test a truncated body. OverflowJustPastMax lies just above the midpoint between DBL_MAX and
// 2^1024, about 1.79769313486231581e308, so it rounds to infinity and is refused. The lambda turns
// the names into test names, so they must be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Rules, BodyRefused,
    testing::Values(
        RefusedCase{"Empty", ""}, RefusedCase{"Blanks", "   "},
        RefusedCase{"AllWhiteSpace", " \t\r\n "}, RefusedCase{"FormFeedIsNotWhiteSpace", "\f{}"},
        RefusedCase{"ByteOrderMark", "\xEF\xBB\xBF{}"}, RefusedCase{"EmptyList", "[]"},
        RefusedCase{"List", "[{\"a\":1}]"}, RefusedCase{"String", "\"x\""},
        RefusedCase{"Number", "12"}, RefusedCase{"True", "true"}, RefusedCase{"False", "false"},
        RefusedCase{"EndsInsideValue", "{\"a\":"}, RefusedCase{"EndsBeforeClose", "{\"a\":1"},
        RefusedCase{"EndsInsideString", "{\"a\":\"x"}, RefusedCase{"OnlyOpenBrace", "{"},
        RefusedCase{"CloseBrace", "}"}, RefusedCase{"TruncatedNull", "nul"},
        RefusedCase{"SingleQuotes", "{'a':1}"}, RefusedCase{"TrailingComma", "{\"a\":1,}"},
        RefusedCase{"Comment", "/* c */{}"}, RefusedCase{"LeadingZero", "{\"a\":01}"},
        RefusedCase{"NaN", "{\"a\":NaN}"}, RefusedCase{"PlusSign", "{\"a\":+1}"},
        RefusedCase{"RawControlInString", "{\"a\":\"\x01\"}"},
        RefusedCase{"RawNulInString", "{\"a\":\"\0\"}"s},
        RefusedCase{"UnknownEscape", "{\"a\":\"\\x\"}"},
        RefusedCase{"ShortUnicodeEscape", "{\"a\":\"\\u12\"}"},
        RefusedCase{"InvalidByteOutsideString", "{\"a\":1\xFF}"},
        RefusedCase{"Overflow", "{\"a\":1e400}"}, RefusedCase{"NegativeOverflow", "{\"a\":-1e400}"},
        RefusedCase{"OverflowJustPastMax", "{\"a\":1.7976931348623159e308}"},
        RefusedCase{"OverflowDeepInside", "{\"a\":[{\"b\":[1, 2e308]}]}"},
        RefusedCase{"NestedTooDeep", objectNested(10001)}),
    [](const auto& info) { return std::string(info.param.name); });

// The body is the raw text to parse, and both strings may hold NUL or invalid bytes, which is why
// they are std::string.
struct StringCase {
  const char* name;
  std::string body;
  std::string expected;  // the field "a"
};
void PrintTo(const StringCase& c, std::ostream* os) { *os << c.name; }

class StringField : public testing::TestWithParam<StringCase> {};

// Reads back the whole field as bytes, so a wrong number of replacement characters fails just as a
// wrong character does.
TEST_P(StringField, ReadsDecodedAndRepaired) {
  Fields fields;
  ASSERT_TRUE(Fields::parse(GetParam().body, &fields));
  std::string value;
  ASSERT_TRUE(fields.readString("a", &value));
  EXPECT_EQ(value, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, StringField,
    testing::Values(
        StringCase{"Plain", R"({"a":"x"})", "x"},
        StringCase{"LeadingWhiteSpace", " \r\n\t{\"a\":\"x\"}", "x"},
        StringCase{"TrailingTextIgnored", R"({"a":"x"} this is not JSON {)", "x"},
        StringCase{"TrailingBracesIgnored", R"({"a":"x"}}}])", "x"},
        StringCase{"TrailingInvalidBytesIgnored", "{\"a\":\"x\"}\xFF\xFE\"\\uD800", "x"},
        StringCase{"LastDuplicateWins", R"({"a":"first","b":1,"a":"second"})", "second"},
        StringCase{"ShortEscapes", R"({"a":"\"\\\/\b\f\n\r\t"})", "\"\\/\b\f\n\r\t"},
        StringCase{"EscapedNul", R"({"a":"x\u0000y"})", "x\0y"s},
        StringCase{"UnicodeEscape", R"({"a":"\u00e9\u20AC"})", "\xC3\xA9\xE2\x82\xAC"},
        StringCase{"SurrogatePair", R"({"a":"\ud83d\uDE00"})", "\xF0\x9F\x98\x80"},
        StringCase{"LoneHighSurrogate", R"({"a":"\uD800"})", kReplacement},
        StringCase{"LoneLowSurrogate", R"({"a":"\udc00"})", kReplacement},
        StringCase{"HighThenPlainEscape", R"({"a":"\uD800\u0041"})", kReplacement + "A"},
        StringCase{"HighThenLetter", R"({"a":"\uD800x"})", kReplacement + "x"},
        StringCase{"HighAtEnd", R"({"a":"x\uDBFF"})", "x" + kReplacement},
        StringCase{"HighThenPair", R"({"a":"\uD800\uD800\uDC00"})",
                   kReplacement + "\xF0\x90\x80\x80"},
        StringCase{"LowThenHigh", R"({"a":"\uDC00\uD800"})", kReplacement + kReplacement},
        StringCase{"HighThenShortEscape", R"({"a":"\uD800\n"})", kReplacement + "\n"},
        StringCase{"EscapedBackslashBeforeU", R"({"a":"\\uD800"})", "\\uD800"},
        StringCase{"BackslashThenLoneSurrogate", R"({"a":"\\\uD800"})", "\\" + kReplacement},
        StringCase{"EscapedQuoteKeepsStringOpen", R"({"a":"\"\uD800"})", "\"" + kReplacement},
        StringCase{"SurrogateInEarlierField", R"({"b":"\uDFFF","a":"x"})", "x"},
        StringCase{"ValidMultiByteKept", "{\"a\":\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"}",
                   "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        StringCase{"DeleteKept", "{\"a\":\"\x7F\"}", "\x7F"},
        StringCase{"InvalidByte", "{\"a\":\"x\xFFy\"}", "x" + kReplacement + "y"},
        StringCase{"LoneContinuation", "{\"a\":\"\x80\"}", kReplacement},
        StringCase{"TruncatedSequenceIsOneSubpart", "{\"a\":\"\xE2\x82x\"}", kReplacement + "x"},
        StringCase{"TruncatedBeforeQuote", "{\"a\":\"\xF0\x9F\x98\"}", kReplacement},
        StringCase{"EncodedSurrogateIsThree", "{\"a\":\"\xED\xA0\x80\"}",
                   kReplacement + kReplacement + kReplacement},
        StringCase{"OverlongIsTwo", "{\"a\":\"\xC0\xAF\"}", kReplacement + kReplacement},
        StringCase{"AboveMaxIsFour", "{\"a\":\"\xF4\x90\x80\x80\"}",
                   kReplacement + kReplacement + kReplacement + kReplacement},
        StringCase{"BothRepairsTogether", "{\"a\":\"\xFF\\uD800\xC3\"}",
                   kReplacement + kReplacement + kReplacement},
        StringCase{"RepairWithTrailingText", "{\"a\":\"\xFF\"} \"\\uD800 \xFF", kReplacement}),
    [](const auto& info) { return std::string(info.param.name); });

// Field names are repaired like values, so a lookup must use the repaired name. The first key
// holds a raw invalid byte and the second an unpaired escape, which covers both kinds of repair.
TEST(BodyReader, RepairsKeysToo) {
  Fields fields;
  ASSERT_TRUE(Fields::parse("{\"k\xFF\":\"x\",\"\\uDC00\":\"y\"}", &fields));
  std::string value;
  EXPECT_TRUE(fields.readString("k" + kReplacement, &value));
  EXPECT_EQ(value, "x");
  EXPECT_TRUE(fields.readString(kReplacement, &value));
  EXPECT_EQ(value, "y");
}

// The text is pasted unquoted into a body, so it must be a valid JSON number by itself.
struct NumberCase {
  const char* name;
  std::string text;  // the JSON number
  double expected;
};
void PrintTo(const NumberCase& c, std::ostream* os) { *os << c.name; }

class NumberField : public testing::TestWithParam<NumberCase> {};

// Compares for exact equality, with no tolerance, since the reader must give the nearest double.
// The sign is checked separately because -0.0 == 0.0 is true and would hide a lost minus sign.
TEST_P(NumberField, ReadsCorrectlyRoundedDouble) {
  Fields fields;
  ASSERT_TRUE(Fields::parse("{\"n\":" + GetParam().text + "}", &fields));
  // Boost.JSON would by itself hold 42 as an integer, and as_double() on such a value fails.
  // Callers can rely on a single number kind only while this holds.
  ASSERT_TRUE(fields.find("n")->is_double()) << "every number is held as a double";
  double value;
  ASSERT_TRUE(fields.readNumber("n", &value));
  EXPECT_EQ(value, GetParam().expected);
  EXPECT_EQ(std::signbit(value), std::signbit(GetParam().expected));
}

// The integers test rounding as well as range: 9007199254740993 is 2^53 + 1, midway between two
// doubles, and goes to the even one, 9007199254740992. INT64_MAX becomes 2^63. At the top,
// 1.7976931348623158e308 is still below the midpoint to 2^1024 and so rounds down to DBL_MAX. At
// the bottom, 2.4e-324 is less than half the smallest subnormal, about 2.47e-324, and becomes
// zero. Underflow is accepted, whereas overflow is refused.
INSTANTIATE_TEST_SUITE_P(
    Rules, NumberField,
    testing::Values(NumberCase{"Integer", "42", 42.0}, NumberCase{"Negative", "-7", -7.0},
                    NumberCase{"Zero", "0", 0.0}, NumberCase{"NegativeZero", "-0", -0.0},
                    NumberCase{"NegativeZeroFraction", "-0.0", -0.0},
                    NumberCase{"Fraction", "2.9", 2.9}, NumberCase{"Exponent", "1E+3", 1000.0},
                    NumberCase{"NegativeExponent", "25e-1", 2.5},
                    NumberCase{"Int64Max", "9223372036854775807", 9223372036854775807.0},
                    NumberCase{"Int64Min", "-9223372036854775808", -9223372036854775808.0},
                    NumberCase{"Uint64Max", "18446744073709551615", 18446744073709551615.0},
                    NumberCase{"BeyondSixtyFourBits", "100000000000000000000", 1e20},
                    NumberCase{"RoundsHalfToEven", "9007199254740993", 9007199254740992.0},
                    NumberCase{"LargestDouble", "1.7976931348623157e308", DBL_MAX},
                    NumberCase{"RoundsDownToLargest", "1.7976931348623158e308", DBL_MAX},
                    NumberCase{"SmallestSubnormal", "4.9e-324", 4.9406564584124654e-324},
                    NumberCase{"UnderflowIsZero", "1e-400", 0.0},
                    NumberCase{"NegativeUnderflowIsNegativeZero", "-1e-400", -0.0},
                    NumberCase{"UnderflowBelowHalfSubnormal", "2.4e-324", 0.0},
                    // Decimal texts that a quick conversion rounds to a neighbouring double.
                    NumberCase{"HardRounding1", "8.55024274104704096e43", 8.55024274104704096e43},
                    NumberCase{"HardRounding2", "8.0953089712080544e-210", 8.0953089712080544e-210},
                    NumberCase{"HardRounding3", "9.33614484192807116552234e113",
                               9.33614484192807116552234e113},
                    NumberCase{"HardRounding4", "2.003578644190484796990218e-168",
                               2.003578644190484796990218e-168}),
    [](const auto& info) { return std::string(info.param.name); });

// A null body is accepted, and unlike a refused one it replaces the earlier fields with none. Text
// after the null is ignored, as it is after an object.
TEST(BodyReader, NullGivesNoFields) {
  for (std::string body : {"null", " null ", "null trailing text", "null}"}) {
    Fields fields;
    // Puts a field in place first, so that one surviving the null would be noticed.
    ASSERT_TRUE(Fields::parse(R"({"a":"x"})", &fields));
    ASSERT_TRUE(Fields::parse(body, &fields)) << body;
    std::string text;
    EXPECT_FALSE(fields.readString("a", &text)) << body;
    EXPECT_EQ(fields.find("a"), nullptr) << body;
  }
}

// The readers convert nothing: the string "1" is not a number, and the number 1 is not a string. A
// refusal, whether for a wrong type or a missing field, must leave the output variable alone.
TEST(BodyReader, TypedReadersRefuseOtherTypes) {
  Fields fields;
  ASSERT_TRUE(Fields::parse(
      R"({"s":"1","n":1,"t":true,"z":null,"l":[1],"o":{"s":"x"},"secretKey":"k"})", &fields));
  std::string text = "untouched";
  double number = -1;
  // The last two differ from the existing secretKey only in case, so they show that names are
  // matched case-sensitively.
  for (const char* key : {"n", "t", "z", "l", "o", "missing", "SecretKey", "secretkey"}) {
    EXPECT_FALSE(fields.readString(key, &text)) << key;
  }
  for (const char* key : {"s", "t", "z", "l", "o", "missing"}) {
    EXPECT_FALSE(fields.readNumber(key, &number)) << key;
  }
  EXPECT_EQ(text, "untouched");
  EXPECT_EQ(number, -1);

  EXPECT_TRUE(fields.readString("s", &text));
  EXPECT_EQ(text, "1");
  EXPECT_TRUE(fields.readNumber("n", &number));
  EXPECT_EQ(number, 1.0);
  EXPECT_TRUE(fields.readString("secretKey", &text));
  EXPECT_EQ(text, "k");
  // Lists, objects and null have no typed reader here and are reached through find(), which gives
  // a null pointer only when the field is absent. A field holding null is therefore found, and
  // differs from a missing one.
  const boost::json::value* object = fields.find("o");
  ASSERT_NE(object, nullptr);
  EXPECT_EQ(object->at("s").as_string(), "x");
  EXPECT_TRUE(fields.find("z")->is_null());
  EXPECT_EQ(fields.find("l")->as_array().size(), 1u);
}

// Covers both move construction and move assignment onto an object that already has fields. The
// text is too long for the string's inline buffer, so its characters live in separately allocated
// memory, which has to stay valid after the move.
TEST(BodyReader, FieldsSurviveMove) {
  Fields fields;
  ASSERT_TRUE(
      Fields::parse(R"({"a":"a long enough text to live outside the value itself"})", &fields));
  Fields moved(std::move(fields));
  Fields assigned;
  ASSERT_TRUE(Fields::parse(R"({"b":"earlier"})", &assigned));
  // Assignment replaces the fields and doesn't merge them, hence the check below that "b" is gone.
  assigned = std::move(moved);
  std::string value;
  EXPECT_TRUE(assigned.readString("a", &value));
  EXPECT_EQ(value, "a long enough text to live outside the value itself");
  EXPECT_FALSE(assigned.readString("b", &value));
}

// The object counts as a level too: objectNested(10000) is one object around 9999 lists and
// passes, and one more list fails. parseValue has the same limit, so 10000 plain lists pass and
// 10001 don't.
TEST(BodyReader, NestingLimitIsExact) {
  Fields fields;
  EXPECT_TRUE(Fields::parse(objectNested(10000), &fields));
  EXPECT_FALSE(Fields::parse(objectNested(10001), &fields));
  EXPECT_TRUE(parseValue(nested(10000)).has_value());
  EXPECT_FALSE(parseValue(nested(10001)).has_value());
  // Far deeper than the limit must fail cleanly, not exhaust the stack.
  EXPECT_FALSE(parseValue(nested(1000000)).has_value());
}

// The need for repair shows up only after 1 << 20, or 1048576, plain characters. Everything read
// before that point must still arrive complete and exactly once.
TEST(BodyReader, LargeBodyWithRepairNeededAtTheEnd) {
  const std::string filler(1 << 20, 'x');
  Fields fields;
  ASSERT_TRUE(Fields::parse("{\"a\":\"" + filler + "\\uD800\"}", &fields));
  std::string value;
  ASSERT_TRUE(fields.readString("a", &value));
  EXPECT_EQ(value, filler + kReplacement);
}

// One call of parseValue and whether it should give a value at all. What the value contains is
// checked in BuildsTheValue.
struct ValueCase {
  const char* name;
  std::string text;
  // When true, only white space may follow the value. When false, whatever follows is ignored.
  bool requireWholeText;
  bool accepted;
};
void PrintTo(const ValueCase& c, std::ostream* os) { *os << c.name; }

class ParseValue : public testing::TestWithParam<ValueCase> {};

TEST_P(ParseValue, AcceptsOrRefuses) {
  EXPECT_EQ(parseValue(GetParam().text, GetParam().requireWholeText).has_value(),
            GetParam().accepted);
}

// The flag alone decides "[1,2] x": refused when true, accepted when false. It doesn't make an
// empty text acceptable. Scalars pass here, although Fields::parse refuses a body such as 12. The
// Repaired cases show that the trailing-text rule still holds for a text whose strings had to be
// repaired.
INSTANTIATE_TEST_SUITE_P(
    Rules, ParseValue,
    testing::Values(ValueCase{"ListAlone", "[1,2]", true, true},
                    ValueCase{"TrailingWhiteSpace", "[1,2] \r\n\t", true, true},
                    ValueCase{"LeadingWhiteSpace", "  [1]", true, true},
                    ValueCase{"TrailingText", "[1,2] x", true, false},
                    ValueCase{"TrailingTextTouching", "[1,2]x", true, false},
                    ValueCase{"SecondValue", "[1][2]", true, false},
                    ValueCase{"TrailingTextAllowed", "[1,2] x", false, true},
                    ValueCase{"Scalar", "12", true, true}, ValueCase{"Null", "null", true, true},
                    ValueCase{"Empty", "", true, false},
                    ValueCase{"EmptyAllowingTrailing", "", false, false},
                    ValueCase{"Blanks", "   ", true, false},
                    ValueCase{"Unterminated", "[1,", true, false},
                    ValueCase{"Overflow", "[1e400]", true, false},
                    ValueCase{"RepairedThenWhole", "[\"\\uD800\xFF\"] ", true, true},
                    ValueCase{"RepairedThenTrailing", "[\"\\uD800\"] x", true, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Checks that the rules for fields hold for free-standing values at any level of this one: the
// title is repaired, 3 is a double, and -0 keeps its sign.
TEST(ParseValue, BuildsTheValue) {
  std::optional<boost::json::value> value =
      parseValue(R"([{"title":"t\uD800","id":3,"n":null,"f":false},12.5,-0])", true);
  ASSERT_TRUE(value.has_value());
  // This reference and note below point into value, which must stay alive and unchanged while they
  // are used.
  const boost::json::array& list = value->as_array();
  ASSERT_EQ(list.size(), 3u);
  const boost::json::object& note = list[0].as_object();
  EXPECT_EQ(note.at("title").as_string(), "t" + kReplacement);
  EXPECT_EQ(note.at("id").as_double(), 3.0);
  EXPECT_TRUE(note.at("n").is_null());
  EXPECT_FALSE(note.at("f").as_bool());
  EXPECT_EQ(list[1].as_double(), 12.5);
  EXPECT_TRUE(std::signbit(list[2].as_double()));
}

// The caller may pass the memory resource the value is built in. The long text needs memory beyond
// its inline buffer, and the \xFF forces a repair, so the repaired result must use that resource
// as well.
TEST(ParseValue, UsesTheGivenStorage) {
  boost::json::monotonic_resource arena;
  // A storage_ptr made from a raw pointer doesn't own the resource. The arena is declared first
  // and so is destroyed last, after the value that uses its memory.
  boost::json::storage_ptr storage(&arena);
  std::optional<boost::json::value> value =
      parseValue("[\"a text longer than the small-string buffer\", \"\xFF\"]", true, storage);
  ASSERT_TRUE(value.has_value());
  // Storage pointers compare by the resource they refer to, so this proves it is the same arena
  // and not merely one of the same kind. The next check does so for a nested string.
  EXPECT_EQ(value->storage(), storage);
  EXPECT_EQ(value->as_array()[0].as_string().storage(), storage);
  EXPECT_EQ(value->as_array()[1].as_string(), kReplacement);
}

struct TruncateCase {
  const char* name;
  double value;
  int64_t expected;
};
void PrintTo(const TruncateCase& c, std::ostream* os) { *os << c.name; }

class TruncateToInt64 : public testing::TestWithParam<TruncateCase> {};

// Inputs are built as doubles, with no parsing, so infinities and NaN, which JSON can't express,
// are covered too.
TEST_P(TruncateToInt64, TruncatesTowardZero) {
  EXPECT_EQ(truncateToInt64(GetParam().value), GetParam().expected);
}

// The edges lie where doubles do. The largest one below 2^63 is 2^63 - 1024 = 9223372036854774784,
// which still converts exactly, while 2^63 itself is out of range. -2^63 fits and equals the
// out-of-range result, so a caller can't tell the two apart. Converting an out-of-range double
// with a plain cast is undefined in C++, so the range must be tested before the cast.
INSTANTIATE_TEST_SUITE_P(
    Rules, TruncateToInt64,
    testing::Values(TruncateCase{"Whole", 5.0, 5}, TruncateCase{"PositiveFraction", 2.9, 2},
                    TruncateCase{"NegativeFraction", -2.9, -2}, TruncateCase{"BelowOne", 0.999, 0},
                    TruncateCase{"AboveMinusOne", -0.999, 0}, TruncateCase{"NegativeZero", -0.0, 0},
                    TruncateCase{"LargeExact", 4503599627370497.0, 4503599627370497},
                    TruncateCase{"LargestBelowTwoTo63", 9223372036854774784.0, 9223372036854774784},
                    TruncateCase{"TwoTo63", 9223372036854775808.0, kInt64Min},
                    TruncateCase{"MinusTwoTo63", -9223372036854775808.0, kInt64Min},
                    TruncateCase{"BelowMinusTwoTo63", -9223372036854777856.0, kInt64Min},
                    TruncateCase{"Huge", 1e300, kInt64Min},
                    TruncateCase{"NegativeHuge", -1e300, kInt64Min},
                    TruncateCase{"Infinity", std::numeric_limits<double>::infinity(), kInt64Min},
                    TruncateCase{"NegativeInfinity", -std::numeric_limits<double>::infinity(),
                                 kInt64Min},
                    TruncateCase{"NaN", std::numeric_limits<double>::quiet_NaN(), kInt64Min},
                    TruncateCase{"Subnormal", 4.9406564584124654e-324, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Joins the two steps a caller takes to get an id: readNumber gives a double, then truncateToInt64
// drops the fraction, so -3.7 becomes -3 and not -4.
TEST(TruncateToInt64, ReadIdFromBody) {
  Fields fields;
  ASSERT_TRUE(Fields::parse(R"({"noteId":-3.7,"big":9223372036854775807})", &fields));
  double number;
  ASSERT_TRUE(fields.readNumber("noteId", &number));
  EXPECT_EQ(truncateToInt64(number), -3);
  // The text names INT64_MAX, but as a double it is 2^63, outside the range.
  ASSERT_TRUE(fields.readNumber("big", &number));
  EXPECT_EQ(truncateToInt64(number), kInt64Min);
}

}  // namespace
}  // namespace qm::json
