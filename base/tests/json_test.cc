/*
 * Checks that JSON text reads into records, integers, variants and generic values, and is written
 * back, down to the exact wording and position of an error. Small record types describe their
 * fields through json_record; tables pair an input with the text wanted, and read_and_write folds
 * success and failure into one string so that both can be compared alike. Later tests drive the
 * writer directly, several by comparing its output with the same text produced in a second way.
 * The tests share nothing but constant tables and build their own values and writers, so their
 * order does not matter.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>

#include "base/json_value.h"

namespace base::json {
namespace {

// The element type of Probe::tags. Label has no skip_none, so an empty one is written as null:
// {"ID":"t"} comes back as {"ID":"t","Label":null}.
struct Tag {
  std::string id;
  std::optional<std::string> label;
  // The order of the fields is part of the format: it sets the order of written keys and the place
  // of a value in the array form, so ["u","l"] reads as ID u and Label l.
  static auto json_record() {
    return record<Tag>("Tag", field("ID", &Tag::id), field("Label", &Tag::label));
  }
};

// A record with every presence and the common kinds.
struct Probe {
  std::string id;
  std::optional<std::string> name;
  // These initialisers are no read defaults: Rotation and Enabled are plain fields, and a document
  // without them fails. They matter to code that builds a Probe by hand, such as
  // RecordKeysInDeclarationOrder, which leaves enabled unset and expects false.
  std::uint8_t rotation = 0;
  bool enabled = false;
  std::vector<Tag> tags;
  // ID, Rotation and Enabled must be present. Name may be absent or null in the object form but
  // needs its place in the array form. Tags may be left off in both forms, yet null is refused for
  // it. Moving or adding a field changes kProbeOk, the array cases and the "5 elements" in the
  // messages.
  static auto json_record() {
    return record<Probe>("Probe", field("ID", &Probe::id), field("Name", &Probe::name),
                         field("Rotation", &Probe::rotation), field("Enabled", &Probe::enabled),
                         defaulted("Tags", &Probe::tags));
  }
};

// One required field, so that the length error has to use the singular "1 element".
struct Single {
  std::string value;
  static auto json_record() { return record<Single>("Single", field("Value", &Single::value)); }
};

struct OnlyDefault {
  // Differs from the 9 given to defaulted below, so a result of 9 can come only from the field's
  // default and not from this initialiser.
  std::uint32_t value = 0;
  static auto json_record() { return record<OnlyDefault>("OnlyDefault", defaulted("Value", &OnlyDefault::value, 9u)); }
};

// Note uses skip_none, so its key is left out while it is empty, unlike Probe's Name, which is
// written as null.
struct WithSecret {
  std::string user;
  SecretString token;
  std::optional<std::string> note;
  static auto json_record() {
    return record<WithSecret>("WithSecret", field("User", &WithSecret::user), field("Token", &WithSecret::token),
                              field("Note", &WithSecret::note).skip_none());
  }
};

// Reads `input` as T and gives the compact text of what was read, or the error message.
template <class T>
std::string read_and_write(std::string_view input) {
  auto v = from_json<T>(input);
  // No JSON text starts with ERR, so a failure can't be mistaken for a rewritten value and one
  // column of the tables serves both outcomes.
  if (!v) return "ERR " + v.error().message();
  return to_json(*v);
}

struct Case {
  // Becomes part of the test's name through the generator passed to INSTANTIATE_TEST_SUITE_P, so
  // it must be unique within its table and made of letters and digits.
  std::string_view name;
  // A view made from a plain literal ends at the first NUL byte; an input holding one would need
  // an explicit length.
  std::string_view input;
  std::string_view want;  // compact rewrite, or "ERR " and the exact message
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Case.
// Without it a failure would show the bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// What Probe gives back for ID a, no name, rotation 1, enabled and no tags. Many inputs below
// differ in form but mean this record, so they share the one result.
constexpr std::string_view kProbeOk = R"({"ID":"a","Name":null,"Rotation":1,"Enabled":true,"Tags":[]})";

// Columns count bytes from 1. A wrong scalar is reported at its last byte: in U8Above the digits
// of 256 fill bytes 22 to 24, hence column 24. A wrong container is reported before its bracket is
// taken: in ListFromMap the brace is byte 46 and the column is 45. A missing field is placed at
// the closing brace, and a duplicate at the end of the second key, before its value is read.
// DuplicateAfterNull shows that a key counts as seen even when its value was null.
const Case kRecordCases[] = {
    {"Minimal", R"({"ID":"a","Rotation":1,"Enabled":true})", kProbeOk},
    {"AnyKeyOrder", R"({"Enabled":true,"Rotation":1,"ID":"a"})", kProbeOk},
    {"NullOptionalIsNone", R"({"ID":"a","Name":null,"Rotation":1,"Enabled":true})", kProbeOk},
    {"Full", R"({"ID":"a","Name":"n","Rotation":255,"Enabled":false,"Tags":[{"ID":"t"},["u","l"]]})",
     R"({"ID":"a","Name":"n","Rotation":255,"Enabled":false,"Tags":[{"ID":"t","Label":null},{"ID":"u","Label":"l"}]})"},
    {"WhitespaceEverywhere", " \t\r\n{ \"ID\" : \"a\" ,\n\"Rotation\"\t:1 , \"Enabled\" : true }\n \r\n", kProbeOk},
    {"UnknownKeysSkipped",
     R"({"X":{"a":[1,{"b":null}],"c":-1.5e-3},"ID":"a","X":"again","Rotation":1,"Y":[[]],"Enabled":true})",
     kProbeOk},
    {"EscapedKeyMatches", R"({"\u0049\u0044":"a","Rotation":1,"Enabled":true})", kProbeOk},
    {"MissingRequired", R"({"Rotation":1,"Enabled":true})", "ERR missing field `ID` at line 1 column 29"},
    {"MissingFirstInOrder", "{}", "ERR missing field `ID` at line 1 column 2"},
    {"MissingAfterWhitespace", "{\n  \"ID\": \"a\"\n}", "ERR missing field `Rotation` at line 3 column 1"},
    {"OtherCaseIsUnknown", R"({"id":"a","Rotation":1,"Enabled":true})",
     "ERR missing field `ID` at line 1 column 38"},
    {"Duplicate", R"({"ID":"a","ID":"b"})", "ERR duplicate field `ID` at line 1 column 14"},
    {"DuplicateAfterNull", R"({"Name":null,"Name":"x","ID":"a"})", "ERR duplicate field `Name` at line 1 column 19"},
    {"DuplicateBeforeItsValue", R"({"ID":"a","ID":)", "ERR duplicate field `ID` at line 1 column 14"},
    {"NullRequiredString", R"({"ID":null})", "ERR invalid type: null, expected a string at line 1 column 10"},
    {"NumberForString", R"({"ID":5})", "ERR invalid type: integer `5`, expected a string at line 1 column 7"},
    {"U8Max", R"({"ID":"a","Rotation":255,"Enabled":true})",
     R"({"ID":"a","Name":null,"Rotation":255,"Enabled":true,"Tags":[]})"},
    {"U8Above", R"({"ID":"a","Rotation":256})", "ERR invalid value: integer `256`, expected u8 at line 1 column 24"},
    {"U8Negative", R"({"ID":"a","Rotation":-1})", "ERR invalid value: integer `-1`, expected u8 at line 1 column 23"},
    {"U8Fraction", R"({"ID":"a","Rotation":1.5})",
     "ERR invalid type: floating point `1.5`, expected u8 at line 1 column 24"},
    {"U8Exponent", R"({"ID":"a","Rotation":1e2})",
     "ERR invalid type: floating point `100.0`, expected u8 at line 1 column 24"},
    {"U8String", R"({"ID":"a","Rotation":"1"})",
     "ERR invalid type: string \"1\", expected u8 at line 1 column 24"},
    {"U8Null", R"({"ID":"a","Rotation":null})", "ERR invalid type: null, expected u8 at line 1 column 25"},
    {"BoolFromInteger", R"({"ID":"a","Rotation":1,"Enabled":1})",
     "ERR invalid type: integer `1`, expected a boolean at line 1 column 34"},
    {"BoolFromString", R"({"ID":"a","Rotation":1,"Enabled":"true"})",
     "ERR invalid type: string \"true\", expected a boolean at line 1 column 39"},
    {"ListNull", R"({"ID":"a","Rotation":1,"Enabled":true,"Tags":null})",
     "ERR invalid type: null, expected a sequence at line 1 column 49"},
    {"ListFromMap", R"({"ID":"a","Rotation":1,"Enabled":true,"Tags":{}})",
     "ERR invalid type: map, expected a sequence at line 1 column 45"},
    {"NestedRecordWrongKind", R"({"ID":"a","Rotation":1,"Enabled":true,"Tags":["x"]})",
     "ERR invalid type: string \"x\", expected struct Tag at line 1 column 49"},
    {"NestedMissing", R"({"ID":"a","Rotation":1,"Enabled":true,"Tags":[{}]})",
     "ERR missing field `ID` at line 1 column 48"},
    {"StringIsNoRecord", R"("x")", "ERR invalid type: string \"x\", expected struct Probe at line 1 column 3"},
    {"IntegerIsNoRecord", "5", "ERR invalid type: integer `5`, expected struct Probe at line 1 column 1"},
    {"NullIsNoRecord", "null", "ERR invalid type: null, expected struct Probe at line 1 column 4"},
    {"BoolIsNoRecord", "true", "ERR invalid type: boolean `true`, expected struct Probe at line 1 column 4"},
    {"TrailingCharacters", R"({"ID":"a","Rotation":1,"Enabled":true} x)", "ERR trailing characters at line 1 column 40"},
    {"SecondValue", R"({"ID":"a","Rotation":1,"Enabled":true}{})", "ERR trailing characters at line 1 column 39"},
    {"BadValueUnderUnknownKey", R"({"X":[1,]})", "ERR expected value at line 1 column 9"},
    {"BadNumberUnderUnknownKey", R"({"X":01})", "ERR invalid number at line 1 column 7"},
    {"BadStringUnderUnknownKey", R"({"X":"\q"})", "ERR invalid escape at line 1 column 8"},
    {"UnclosedUnknownValue", R"({"X":{"a":1)", "ERR EOF while parsing an object at line 1 column 11"},
    {"ArrayForm", R"(["a",null,1,true,[]])", kProbeOk},
    {"ArrayFormDefaultLeftOff", R"(["a",null,1,true])", kProbeOk},
    {"ArrayFormOptionalNeeded", R"(["a"])", "ERR invalid length 1, expected struct Probe with 5 elements at line 1 column 5"},
    {"ArrayFormEmpty", "[]", "ERR invalid length 0, expected struct Probe with 5 elements at line 1 column 2"},
    {"ArrayFormTooLong", R"(["a",null,1,true,[],1])", "ERR trailing characters at line 1 column 21"},
    {"ArrayFormTrailingComma", R"(["a",null,1,true,[],])", "ERR trailing comma at line 1 column 21"},
    {"ArrayFormTrailingCommaEarly", R"(["a",])", "ERR trailing comma at line 1 column 6"},
    {"ArrayFormWrongKind", R"(["a",null,"1",true])",
     "ERR invalid type: string \"1\", expected u8 at line 1 column 13"},
};

class RecordRead : public testing::TestWithParam<Case> {};

// One comparison covers reading and writing together, so a change to the compact output of Probe
// also fails the cases that are about reading.
TEST_P(RecordRead, GivesRecordOrExactError) {
  EXPECT_EQ(read_and_write<Probe>(GetParam().input), GetParam().want);
}

// The generator must return a std::string, hence the conversion from the view. The prefix makes
// the suite All/RecordRead, which keeps it apart from the plain TEST suite named RecordRead below.
INSTANTIATE_TEST_SUITE_P(All, RecordRead, testing::ValuesIn(kRecordCases),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(RecordRead, OneFieldAndDefaultOnlyArrayForms) {
  EXPECT_EQ(read_and_write<Single>("[]"), "ERR invalid length 0, expected struct Single with 1 element at line 1 column 2");
  EXPECT_EQ(read_and_write<Single>(R"(["v"])"), R"({"Value":"v"})");
  // With a default on its single field, OnlyDefault has no least length, so the empty array is
  // complete.
  EXPECT_EQ(read_and_write<OnlyDefault>("[]"), R"({"Value":9})");
  EXPECT_EQ(read_and_write<OnlyDefault>("{}"), R"({"Value":9})");
  // A default replaces an absent value, not a null one: null is still checked against u32 and
  // refused at its last byte, column 13.
  EXPECT_EQ(read_and_write<OnlyDefault>(R"({"Value":null})"),
            "ERR invalid type: null, expected u32 at line 1 column 13");
}

// Syntax errors, read as a generic value so that every token kind is reached.
const Case kSyntaxCases[] = {
    {"Empty", "", "ERR EOF while parsing a value at line 1 column 0"},
    {"OnlySpace", "  \n ", "ERR EOF while parsing a value at line 2 column 1"},
    {"OpenObject", "{", "ERR EOF while parsing an object at line 1 column 1"},
    {"ObjectAfterValue", R"({"a":1)", "ERR EOF while parsing an object at line 1 column 6"},
    {"ObjectAfterKey", R"({"a")", "ERR EOF while parsing an object at line 1 column 4"},
    {"ObjectAfterColon", R"({"a":)", "ERR EOF while parsing a value at line 1 column 5"},
    {"OpenArray", "[", "ERR EOF while parsing a list at line 1 column 1"},
    {"ArrayAfterComma", "[1,", "ERR EOF while parsing a value at line 1 column 3"},
    {"OpenString", R"("abc)", "ERR EOF while parsing a string at line 1 column 4"},
    {"OpenEscape", R"("a\)", "ERR EOF while parsing a string at line 1 column 3"},
    {"ShortUnicodeEscape", R"("\u12)", "ERR EOF while parsing a string at line 1 column 5"},
    {"ExpectedColon", R"({"a" 1})", "ERR expected `:` at line 1 column 6"},
    {"ExpectedObjectComma", R"({"a":1 "b":2})", "ERR expected `,` or `}` at line 1 column 8"},
    {"ExpectedListComma", "[1 2]", "ERR expected `,` or `]` at line 1 column 4"},
    {"ExpectedIdent", "[nul]", "ERR expected ident at line 1 column 5"},
    {"ExpectedIdentTrue", "tru", "ERR EOF while parsing a value at line 1 column 3"},
    {"ExpectedValue", "[1,}", "ERR expected value at line 1 column 4"},
    {"ExpectedValueStray", "@", "ERR expected value at line 1 column 1"},
    {"ArrayLeadingComma", "[,1]", "ERR expected value at line 1 column 2"},
    {"InvalidEscape", R"("\x")", "ERR invalid escape at line 1 column 3"},
    {"InvalidHexEscape", R"("\u12G4")", "ERR invalid escape at line 1 column 7"},
    {"LeadingZero", "01", "ERR invalid number at line 1 column 2"},
    {"LoneMinus", "-", "ERR EOF while parsing a value at line 1 column 1"},
    {"MinusLetter", "-a", "ERR invalid number at line 1 column 2"},
    {"NoFractionDigits", "[1.]", "ERR invalid number at line 1 column 4"},
    {"NoFractionDigitsAtEnd", "1.", "ERR EOF while parsing a value at line 1 column 2"},
    {"NoExponentDigits", "[1e]", "ERR invalid number at line 1 column 4"},
    {"NoExponentDigitsAtEnd", "1e+", "ERR EOF while parsing a value at line 1 column 3"},
    {"NumberOutOfRange", "[1e400]", "ERR number out of range at line 1 column 6"},
    {"TinyNumberIsZero", "[1e-400]", "[0.0]"},
    {"InvalidUtf8", "[\"a\xff\"]", "ERR invalid unicode code point at line 1 column 5"},
    {"ControlCharacter", "[\"a\tb\"]",
     "ERR control character (\\u0000-\\u001F) found while parsing a string at line 1 column 4"},
    {"RawNewlineInString", "\"a\nb\"",
     "ERR control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
    {"KeyMustBeString", "{1:2}", "ERR key must be a string at line 1 column 2"},
    {"ObjectTrailingComma", R"({"a":1,})", "ERR trailing comma at line 1 column 8"},
    {"ArrayTrailingComma", "[1,]", "ERR trailing comma at line 1 column 4"},
    {"TrailingCharacters", "[] ]", "ERR trailing characters at line 1 column 4"},
    {"LoneTrailingSurrogate", R"("\udc00")", "ERR lone leading surrogate in hex escape at line 1 column 7"},
    {"UnpairedLeadingSurrogate", R"("\ud83dx")", "ERR unexpected end of hex escape at line 1 column 8"},
    {"SurrogatePair", R"("\ud83d\ude00")", "\"\xF0\x9F\x98\x80\""},
    {"PositionOnLaterLine", "{\n  \"a\": [1,\n  2,,]\n}", "ERR expected value at line 3 column 5"},
    {"Escapes", R"(["\"\\\/\b\f\n\r\t\u0001\u00e9"])", "[\"\\\"\\\\/\\b\\f\\n\\r\\t\\u0001\xC3\xA9\"]"},
    {"Numbers", "[0,-0,-7,18446744073709551615,-9223372036854775808,1.5,-2.5e-3,1E2,123456789012345678901234]",
     "[0,0,-7,18446744073709551615,-9223372036854775808,1.5,-0.0025,100.0,1.2345678901234569e23]"},
    {"Literals", "[true,false,null]", "[true,false,null]"},
    {"DuplicateKeyInValueTakesLast", R"({"a":1,"b":2,"a":3})", R"({"a":3,"b":2})"},
    {"MembersInReadOrderRepeatsInFirstPlace", R"({"z":1,"a":2,"z":3,"m":{"y":1,"x":2,"y":3},"a":4,"z":5})",
     R"({"z":5,"a":4,"m":{"y":3,"x":2}})"},
};

class SyntaxRead : public testing::TestWithParam<Case> {};

// Value is more lenient than a record in two ways the table fixes: a repeated key is accepted,
// with the last value in the first place, and an integer too large for 64 bits becomes a double.
// Too large a double is an error, while one too small, 1e-400, becomes 0.0. An integer -0 is
// written back as 0.
TEST_P(SyntaxRead, GivesValueOrExactError) { EXPECT_EQ(read_and_write<Value>(GetParam().input), GetParam().want); }

INSTANTIATE_TEST_SUITE_P(All, SyntaxRead, testing::ValuesIn(kSyntaxCases),
                         [](const auto& i) { return std::string(i.param.name); });

// A large object reads in linear time, its members in read order, a
// repeated key in its first place with the later value.
TEST(LargeObject, ManyKeysInOrder) {
  constexpr int kKeys = 100000;
  std::string text = "{";
  // Keys go in from the highest number down, so read order is the reverse of numeric order and
  // differs from sorted order too; a container that sorted its members would fail the checks on
  // front and back.
  for (int i = kKeys - 1; i >= 0; --i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  // Ends the object after the comma the loop leaves behind, and repeats k7 with a value of another
  // type so that the later one can be told from the first.
  text += R"("k7":"again"})";
  auto started = std::chrono::steady_clock::now();
  auto v = parse(text);
  auto took = std::chrono::steady_clock::now() - started;
  // Stops the test here on failure, since the checks below dereference v.
  ASSERT_TRUE(v) << v.error().message();
  // A scan per key took over a minute here with the sanitizers; linear
  // reading takes a fraction of a second, a few on a loaded machine.
  EXPECT_LT(took, std::chrono::seconds(20));
  const Value::Object& members = *v->as_object();
  // The text has kKeys + 1 members; the repeated k7 must not add one of its own.
  ASSERT_EQ(members.size(), std::size_t(kKeys));
  EXPECT_EQ(members.front().first, "k" + std::to_string(kKeys - 1));
  EXPECT_EQ(members.back().first, "k0");
  // Index j holds key kKeys - 1 - j, so k7 stands at 99999 - 7 = 99992, its first place, and not
  // at the end where it was repeated.
  EXPECT_EQ(members[kKeys - 1 - 7].first, "k7");
  EXPECT_EQ(members[kKeys - 1 - 7].second, Value("again"));
  EXPECT_EQ(*v->find("k42")->as_u64(), 42u);
}

TEST(Nesting, LimitCountsReadLevelsOnly) {
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // 127 levels pass and the 128th opening bracket fails, so the error's column equals the depth at
  // which reading stopped.
  EXPECT_TRUE(parse(nested(127)));
  auto deep = parse(nested(128));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message(), "recursion limit exceeded at line 1 column 128");

  // A skipped value may nest far deeper: it is not counted.
  std::string body = R"({"X":)" + nested(5000) + R"(,"ID":"a","Rotation":1,"Enabled":true})";
  // X is no field of Probe, so its value is skipped. 5000 levels would be far past the limit if
  // skipping counted them as reading does.
  EXPECT_EQ(read_and_write<Probe>(body), kProbeOk);
  std::string objects;
  // The same depth made of objects, because skipping has to follow both kinds of bracket.
  for (int i = 0; i < 5000; ++i) objects += R"({"k":)";
  objects += "1";
  for (int i = 0; i < 5000; ++i) objects += "}";
  EXPECT_EQ(read_and_write<Probe>(R"({"X":)" + objects + R"(,"ID":"a","Rotation":1,"Enabled":true})"), kProbeOk);

  // Records count their levels.
  std::string tags = R"({"ID":"a","Rotation":1,"Enabled":true,"Tags":[{"ID":"t","Label":null}]})";
  // The text opens three levels: the Probe object, the Tags array and the Tag object. The depth
  // must stay below the limit, so 4 passes, while 3 fails as the third level opens at byte 47.
  EXPECT_TRUE(from_json<Probe>(tags, 4));
  auto limited = from_json<Probe>(tags, 3);
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().message(), "recursion limit exceeded at line 1 column 47");
}

template <class I>
std::string read_int(std::string_view text) {
  auto v = from_json<I>(text);
  if (!v) return "ERR " + v.error().message();
  // Goes through std::to_string and not to_json, so that these checks rest on the integer reader
  // alone and not on the writer.
  return std::to_string(*v);
}

// Each width is tried at its edge and one past it. A value out of range is an "invalid value",
// while a boolean or a number with a fraction is an "invalid type"; callers can tell the two apart
// by the message.
TEST(Integers, RangesOfEachWidth) {
  EXPECT_EQ(read_int<std::uint16_t>("65535"), "65535");
  EXPECT_EQ(read_int<std::uint16_t>("65536"), "ERR invalid value: integer `65536`, expected u16 at line 1 column 5");
  EXPECT_EQ(read_int<std::uint32_t>("4294967295"), "4294967295");
  EXPECT_EQ(read_int<std::uint32_t>("4294967296"),
            "ERR invalid value: integer `4294967296`, expected u32 at line 1 column 10");
  EXPECT_EQ(read_int<std::int32_t>("-2147483648"), "-2147483648");
  EXPECT_EQ(read_int<std::int32_t>("2147483648"),
            "ERR invalid value: integer `2147483648`, expected i32 at line 1 column 10");
  EXPECT_EQ(read_int<std::int32_t>("true"), "ERR invalid type: boolean `true`, expected i32 at line 1 column 4");
  EXPECT_EQ(read_int<std::int64_t>("-9223372036854775808"), "-9223372036854775808");
  EXPECT_EQ(read_int<std::int64_t>("9223372036854775807"), "9223372036854775807");
  EXPECT_EQ(read_int<std::int64_t>("9223372036854775808"),
            "ERR invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19");
  // One below the least int64, so no 64-bit integer holds it; the message must still quote the
  // digits as they stood in the text, not a rounded double.
  EXPECT_EQ(read_int<std::int64_t>("-9223372036854775809"),
            "ERR invalid value: integer `-9223372036854775809`, expected i64 at line 1 column 20");
  EXPECT_EQ(read_int<std::uint64_t>("18446744073709551615"), "18446744073709551615");
  EXPECT_EQ(read_int<std::uint64_t>("18446744073709551616"),
            "ERR invalid value: integer `18446744073709551616`, expected u64 at line 1 column 20");
  // A minus sign alone does not put a number out of range for an unsigned type: -0 is zero.
  EXPECT_EQ(read_int<std::uint64_t>("-0"), "0");
  // The form of the number decides, not its value: 1.0 is whole but still a floating point number,
  // and is not converted.
  EXPECT_EQ(read_int<std::int64_t>("1.0"), "ERR invalid type: floating point `1.0`, expected i64 at line 1 column 3");
}

// A value named by its variant, with one variant that holds a string and one that holds nothing.
struct Environment {
  std::optional<std::string> custom_url;  // none: Localhost
};

// The position of a name here is the index read_environment's callback receives, and the order is
// also the one error messages list. The flag tells whether the variant holds a value. Swapping the
// entries without changing the test on i would exchange the two meanings.
constexpr Variant kEnvironmentVariants[] = {{"CustomUrl", true}, {"Localhost", false}};

// Leaves the outer form, a bare string or an object with one key, to read_variant and handles just
// what a variant holds.
Result<Environment> read_environment(Reader& r) {
  return read_variant<Environment>(r, kEnvironmentVariants, [](std::size_t i, Reader* rr) -> Result<Environment> {
    // Localhost holds nothing, so the reader is left alone; read_variant itself deals with the
    // null in {"Localhost": null} and refuses a 1 there.
    if (i == 1) return Environment{};
    // Reached for CustomUrl, whose flag is true. The bare string "CustomUrl" is refused as a unit
    // variant, so here there is a value to read through rr.
    auto s = rr->read_string();
    // The string's Result and the Environment's are different types, so the error has to be moved
    // out and wrapped again to be passed on.
    if (!s) return std::unexpected(std::move(s.error()));
    return Environment{std::move(*s)};
  });
}

// Turns the optional back into a variant name, so that the table can compare plain text for both
// variants and for errors.
std::string read_env(std::string_view text) {
  auto v = parse_with(text, read_environment);
  if (!v) return "ERR " + v.error().message();
  return v->custom_url ? "CustomUrl " + *v->custom_url : "Localhost";
}

TEST(Variants, UnitAndNewtypeForms) {
  // A variant is a string or an object with exactly one key; null, a list and {} all give
  // "expected value". In the two-key case the first value ends at byte 17, and the error is placed
  // there, before the comma is taken. An unknown name is reported as soon as it is read, before
  // the value after it.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"("Localhost")", "Localhost"},
      {R"({"Localhost": null})", "Localhost"},
      {R"( { "CustomUrl" : "https://h" } )", "CustomUrl https://h"},
      {R"("CustomUrl")", "ERR invalid type: unit variant, expected newtype variant at line 1 column 11"},
      {R"({"Localhost": 1})", "ERR invalid type: integer `1`, expected unit at line 1 column 15"},
      {R"({"CustomUrl": "a", "Localhost": null})", "ERR expected value at line 1 column 17"},
      {R"({"CustomUrl": 5})", "ERR invalid type: integer `5`, expected a string at line 1 column 15"},
      {R"("Other")", "ERR unknown variant `Other`, expected `CustomUrl` or `Localhost` at line 1 column 7"},
      {R"({"Other": null})", "ERR unknown variant `Other`, expected `CustomUrl` or `Localhost` at line 1 column 8"},
      {"{}", "ERR expected value at line 1 column 2"},
      {"null", "ERR expected value at line 1 column 1"},
      {"[]", "ERR expected value at line 1 column 1"},
      {"{1:2}", "ERR key must be a string at line 1 column 2"},
      {R"({"Localhost": null)", "ERR EOF while parsing an object at line 1 column 18"},
      {"", "ERR EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& [input, want] : cases) EXPECT_EQ(read_env(input), want) << input;
}

// The wording depends on how many variants there are: none, one, or a list after "one of". The
// form for two, joined by "or", is covered by the Other cases above.
TEST(Variants, UnknownNameListsVariantsInOrder) {
  constexpr Variant one[] = {{"A", false}};
  constexpr Variant four[] = {{"Text", true}, {"Totp", true}, {"Hidden", true}, {"Timestamp", true}};
  EXPECT_EQ(unknown_variant_text("x", one), "unknown variant `x`, expected `A`");
  EXPECT_EQ(unknown_variant_text("x", four),
            "unknown variant `x`, expected one of `Text`, `Totp`, `Hidden`, `Timestamp`");
  EXPECT_EQ(unknown_variant_text("x", {}), "unknown variant `x`, there are no variants");
}

TEST(Variants, UnplacedErrorInsideRecordIsPlacedByIt) {
  struct Holder {
    Environment env;
  };
  struct EnvCodec {
    static Result<Environment> read(Reader& r) { return read_environment(r); }
    static void write(Writer& w, const Environment&) { w.null(); }
  };
  auto v = parse_with(R"({"Env":"CustomUrl"})", [](Reader& r) -> Result<Environment> {
    Environment out;
    // The callback ignores the key and reads the member's value as an Environment. It stores the
    // result through the captured out, since the callback itself returns no value.
    auto s = r.read_object("a map", [&](std::string_view, Reader& rr) -> Result<void> {
      auto e = EnvCodec::read(rr);
      if (!e) return std::unexpected(std::move(e.error()));
      out = *e;
      return {};
    });
    if (!s) return std::unexpected(std::move(s.error()));
    return out;
  });
  ASSERT_FALSE(v);
  // The string ends at byte 18, and the position is 19: an error that comes without a position is
  // placed after the closing brace that follows the value has been taken.
  EXPECT_EQ(v.error().message(), "invalid type: unit variant, expected newtype variant at line 1 column 19");
  // read_error_text gives the same message without its position.
  EXPECT_EQ(read_error_text(v.error()), "invalid type: unit variant, expected newtype variant");
  // The next check dereferences this pointer, so a missing payload must stop the test here.
  ASSERT_NE(v.error().payload<ReadError>(), nullptr);
  EXPECT_EQ(v.error().payload<ReadError>()->column, 19u);
}

// A custom field reader: an error it returns as a plain Error is placed by the record.
struct IntBool {
  static Result<bool> read(Reader& r) {
    // An error from this call already has its position, and the record keeps it: true in
    // {"Primary":true} is reported at its last byte, column 15.
    auto n = r.read_integer<std::int32_t>();
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n == 0 || *n == 1) return *n == 1;
    // This error knows nothing of the text or the position; the record that called the codec adds
    // them.
    return fail("invalid bool value: " + std::to_string(*n));
  }
  static void write(Writer& w, bool v) { w.integer(v ? 1 : 0); }
};

// Naming IntBool in field replaces the usual reading of a bool, which accepts true and false but
// refuses 1, as BoolFromInteger shows.
struct KeyFlags {
  bool primary = false;
  bool active = false;
  static auto json_record() {
    return record<KeyFlags>("KeyFlags", field<IntBool>("Primary", &KeyFlags::primary),
                            field<IntBool>("Active", &KeyFlags::active));
  }
};

TEST(CustomCodec, ErrorsArePlacedByTheRecord) {
  EXPECT_EQ(read_and_write<KeyFlags>(R"({"Primary":1,"Active":0})"), R"({"Primary":1,"Active":0})");
  // The value 2 is byte 12 and the closing brace after it is byte 13, which gives the column. In
  // the next check -1 ends at byte 13 and a comma follows; the comma is not counted, so the column
  // is 13 again. Active is missing here, but the bad value is reported first.
  EXPECT_EQ(read_and_write<KeyFlags>(R"({"Primary":2})"), "ERR invalid bool value: 2 at line 1 column 13");
  EXPECT_EQ(read_and_write<KeyFlags>(R"({"Primary":-1,"Active":0})"), "ERR invalid bool value: -1 at line 1 column 13");
  EXPECT_EQ(read_and_write<KeyFlags>(R"({"Primary":true})"),
            "ERR invalid type: boolean `true`, expected i32 at line 1 column 15");
}

TEST(Secrets, SecretFieldsReadAndWrite) {
  auto v = from_json<WithSecret>(R"({"User":"u","Token":"s\u0065cret"})");
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(v->token, std::string_view("secret"));
  // Note is empty and its key is left out. to_json_secret writes the token in clear, as to_json
  // does below; its result is read through view().
  EXPECT_EQ(to_json_secret(*v).view(), R"({"User":"u","Token":"secret"})");
  v->note = "n";
  EXPECT_EQ(to_json(*v), R"({"User":"u","Token":"secret","Note":"n"})");
}

// The input is parsed to a Value once and written in both styles. The pretty style indents by two
// spaces a level and keeps an empty container on one line as [] or {}.
struct WriteCase {
  std::string_view name;
  std::string_view input;  // a JSON document
  std::string_view compact;
  std::string_view pretty;
};

void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.name; }

const WriteCase kWriteCases[] = {
    {"Scalar", "5", "5", "5"},
    {"EmptyContainers", R"({"a":[],"b":{}})", R"({"a":[],"b":{}})", "{\n  \"a\": [],\n  \"b\": {}\n}"},
    {"Nested", R"({"groups":[{"id":"1","email":null},{"id":"2","email":"e"}]})",
     R"({"groups":[{"id":"1","email":null},{"id":"2","email":"e"}]})",
     "{\n  \"groups\": [\n    {\n      \"id\": \"1\",\n      \"email\": null\n    },\n    {\n      \"id\": \"2\",\n"
     "      \"email\": \"e\"\n    }\n  ]\n}"},
    {"ArrayOfScalars", "[1,true,\"x\"]", "[1,true,\"x\"]", "[\n  1,\n  true,\n  \"x\"\n]"},
    {"EmptyTop", "[]", "[]", "[]"},
    {"KeysToEscape", R"({"a\"b":{"c\nd":1,"e":[2]},"f":3})", R"({"a\"b":{"c\nd":1,"e":[2]},"f":3})",
     "{\n  \"a\\\"b\": {\n    \"c\\nd\": 1,\n    \"e\": [\n      2\n    ]\n  },\n  \"f\": 3\n}"},
};

class Write : public testing::TestWithParam<WriteCase> {};

TEST_P(Write, CompactAndPretty) {
  auto v = parse(GetParam().input);
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(to_string(*v), GetParam().compact);
  EXPECT_EQ(to_string(*v, Style::Pretty), GetParam().pretty);
}

INSTANTIATE_TEST_SUITE_P(All, Write, testing::ValuesIn(kWriteCases),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(Write, StringEscapes) {
  // Quote, backslash and bytes below 0x20 are escaped, with short forms where JSON has them and
  // lower-case hex otherwise. Slash, 0x7f and UTF-8 sequences pass through as they are. The third
  // view into raw bytes needs its explicit length because its text starts with a NUL.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"plain", R"("plain")"},
      {"quote\" back\\", R"("quote\" back\\")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string_view("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"/ \x7f \xC3\xA9 \xF0\x9F\x98\x80", "\"/ \x7f \xC3\xA9 \xF0\x9F\x98\x80\""},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(escape_string(text), want);
}

// Strings are scanned several bytes at a time: a byte that needs escaping
// is found at every offset, beside bytes close to those that do, and the
// text reads back as it was written.
TEST(Write, StringEscapesAtEveryOffset) {
  // A second, bytewise way to build the escaped text, which the fast scan must match.
  auto reference = [](std::string_view text) {
    std::string out = "\"";
    for (char ch : text) {
      auto c = static_cast<unsigned char>(ch);
      if (c == '"' || c == '\\') {
        out += '\\';
        out += ch;
      } else if (c >= 0x20) {
        out += ch;
      } else {
        out += escape_string(std::string_view(&ch, 1)).substr(1, std::string::npos);
        out.pop_back();
      }
    }
    return out + "\"";
  };
  // Bytes from 0x80 up are plain: a scan that compares signed bytes would
  // take them for controls.
  const char bytes[] = {'"', '\\', '\n', '\x1f', '\0', '\x01', ' ', '!', '#', '[', ']', '\x7f', '\x80', '\xff'};
  // Lengths that end in each part of the scan: a block of sixteen, one of
  // eight, single bytes.
  for (std::size_t length : {20, 47}) {
    for (char special : bytes) {
      // With blocks of sixteen and eight, 20 splits into 16 + 4 single bytes and 47 into 16 + 16 +
      // 8 + 7, so moving the byte through every offset puts it in each part and on both sides of
      // each border.
      for (std::size_t at = 0; at < length; ++at) {
        // A plain neighbour, then two that need escaping themselves: after the first hit the scan
        // must go on at the very next byte and not skip the rest of the block.
        for (char next : {'a', '"', '\x1e'}) {
          std::string text(length, 'a');
          text[at] = special;
          if (at + 1 < text.size()) text[at + 1] = next;
          SCOPED_TRACE(testing::Message() << "byte " << int(special) << " at " << at << " of " << length << " then "
                                          << int(next));
          std::string written = escape_string(text);
          EXPECT_EQ(written, reference(text));
          // 0x80 or 0xff between ASCII bytes is not valid UTF-8. The writer passes it through but
          // the reader refuses it, so there is no way back to compare.
          if (static_cast<unsigned char>(special) < 0x80) {
            EXPECT_EQ(from_json<std::string>(written), text);
          }
        }
      }
    }
  }
}

// An array of byte values written at once reads as the same array written
// value by value, in either style and wherever it stands.
TEST(Write, ByteValuesAsIntegersOneByOne) {
  // Covers the empty array, the edges between one, two and three digits (9 and 10, 99 and 100),
  // the largest byte, and a longer run.
  const std::vector<std::uint8_t> cases[] = {
      {}, {0}, {255}, {0, 9, 10, 99, 100, 255, 1}, std::vector<std::uint8_t>(32, 7)};
  for (Style style : {Style::Compact, Style::Pretty}) {
    for (const auto& bytes : cases) {
      SCOPED_TRACE(testing::Message() << "style " << int(style) << ", " << bytes.size() << " bytes");
      // Builds the same document twice; the two differ only in how values() writes the bytes.
      auto write = [&](bool at_once) {
        Writer w(style);
        w.begin_object();
        w.key("k");
        w.string("v");
        w.key("bytes");
        // Called after a key and twice in a row inside a list, so that byte_values has to get the
        // comma, the line break and the indentation right in both places and leave the writer
        // ready for what follows.
        auto values = [&] {
          if (at_once) {
            w.byte_values(bytes);
            return;
          }
          w.begin_array();
          for (std::uint8_t b : bytes) w.integer(b);
          w.end_array();
        };
        values();
        w.key("list");
        w.begin_array();
        w.integer(1);
        values();
        values();
        w.end_array();
        w.end_object();
        return w.take();
      };
      EXPECT_EQ(write(true), write(false));
    }
  }
}

// A writer cleared and used again writes what a new one would, and the text
// it held is wiped from the buffer it keeps.
TEST(Write, ClearWipesAndStartsAgain) {
  for (Style style : {Style::Compact, Style::Pretty}) {
    Writer w(style);
    w.begin_object();
    w.key("secret");
    // Long enough that the text can't sit in a string's inline buffer, so the check below looks at
    // allocated storage.
    w.string("a secret well past the inline buffer of a string");
    // Pointer and size are taken before clear, after which the view is empty. Reading through
    // buffer later relies on clear keeping its storage; if clear came to release it, this test
    // would have to change as well.
    const std::string_view held = w.view();
    const char* buffer = held.data();
    const std::size_t size = held.size();
    w.clear();
    EXPECT_TRUE(w.view().empty());
    for (std::size_t i = 0; i < size; ++i) ASSERT_EQ(buffer[i], '\0') << i;
    // The object begun above was never ended, so clear must also reset the nesting and comma
    // state, or this array would be written as if still inside it.
    w.begin_array();
    w.string("x");
    w.end_array();
    Writer fresh(style);
    fresh.begin_array();
    fresh.string("x");
    fresh.end_array();
    EXPECT_EQ(w.view(), fresh.view());
    EXPECT_EQ(w.take_secret().view(), fresh.take());
  }
}

TEST(Write, FloatingPointText) {
  // A whole number keeps its .0, so it reads back as floating point. Plain digits run up to 1e15
  // and down to 1e-5; from 1e16 and at 1e-6 the exponent form takes over. The sign of -0.0 is
  // kept.
  const std::pair<double, std::string_view> cases[] = {
      {1.5, "1.5"},       {1.0, "1.0"},       {-0.0, "-0.0"},    {0.0, "0.0"},       {100.0, "100.0"},
      {1e15, "1000000000000000.0"},           {1e16, "1e16"},    {1.5e17, "1.5e17"}, {0.001, "0.001"},
      {0.0001, "0.0001"}, {1e-5, "0.00001"}, {1e-6, "1e-6"},     {-1.25e-7, "-1.25e-7"},                {123.456, "123.456"},
      {1.8446744073709552e19, "1.8446744073709552e19"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(format_double(v), want) << v;
  Writer w;
  w.begin_array();
  // JSON has no infinity, so null is written; it still takes its place in the array, and the comma
  // after it is needed.
  w.number(std::numeric_limits<double>::infinity());
  w.number(2.5);
  w.end_array();
  EXPECT_EQ(w.take(), "[null,2.5]");
}

TEST(Write, RecordKeysInDeclarationOrder) {
  Probe p;
  p.id = "i\"d";
  p.rotation = 7;
  p.tags.push_back(Tag{"t", std::nullopt});
  // Name was never set and appears as null, and the quote in the ID is escaped. Keys follow
  // json_record, not the order of the assignments above.
  EXPECT_EQ(to_json(p), R"({"ID":"i\"d","Name":null,"Rotation":7,"Enabled":false,"Tags":[{"ID":"t","Label":null}]})");
  EXPECT_EQ(to_json(p, Style::Pretty),
            "{\n  \"ID\": \"i\\\"d\",\n  \"Name\": null,\n  \"Rotation\": 7,\n  \"Enabled\": false,\n  \"Tags\": [\n"
            "    {\n      \"ID\": \"t\",\n      \"Label\": null\n    }\n  ]\n}");
}

TEST(Reader, ListsOfPrimitivesAndBytes) {
  EXPECT_EQ(read_and_write<std::vector<std::string>>(R"(["a","b"])"), R"(["a","b"])");
  EXPECT_EQ(read_and_write<std::vector<std::string>>(R"(["a" "b"])"), "ERR expected `,` or `]` at line 1 column 6");
  // uint8_t is a character type in C++, so this makes sure that a list of them is read and written
  // as numbers and not as text.
  EXPECT_EQ(read_and_write<std::vector<std::uint8_t>>("[0,255]"), "[0,255]");
  // Elements are checked against the width one by one: 256 fills bytes 4 to 6, hence column 6.
  EXPECT_EQ(read_and_write<std::vector<std::uint8_t>>("[0,256]"),
            "ERR invalid value: integer `256`, expected u8 at line 1 column 6");
  EXPECT_EQ(read_and_write<std::vector<std::string>>("\"x\""),
            "ERR invalid type: string \"x\", expected a sequence at line 1 column 3");
}

TEST(Reader, MessageQuotesStringsForDisplay) {
  EXPECT_EQ(read_and_write<bool>(R"("a\"b\\c\nd\u0001")"),
            "ERR invalid type: string \"a\\\"b\\\\c\\nd\\u{1}\", expected a boolean at line 1 column 18");
}

}  // namespace
}  // namespace base::json
