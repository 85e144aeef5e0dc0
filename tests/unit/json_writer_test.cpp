/*
 * Checks the JSON writer at its three levels: appendString escapes one text, Writer builds nested
 * structure and places the commas, and Object collects members and writes them sorted by key.
 * Expected output is compared byte for byte, so spacing, order and the form of escapes are all
 * fixed. Writer calls must follow the structure, with a key before each member's value and an end
 * for each begin, after which take() hands over the text. The round-trip tests feed written text
 * to the JSON reader to show that both sides agree.
 */
#include "api/json_writer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "api/json_reader.h"

namespace qm::json {
namespace {

using namespace std::string_literals;

// The text is a std::string so that it can hold a NUL byte, which must be escaped and not end the
// text.
struct EscapeCase {
  const char* name;
  std::string text;
  std::string expected;  // without the surrounding quotes
};
// Makes GoogleTest show the case's name on failure, rather than the struct's contents.
void PrintTo(const EscapeCase& c, std::ostream* os) { *os << c.name; }

class AppendString : public testing::TestWithParam<EscapeCase> {};

// The output starts out non-empty to show that appendString adds to it and leaves what is there.
// It also writes the surrounding quotes itself.
TEST_P(AppendString, EscapesByTheRules) {
  std::string out = "prefix:";
  appendString(out, GetParam().text);
  EXPECT_EQ(out, "prefix:\"" + GetParam().expected + "\"");
}

INSTANTIATE_TEST_SUITE_P(
    Rules, AppendString,
    testing::Values(
        EscapeCase{"Empty", "", ""}, EscapeCase{"Plain", "hello world", "hello world"},
        EscapeCase{"Quote", "say \"hi\"", "say \\\"hi\\\""},
        EscapeCase{"Backslash", "a\\b", "a\\\\b"}, EscapeCase{"SlashUnchanged", "a/b", "a/b"},
        EscapeCase{"ShortEscapes", "\n\r\t\b\f", "\\n\\r\\t\\b\\f"},
        EscapeCase{"Nul", "a\0b"s, "a\\u0000b"},
        EscapeCase{"OtherControlsLowerHex", "\x01\x0b\x1b\x1f", "\\u0001\\u000b\\u001b\\u001f"},
        EscapeCase{"SpaceUnchanged", " ", " "}, EscapeCase{"DeleteUnchanged", "\x7F", "\x7F"},
        EscapeCase{"MarkupCharacters", "<b>&amp;</b>",
                   "\\u003cb\\u003e\\u0026amp;\\u003c/b\\u003e"},
        EscapeCase{"LineAndParagraphSeparators", "a\xE2\x80\xA8z\xE2\x80\xA9", "a\\u2028z\\u2029"},
        EscapeCase{"NeighboursOfSeparatorsUnchanged", "\xE2\x80\xA7\xE2\x80\xAA",
                   "\xE2\x80\xA7\xE2\x80\xAA"},
        EscapeCase{"MultiByteUnchanged", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF",
                   "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF"},
        EscapeCase{"ReplacementCharacterUnchanged", "\xEF\xBF\xBD", "\xEF\xBF\xBD"},
        EscapeCase{"InvalidByte", "a\xFFz", "a\\ufffdz"},
        EscapeCase{"LoneContinuation", "\x80", "\\ufffd"},
        EscapeCase{"TruncatedSequenceIsOne", "\xE2\x82z", "\\ufffdz"},
        EscapeCase{"TruncatedAtEnd", "z\xF0\x9F\x98", "z\\ufffd"},
        EscapeCase{"TruncatedSeparatorAtEnd", "\xE2\x80", "\\ufffd"},
        EscapeCase{"TruncatedBeforeEscape", "\xE2<", "\\ufffd\\u003c"},
        EscapeCase{"EncodedSurrogateIsThree", "\xED\xA0\x80", "\\ufffd\\ufffd\\ufffd"},
        EscapeCase{"OverlongIsTwo", "\xC0\xAF", "\\ufffd\\ufffd"},
        EscapeCase{"OverlongThreeByteIsThree", "\xE0\x80\xAF", "\\ufffd\\ufffd\\ufffd"},
        EscapeCase{"AboveMaxIsFour", "\xF4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},
        EscapeCase{"NeverLeadBytes", "\xF5\xFE", "\\ufffd\\ufffd"},
        EscapeCase{"EscapesAtBothEnds", "\"middle run\"", "\\\"middle run\\\""},
        EscapeCase{"Everything", "<\x01\xFF\xE2\x80\xA8\xC3\xA9\"",
                   "\\u003c\\u0001\\ufffd\\u2028\xC3\xA9\\\""}),
    [](const auto& info) { return std::string(info.param.name); });

// Long texts go through the eight-byte fast path: every special byte must be caught at every
// offset within a block, and the plain bytes around it copied intact.
TEST(AppendString, SpecialBytesAreCaughtAtEveryOffsetOfLongText) {
  // Raw text and its escaped form. The last pair is a valid two-byte character that must come
  // through unchanged, though its bytes are above 0x7F.
  const std::pair<std::string, std::string> specials[] = {
      {"\"", "\\\""},      {"\\", "\\\\"},
      {"<", "\\u003c"},    {">", "\\u003e"},
      {"&", "\\u0026"},    {"\n", "\\n"},
      {"\x1f", "\\u001f"}, {"\xe2\x80\xa8", "\\u2028"},
      {"\xff", "\\ufffd"}, {"\xc3\xa9", "\xc3\xa9"}};
  for (const auto& [raw, escaped] : specials) {
    // Offsets 0 to 19 cover two full blocks of eight and part of a third. A three-byte separator
    // at offset 6 or 7 straddles two blocks.
    for (size_t offset = 0; offset < 20; ++offset) {
      // The plain bytes always add up to 19, so the text stays long enough for block handling
      // wherever the special one lands.
      const std::string before(offset, 'a'), after(19 - offset, 'z');
      std::string out;
      appendString(out, before + raw + after);
      EXPECT_EQ(out, "\"" + before + escaped + after + "\"") << "offset " << offset;
    }
  }
}

// No call here asks for a comma: the writer puts one before a second element or member, and none
// after a key or an opening bracket. The empty list and object inside show that closing a
// container returns to the right state of the outer one.
TEST(Writer, WritesCompactStructure) {
  Writer writer;
  writer.beginArray();
  for (int64_t id : {1, -2}) {
    writer.beginObject();
    writer.key("id");
    writer.integer(id);
    writer.key("list");
    writer.beginArray();
    writer.endArray();
    writer.key("o");
    writer.beginObject();
    writer.endObject();
    writer.key("t");
    writer.boolean(id > 0);
    writer.endObject();
  }
  // A string as an element follows an object and so gets a comma too. It is escaped as
  // appendString would do it.
  writer.string("<x>");
  writer.endArray();
  EXPECT_EQ(writer.take(),
            R"([{"id":1,"list":[],"o":{},"t":true},{"id":-2,"list":[],"o":{},"t":false},)"
            R"("\u003cx\u003e"])");
}

// A plain key is written as key() writes it, and a writer may append to a text of the
// caller's, which a streamed reply empties between chunks.
TEST(Writer, PlainKeysAndATargetOfTheCallers) {
  std::string target = "[";
  // The writer keeps referring to the caller's string, so its output shows up in target directly
  // and take() isn't needed. The string has to outlive the writer.
  Writer writer(target);
  writer.beginObject();
  writer.plainKey("id");
  writer.integer(7);
  // The same name a second time is written as given, since the writer doesn't look for duplicates.
  writer.key("id");
  writer.integer(8);
  writer.endObject();
  EXPECT_EQ(target, R"([{"id":7,"id":8})");
  // Emptying the text doesn't reset the writer. It still knows that a value came before, so the
  // next object starts with a comma and the chunks join into one valid list.
  target.clear();
  writer.beginObject();
  writer.plainKey("title");
  writer.string("t");
  writer.endObject();
  EXPECT_EQ(target, R"(,{"title":"t"})");
}

// The one-go element is byte for byte what the member calls write, at either end of the
// integers and with texts that need escaping.
TEST(Writer, NumberTextObjectWritesWhatTheMemberCallsWrite) {
  const std::vector<std::pair<int64_t, std::string>> rows = {
      {0, ""},
      {7, "plain"},
      {-9223372036854775807 - 1, "<b>\"q\"\\\n</b>"},
      {9223372036854775807, "caf\xc3\xa9 \xe2\x80\xa8 \xff"},
  };
  // Two writers get the same rows, one through the single call and the other member by member.
  Writer oneGo;
  Writer byMembers;
  oneGo.beginArray();
  byMembers.beginArray();
  for (const auto& [number, text] : rows) {
    oneGo.numberTextObject("id", number, "title", text);
    byMembers.beginObject();
    byMembers.plainKey("id");
    byMembers.integer(number);
    byMembers.plainKey("title");
    byMembers.string(text);
    byMembers.endObject();
  }
  oneGo.endArray();
  byMembers.endArray();
  const std::string written = oneGo.take();
  EXPECT_EQ(written, byMembers.take());
  // Equality alone would also hold if both ways were wrong alike, so parts of the text are pinned
  // as well. These 36 characters include the comma between the first two elements.
  EXPECT_EQ(written.substr(0, 36), R"([{"id":0,"title":""},{"id":7,"title")");
  EXPECT_NE(written.find(R"({"id":-9223372036854775808,"title":"\u003cb\u003e\"q\"\\\n)"),
            std::string::npos)
      << written;
  // The é stands in the source as itself and has to be compiled as the bytes C3 A9 to match the
  // row above.
  EXPECT_NE(written.find(R"({"id":9223372036854775807,"title":"café \u2028 \ufffd"})"),
            std::string::npos)
      << written;
}

// An end straight after a begin must give just the two brackets, and either kind of container may
// be the outermost value.
TEST(Writer, EmptyContainers) {
  Writer array;
  array.beginArray();
  array.endArray();
  EXPECT_EQ(array.take(), "[]");
  Writer object;
  object.beginObject();
  object.endObject();
  EXPECT_EQ(object.take(), "{}");
}

// The minimum is the hard case: its magnitude, 9223372036854775808, doesn't fit in int64_t, so
// negating it before printing would overflow.
TEST(Writer, Integers) {
  Writer writer;
  writer.beginArray();
  for (int64_t number :
       {int64_t{0}, int64_t{-1}, int64_t{1234567890123}, std::numeric_limits<int64_t>::max(),
        std::numeric_limits<int64_t>::min()}) {
    writer.integer(number);
  }
  writer.endArray();
  EXPECT_EQ(writer.take(), "[0,-1,1234567890123,9223372036854775807,-9223372036854775808]");
}

// key() escapes a name just as string() escapes a value, including the markup character.
TEST(Writer, KeysAreEscaped) {
  Writer writer;
  writer.beginObject();
  writer.key("a\"<\n");
  writer.integer(1);
  writer.endObject();
  EXPECT_EQ(writer.take(), R"({"a\"\u003c\n":1})");
}

// Output order depends on the keys alone and not on the order of the add calls. Z is 0x5A and
// sorts before a, 0x61, and a key sorts before longer ones that begin with it. Bytes must compare
// as unsigned, or 0xC3 would be negative where char is signed and the accented key would come
// first.
TEST(Object, MembersSortedByByteOrder) {
  Object object;
  object.add("title", "t")
      .add("id", int64_t{5})
      .add("created", std::string("1700000000"))
      .add("\xC3\xA9t\xC3\xA9", "accented")  // bytes above 0x7F sort after every ASCII key
      .add("Zeta", true)
      .add("ab", "2")
      .add("a", "1")
      .add("aa", "3");
  EXPECT_EQ(object.toJson(),
            "{\"Zeta\":true,\"a\":\"1\",\"aa\":\"3\",\"ab\":\"2\",\"created\":\"1700000000\","
            "\"id\":5,\"title\":\"t\",\"\xC3\xA9t\xC3\xA9\":\"accented\"}");
}

// True when add() takes a T without an ambiguous or deleted overload. It lets the test below prove
// at compile time that a call is refused.
template <typename T>
concept AddAccepts = requires(Object object, T value) {
  object.add("k", value);
};

// Guards overload choice. A string literal converts to bool by a built-in conversion, which C++
// prefers to a conversion to a string class, so without a fitting overload "literal" would be
// written as true.
TEST(Object, OverloadsPickTheObviousType) {
  const std::string text = "from a string";
  const std::string_view view = "from a view";
  const int count = 0;
  // Above the 32-bit signed maximum of 2147483647, so passing through int would make it negative.
  const unsigned int large = 4000000000u;
  const bool flag = false;
  Object object;
  object.add("b", flag)
      .add("c", count)
      .add("d", 7)
      .add("e", large)
      .add("f", text)
      .add("g", view)
      .add("h", "literal")
      .add("i", true);
  EXPECT_EQ(object.toJson(),
            R"({"b":false,"c":0,"d":7,"e":4000000000,"f":"from a string","g":"from a view",)"
            R"("h":"literal","i":true})");
  // An unsigned 64-bit value could wrap, so it must be converted by the caller.
  static_assert(!AddAccepts<uint64_t> && !AddAccepts<size_t> && !AddAccepts<double>);
  static_assert(AddAccepts<int64_t> && AddAccepts<uint32_t> && AddAccepts<char16_t>);
}

// writeTo puts an Object into a larger structure, where the writer supplies the comma between
// elements. An Object with no members still writes {}.
TEST(Object, WritesIntoStreamAndEmpty) {
  Writer writer;
  writer.beginArray();
  Object().add("y", 2).add("x", 1).writeTo(writer);
  Object().writeTo(writer);
  writer.endArray();
  EXPECT_EQ(writer.take(), R"([{"x":1,"y":2},{}])");
  EXPECT_EQ(Object().add("error", "Invalid JSON").toJson(), R"({"error":"Invalid JSON"})");
}

// What the reader makes of a text must survive being written and read again unchanged.
TEST(RoundTrip, ParseWriteParseKeepsValues) {
  // Mixes raw bytes with escapes and includes a key with markup characters. The id has a fraction
  // that a double can hold exactly, as its magnitude is below 2^52.
  const std::string body =
      "{\"nul\":\"a\\u0000b\",\"markup\":\"</script><!-- & -->\","
      "\"separators\":\"\\u2028\\u2029\",\"emoji\":\"\\ud83d\\ude00\xF0\x9F\x98\x80\","
      "\"controls\":\"\\u0001\\u001f\\u007f\\b\\f\\n\\r\\t\",\"quotes\":\"\\\"\\\\\\/\","
      "\"repaired\":\"\xFF\xE2\x82\\uD800\",\"key<&>\":\"k\",\"id\":-4503599627370495.5}";
  Fields first;
  ASSERT_TRUE(Fields::parse(body, &first));
  Object object;
  const char* keys[] = {"nul",      "markup", "separators", "emoji",
                        "controls", "quotes", "repaired",   "key<&>"};
  for (const char* key : keys) {
    std::string value;
    ASSERT_TRUE(first.readString(key, &value)) << key;
    object.add(key, value);
  }
  double id;
  ASSERT_TRUE(first.readNumber("id", &id));
  // The fraction goes here, before writing: -4503599627370495.5 becomes -4503599627370495, which
  // is the value the second read must give.
  object.add("id", truncateToInt64(id));

  const std::string written = object.toJson();
  // Markup occurs in a value and in a key, so this covers the escaping of both.
  EXPECT_EQ(written.find_first_of("<>&"), std::string::npos) << written;
  Fields second;
  ASSERT_TRUE(Fields::parse(written, &second)) << written;
  for (const char* key : keys) {
    std::string before, after;
    ASSERT_TRUE(first.readString(key, &before));
    ASSERT_TRUE(second.readString(key, &after)) << key;
    EXPECT_EQ(after, before) << key;
  }
  double idAgain;
  ASSERT_TRUE(second.readNumber("id", &idAgain));
  EXPECT_EQ(idAgain, -4503599627370495.0);
  // The writer's output is already in the writer's form: writing it again changes nothing.
  Object again;
  for (const char* key : keys) {
    std::string value;
    second.readString(key, &value);
    again.add(key, value);
  }
  again.add("id", truncateToInt64(idAgain));
  EXPECT_EQ(again.toJson(), written);
}

// Writer and reader replace invalid bytes alike, so a stored text with bad bytes reads back as
// what the reader would have made of it.
TEST(RoundTrip, InvalidBytesReplacedAlikeByBothSides) {
  // These bytes are also pasted into a body unescaped, so none of the texts may contain a quote, a
  // backslash or a control character.
  for (std::string raw : {"\xFF"s, "\xE2\x82"s, "\xED\xA0\x80"s, "\xC0\xAF"s, "\xF4\x90\x80\x80"s,
                          "ok\xF0\x9F\x98"s, "\x80\x80z"s}) {
    std::string written;
    appendString(written, raw);
    Fields viaWriter, direct;
    // The written text brings its own quotes, while the raw one in the next body needs them added.
    ASSERT_TRUE(Fields::parse("{\"a\":" + written + "}", &viaWriter));
    ASSERT_TRUE(Fields::parse("{\"a\":\"" + raw + "\"}", &direct));
    std::string fromWriter, fromReader;
    ASSERT_TRUE(viaWriter.readString("a", &fromWriter));
    ASSERT_TRUE(direct.readString("a", &fromReader));
    EXPECT_EQ(fromWriter, fromReader) << written;
  }
}

}  // namespace
}  // namespace qm::json
