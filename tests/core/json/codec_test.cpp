/*
 * Checks how C++ structs are read from JSON and written back through the Record and Codec
 * templates. The structs come first, then the specializations that list their fields, then the
 * tests. Decoding is tried on two roads: from_argument parses into a Value and converts that,
 * while from_str reads the struct straight from text and adds a line and column to its faults. The
 * two roads can report different first faults for the same text, so each has its own table of
 * exact messages. The encoding tests write a filled struct and read it back on both roads.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json/json.hpp"

namespace quorin::json::testing {

// Appears only nested in TeleopConfig or as an array by position. Its fps member carries the i32
// range and type cases.
struct CameraConfig {
  std::string camera_name;
  std::string camera_type;
  std::int32_t camera_index = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t fps = 0;
  // EXPECT_EQ needs this, and TeleopConfig's defaulted comparison needs it too, as it compares the
  // optional camera by value.
  friend bool operator==(const CameraConfig&, const CameraConfig&) = default;
};

// Three required strings and one optional nested record: a missing string is a fault, a missing
// camera_config is not.
struct TeleopConfig {
  std::string nickname;
  std::string robot_port;
  std::string teleop_port;
  std::optional<CameraConfig> camera_config;
  friend bool operator==(const TeleopConfig&, const TeleopConfig&) = default;
};

// Has no operator==, so its test compares single members.
struct InferenceConfig {
  std::string nickname;
  std::int32_t fps = 0;
  std::optional<double> episode_time_s;
  bool display_data = false;
  std::optional<std::int32_t> display_port;
};

struct BatteryData {
  double voltage = 0;
  std::uint16_t percent = 0;
};

struct Arm {
  std::string port;
  friend bool operator==(const Arm&, const Arm&) = default;
};

// The initial zeros differ from the defaults 1 and 20 in its Record, so a test can tell a default
// that was applied from a member left untouched.
struct Paging {
  std::uint64_t page = 0;
  std::uint64_t page_size = 0;
  std::optional<std::string> filter;
};

enum class Mode { Leader, Keyboard };

// Every member kind once, for the round trips.
struct Everything {
  // A default-constructed Everything must encode to something that decodes again: the fault tables
  // start from that encoding and spoil one member at a time.
  std::string text;
  bool flag = false;
  std::int32_t i32 = 0;
  std::int64_t i64 = 0;
  std::uint16_t u16 = 0;
  std::uint32_t u32 = 0;
  std::uint64_t u64 = 0;
  // A type of its own, so that its faults can say usize where those of a std::uint64_t say u64.
  Usize size;
  double real = 0;
  DateTime at;
  std::vector<std::uint16_t> list;
  std::map<std::string, Arm> arms;
  std::optional<std::string> maybe;
  Value any;
  Mode mode = Mode::Leader;
  // Compares member by member, with the double by plain ==, so a NaN in real would make a correct
  // round trip look unequal.
  friend bool operator==(const Everything&, const Everything&) = default;
};

}  // namespace quorin::json::testing

namespace quorin::json {

using namespace testing;  // NOLINT(google-build-using-namespace)

// The specializations stand in quorin::json because a template can be specialized only in a
// namespace that encloses it, which the nested testing namespace does not.
template <>
struct Record<CameraConfig> {
  static constexpr std::string_view name = "CameraConfig";
  static constexpr unsigned operations = kAllOperations;
  // The order of this tuple is part of the format: it gives the position of each field when the
  // record is read from an array, and the order in which the fields are written. Swapping width
  // and height here would change what [..., 640, 480, 30] means.
  static constexpr auto fields = std::make_tuple(
      field("camera_name", &CameraConfig::camera_name), field("camera_type", &CameraConfig::camera_type),
      field("camera_index", &CameraConfig::camera_index), field("width", &CameraConfig::width),
      field("height", &CameraConfig::height), field("fps", &CameraConfig::fps));
};

template <>
struct Record<TeleopConfig> {
  static constexpr std::string_view name = "TeleopConfig";
  static constexpr unsigned operations = kAllOperations;
  static constexpr auto fields = std::make_tuple(
      field("nickname", &TeleopConfig::nickname), field("robot_port", &TeleopConfig::robot_port),
      field("teleop_port", &TeleopConfig::teleop_port), field("camera_config", &TeleopConfig::camera_config));
};

template <>
struct Record<InferenceConfig> {
  static constexpr std::string_view name = "InferenceConfig";
  // operations names the directions a record is used in. This one is read only from a Value, so
  // its tests go through from_argument.
  static constexpr unsigned operations = kDecodeValue;
  static constexpr auto fields =
      std::make_tuple(field("nickname", &InferenceConfig::nickname), field("fps", &InferenceConfig::fps),
                      field("episode_time_s", &InferenceConfig::episode_time_s),
                      field("display_data", &InferenceConfig::display_data),
                      field("display_port", &InferenceConfig::display_port));
};

template <>
struct Record<BatteryData> {
  static constexpr std::string_view name = "BatteryData";
  // Read only straight from text, so its tests use from_str.
  static constexpr unsigned operations = kDecodeText;
  static constexpr auto fields =
      std::make_tuple(field("voltage", &BatteryData::voltage), field("percent", &BatteryData::percent));
};

template <>
struct Record<Arm> {
  static constexpr std::string_view name = "Arm";
  static constexpr unsigned operations = kAllOperations;
  static constexpr auto fields = std::make_tuple(field("port", &Arm::port));
};

template <>
struct Record<Paging> {
  static constexpr std::string_view name = "Paging";
  static constexpr unsigned operations = kDecodeValue | kDecodeText;
  // Each defaulted field brings a function that makes its value when the key is absent; the +
  // turns the lambda into a plain function pointer. The default of filter is "all" rather than
  // nullopt, so an absent key and an explicit null give different results.
  static constexpr auto fields =
      std::make_tuple(defaulted(
                          "page", &Paging::page, +[] { return std::uint64_t{1}; }),
                      defaulted(
                          "page_size", &Paging::page_size, +[] { return std::uint64_t{20}; }),
                      defaulted(
                          "filter", &Paging::filter, +[] { return std::optional<std::string>("all"); }));
};

// A bespoke codec: an enum written as a string.
template <>
struct Codec<Mode> {
  // Source is a template parameter so that one body serves both roads. Faults are built through
  // in, which lets the text road add its position to the same message. The output is assigned only
  // once a known word is matched; on a fault it keeps its former value.
  template <class Source>
  static Status decode(Source& in, Mode& out) {
    auto s = in.scalar("a mode");
    if (!s) return std::move(s).take_error();
    // The kind is checked before the text is compared: the number 1 is reported as a wrong type,
    // while the string "pedal" gets as far as the unknown variant.
    if (s->kind != Value::Kind::String) return in.invalid_type(*s, "a mode");
    if (s->text == "leader") {
      out = Mode::Leader;
    } else if (s->text == "keyboard") {
      out = Mode::Keyboard;
    } else {
      return in.fail("unknown variant `" + std::string(s->text) + "`");
    }
    return {};
  }
  template <class Sink>
  static void encode(Sink& out, Mode m) {
    // Must mirror decode word for word. Whatever is not Leader is written as keyboard, so a new
    // mode needs a branch both here and in decode.
    out.string(m == Mode::Leader ? "leader" : "keyboard");
  }
};

template <>
struct Record<Everything> {
  static constexpr std::string_view name = "Everything";
  static constexpr unsigned operations = kAllOperations;
  // Deliberately not in alphabetical order: text comes first here, while sorted keys would start
  // with any. That is what lets the encoding tests tell declaration order from key order.
  static constexpr auto fields = std::make_tuple(
      field("text", &Everything::text), field("flag", &Everything::flag), field("i32", &Everything::i32),
      field("i64", &Everything::i64), field("u16", &Everything::u16), field("u32", &Everything::u32),
      field("u64", &Everything::u64), field("size", &Everything::size), field("real", &Everything::real),
      field("at", &Everything::at), field("list", &Everything::list), field("arms", &Everything::arms),
      field("maybe", &Everything::maybe), field("any", &Everything::any), field("mode", &Everything::mode));
};

namespace {

// Decodes `text` first into a Value, then the Value into T: the command-argument road.
template <class T>
Expected<T> from_argument(std::string_view text) {
  // A syntax fault ends here with the parser's message; only well-formed JSON reaches the record's
  // own checks.
  auto value = parse(text);
  if (!value) return std::move(value).take_error();
  return from_value<T>(*value);
}

// An input and the exact message it must give. In the from_str table an empty message means that
// the text is accepted.
struct Rejection {
  std::string text;
  std::string message;
};

// The three required members without braces, so that more members can be appended before the
// object is closed.
const char* const kTeleopKeys = R"("nickname":"arm","robot_port":"/dev/a","teleop_port":"/dev/b")";

// The addition must be empty or begin with a comma, as it follows the last required member
// directly.
std::string teleop_with(const std::string& more) { return std::string("{") + kTeleopKeys + more + "}"; }
// The number is pasted in as raw JSON, so 30.0, 1e30 or a quoted "30" reaches the parser exactly
// as spelled.
std::string camera_with_fps(const std::string& fps) {
  return teleop_with(R"(,"camera_config":{"camera_name":"main","camera_type":"opencv","camera_index":0,)"
                     R"("width":640,"height":480,"fps":)" +
                     fps + "}");
}

TEST(RecordFromValue, AcceptsObjectsWithOrWithoutOptionalFieldsAndArraysByPosition) {
  const TeleopConfig bare{"arm", "/dev/a", "/dev/b", std::nullopt};
  // All four forms must decode to the same struct. Nickname with a capital is just another unknown
  // key and is passed over, so it does not replace nickname. The array form needs its null,
  // because an array must supply all four positions.
  const std::string accepted[] = {
      teleop_with(""),
      teleop_with(R"(,"camera_config":null)"),
      teleop_with(R"(,"Nickname":"other","extra":{"deep":[1,2]})"),
      R"(["arm","/dev/a","/dev/b",null])",
  };
  for (const auto& text : accepted) {
    auto decoded = from_argument<TeleopConfig>(text);
    ASSERT_TRUE(decoded.ok()) << text << ": " << decoded.error();
    EXPECT_EQ(*decoded, bare) << text;
  }

  auto with_camera =
      from_argument<TeleopConfig>(teleop_with(R"(,"camera_config":["main","opencv",0,640,480,30])"));
  ASSERT_TRUE(with_camera.ok()) << with_camera.error();
  // A nested record may be an array inside an object; the next line checks that the object form
  // gives the same camera.
  EXPECT_EQ(with_camera->camera_config, (CameraConfig{"main", "opencv", 0, 640, 480, 30}));
  EXPECT_EQ(from_argument<TeleopConfig>(camera_with_fps("30"))->camera_config, with_camera->camera_config);

  // Includes both ends of the i32 range; the values one step beyond them are refused in the next
  // test.
  for (const char* fps : {"-1", "0", "2147483647", "-2147483648"}) {
    EXPECT_TRUE(from_argument<TeleopConfig>(camera_with_fps(fps)).ok()) << fps;
  }
}

TEST(RecordFromValue, ReportsTheFirstFaultWithItsMessage) {
  // Messages on this road carry no position. Array elements are decoded before the length is
  // judged: ["a",5] is too short as well, but the 5 is reported first. A whole number beyond i32
  // is an invalid value, whereas 30.0 is an invalid type because it is written as floating point,
  // even though its value would fit.
  const Rejection cases[] = {
      {"null", "invalid type: null, expected struct TeleopConfig"},
      {"\"arm\"", "invalid type: string \"arm\", expected struct TeleopConfig"},
      {"1.5", "invalid type: floating point `1.5`, expected struct TeleopConfig"},
      {"[]", "invalid length 0, expected struct TeleopConfig with 4 elements"},
      {R"(["a","b","c"])", "invalid length 3, expected struct TeleopConfig with 4 elements"},
      {R"(["a","b","c",null,1])", "invalid length 5, expected fewer elements in array"},
      {R"(["a",5])", "invalid type: integer `5`, expected a string"},
      {teleop_with(R"(,"camera_config":5)"), "invalid type: integer `5`, expected struct CameraConfig"},
      {R"({"nickname":"arm"})", "missing field `robot_port`"},
      {R"({"Nickname":"arm","robot_port":"a","teleop_port":"b"})", "missing field `nickname`"},
      // Keys are visited in ascending order, whatever their order in the text.
      {R"({"teleop_port":1,"nickname":2})", "invalid type: integer `2`, expected a string"},
      {R"({"nickname":[],"robot_port":"a","teleop_port":"b"})", "invalid type: sequence, expected a string"},
      {R"({"nickname":{},"robot_port":"a","teleop_port":"b"})", "invalid type: map, expected a string"},
      {R"({"nickname":"a\t\"b\"\u0001\u00e9","robot_port":1})",
       "invalid type: integer `1`, expected a string"},
      {R"({"nickname":1,"robot_port":"a\t\"\\\n\r\u0000\u001b\u00e9"})",
       "invalid type: integer `1`, expected a string"},
      {camera_with_fps("2147483648"), "invalid value: integer `2147483648`, expected i32"},
      {camera_with_fps("-2147483649"), "invalid value: integer `-2147483649`, expected i32"},
      {camera_with_fps("30.0"), "invalid type: floating point `30.0`, expected i32"},
      {camera_with_fps("1e30"), "invalid type: floating point `1e30`, expected i32"},
      {camera_with_fps("true"), "invalid type: boolean `true`, expected i32"},
      {camera_with_fps("\"30\""), "invalid type: string \"30\", expected i32"},
      {teleop_with(R"(,"camera_config":{})"), "missing field `camera_name`"},
  };
  for (const auto& c : cases) {
    auto decoded = from_argument<TeleopConfig>(c.text);
    ASSERT_FALSE(decoded.ok()) << c.text;
    EXPECT_EQ(decoded.error(), c.message) << c.text;
  }
}

TEST(RecordFromValue, FoundStringsAreQuotedWithTheirSpecialCharactersEscaped) {
  auto decoded = from_argument<Arm>(R"(["a\t\"\\\n\r\u0000\u001b\u00e9\u200b"])");
  ASSERT_TRUE(decoded.ok());
  // The escaped string stands in third place, which is camera_index, so that it is refused and
  // quoted in the message.
  auto refused = from_argument<CameraConfig>(R"(["n","t","a\t\"\\\n\r\u0000\u001b\u00e9",0,0,0])");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "invalid type: string \"a\\t\\\"\\\\\\n\\r\\0\\u{1b}\xc3\xa9\", expected i32");
}

TEST(RecordFromValue, KindsOfOptionalsFloatsAndBooleans) {
  auto decoded = from_argument<InferenceConfig>(
      R"({"nickname":"n","fps":30,"episode_time_s":30,"display_data":false,"display_port":70000})");
  ASSERT_TRUE(decoded.ok()) << decoded.error();
  // An integer is accepted for a double, here 30 as 30.0; the reverse, 1.5 for an i32, is refused
  // below.
  EXPECT_EQ(decoded->episode_time_s, 30.0);
  // display_port is a plain i32, so 70000 and -1 both pass: decoding checks the type's range, not
  // whether the number makes sense as a port.
  EXPECT_EQ(decoded->display_port, 70000);
  EXPECT_EQ(
      from_argument<InferenceConfig>(R"({"nickname":"n","fps":1,"display_data":true,"display_port":-1})")
          ->display_port,
      -1);

  // The last case also leaves out both optional members, yet only display_data is reported
  // missing.
  const Rejection cases[] = {
      {R"({"nickname":"n","fps":1,"display_data":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"nickname":"n","fps":1,"display_data":true,"episode_time_s":"x"})",
       "invalid type: string \"x\", expected f64"},
      {R"({"nickname":"n","fps":1,"display_data":true,"display_port":1.5})",
       "invalid type: floating point `1.5`, expected i32"},
      {R"({"nickname":"n","fps":1})", "missing field `display_data`"},
  };
  for (const auto& c : cases) {
    auto refused = from_argument<InferenceConfig>(c.text);
    ASSERT_FALSE(refused.ok()) << c.text;
    EXPECT_EQ(refused.error(), c.message) << c.text;
  }
}

TEST(RecordFromValue, DefaultedFieldsTakeTheirDefaultOnlyWhenAbsent) {
  auto defaults = from_argument<Paging>("{}");
  ASSERT_TRUE(defaults.ok());
  EXPECT_EQ(defaults->page, 1u);
  EXPECT_EQ(defaults->page_size, 20u);
  EXPECT_EQ(defaults->filter, "all");

  // A null counts as present, so no default applies. filter is optional and becomes nullopt
  // instead of "all"; page below is a plain number and refuses the null.
  auto given = from_argument<Paging>(R"({"page":3,"filter":null})");
  ASSERT_TRUE(given.ok());
  EXPECT_EQ(given->page, 3u);
  EXPECT_EQ(given->filter, std::nullopt);

  auto refused = from_argument<Paging>(R"({"page":null})");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "invalid type: null, expected u64");
}

TEST(RecordFromValue, IntegerRangesOfEveryKind) {
  struct Case {
    std::string key;
    std::string number;
    std::string message;  // empty: accepted
  };
  // The parser sets the wording for huge numbers. 9223372036854775808 still fits an unsigned
  // 64-bit integer, so an i64 refuses it as out of range. 18446744073709551616 fits no 64-bit
  // integer, is parsed as floating point, and is therefore refused by its type.
  const Case cases[] = {
      {"u16", "65535", ""},
      {"u16", "65536", "invalid value: integer `65536`, expected u16"},
      {"u16", "-1", "invalid value: integer `-1`, expected u16"},
      {"u32", "4294967296", "invalid value: integer `4294967296`, expected u32"},
      {"u64", "18446744073709551615", ""},
      {"u64", "18446744073709551616", "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {"size", "-5", "invalid value: integer `-5`, expected usize"},
      {"i64", "-9223372036854775808", ""},
      {"i64", "9223372036854775808", "invalid value: integer `9223372036854775808`, expected i64"},
      {"real", "-7", ""},
      {"real", "true", "invalid type: boolean `true`, expected f64"},
  };
  for (const auto& c : cases) {
    Value v = to_value(Everything{});
    auto member = parse(c.number);
    ASSERT_TRUE(member.ok());
    // The encoded default already has every key, so this replaces one member and leaves the others
    // valid; a fault can come only from the member under test.
    v.as_object()[c.key] = *member;
    auto decoded = from_value<Everything>(v);
    if (c.message.empty()) {
      EXPECT_TRUE(decoded.ok()) << c.key << " " << c.number << ": " << decoded.error();
    } else {
      ASSERT_FALSE(decoded.ok()) << c.key << " " << c.number;
      EXPECT_EQ(decoded.error(), c.message);
    }
  }
}

TEST(RecordFromValue, ContainerDateTimeAndBespokeKinds) {
  struct Case {
    std::string key;
    std::string member;
    std::string message;
  };
  // Containers pass on the fault of the element inside them: -1 in list is reported as a u16, and
  // an empty object under left as the missing port of an Arm. The two mode cases take the two
  // failing branches of Codec<Mode>::decode.
  const Case cases[] = {
      {"list", R"("a")", "invalid type: string \"a\", expected a sequence"},
      {"list", R"([1,-1])", "invalid value: integer `-1`, expected u16"},
      {"arms", R"([])", "invalid type: sequence, expected a map"},
      {"arms", R"({"left":{}})", "missing field `port`"},
      {"arms", R"({"left":[]})", "invalid length 0, expected struct Arm with 1 element"},
      {"arms", R"({"left":["a","b"]})", "invalid length 2, expected fewer elements in array"},
      {"maybe", R"(5)", "invalid type: integer `5`, expected a string"},
      {"at", R"(1700000000)",
       "invalid type: integer `1700000000`, expected a formatted date and time string or a unix timestamp"},
      {"at", R"("2025-07-14T09:30:09")", "premature end of input"},
      {"mode", R"("pedal")", "unknown variant `pedal`"},
      {"mode", R"(1)", "invalid type: integer `1`, expected a mode"},
  };
  for (const auto& c : cases) {
    Value v = to_value(Everything{});
    auto member = parse(c.member);
    ASSERT_TRUE(member.ok()) << c.member;
    v.as_object()[c.key] = *member;
    auto decoded = from_value<Everything>(v);
    ASSERT_FALSE(decoded.ok()) << c.key << " " << c.member;
    EXPECT_EQ(decoded.error(), c.message);
  }
}

TEST(RecordFromValue, AnAbsentValueMemberIsNull) {
  Value v = to_value(Everything{});
  v.as_object()["any"] = Value(Array{Value(1)});
  ASSERT_TRUE(from_value<Everything>(v).ok());
  EXPECT_EQ(from_value<Everything>(v)->any, Value(Array{Value(1)}));
  // A member of type Value may be missing without being optional; it then reads as null, where a
  // missing string or number is a fault.
  v.as_object().erase("any");
  auto decoded = from_value<Everything>(v);
  ASSERT_TRUE(decoded.ok()) << decoded.error();
  EXPECT_TRUE(decoded->any.is_null());
}

TEST(RecordFromText, ReportsTheFirstFaultInReadingOrderWhereTheReaderStopped) {
  // Columns count from 1 and name the last character read. In {"nickname":5, the 5 is character
  // 13, hence column 13. A container of the wrong type is refused before its bracket is consumed:
  // the [ is character 31, but column 30 is reported. A repeated known key is refused at the end
  // of its second spelling, before its value; a repeated unknown key is passed over, though values
  // under unknown keys must still be valid JSON.
  const Rejection cases[] = {
      {"null", "invalid type: null, expected struct TeleopConfig at line 1 column 4"},
      {"[]", "invalid length 0, expected struct TeleopConfig with 4 elements at line 1 column 2"},
      {R"(["a","b","c"] )",
       "invalid length 3, expected struct TeleopConfig with 4 elements at line 1 column 13"},
      // Too many elements: the reader stops at the first one too many.
      {R"(["a","b","c",null,1])", "trailing characters at line 1 column 19"},
      {R"(["a","b","c",null,])", "trailing comma at line 1 column 19"},
      {R"(["a",5])", "invalid type: integer `5`, expected a string at line 1 column 6"},
      // A type fault is reported before a syntax fault further on.
      {R"({"nickname":5,)", "invalid type: integer `5`, expected a string at line 1 column 13"},
      {R"({"nickname":"a", "robot_port":[1,2]})",
       "invalid type: sequence, expected a string at line 1 column 30"},
      // Entries are read in the order of the text.
      {R"({"teleop_port":1,"nickname":2})",
       "invalid type: integer `1`, expected a string at line 1 column 16"},
      {"{\n  \"nickname\": \"a\"\n}", "missing field `robot_port` at line 3 column 1"},
      {R"({"nickname":"a","nickname":"b"})", "duplicate field `nickname` at line 1 column 26"},
      {R"({"x":1,"x":2,"nickname":"a","robot_port":"b","teleop_port":"c"} )", ""},
      {R"({"x":[1,}})", "expected value at line 1 column 9"},
      {R"({"camera_config":{"fps":1.5}})",
       "invalid type: floating point `1.5`, expected i32 at line 1 column 27"},
      {R"({"camera_config":{}})", "missing field `camera_name` at line 1 column 19"},
      {R"({"nickname":"a","robot_port":"b","teleop_port":"c"} x)", "trailing characters at line 1 column 53"},
      {R"({"nickname":"a","robot_port":"b","teleop_port":"c"})", ""},
      {R"({"nickname":"a","robot_port":"b","teleop_port":"c")",
       "EOF while parsing an object at line 1 column 50"},
      {R"({"nickname" "a"})", "expected `:` at line 1 column 13"},
  };
  for (const auto& c : cases) {
    auto decoded = from_str<TeleopConfig>(c.text);
    if (c.message.empty()) {
      EXPECT_TRUE(decoded.ok()) << c.text << ": " << decoded.error();
      continue;
    }
    ASSERT_FALSE(decoded.ok()) << c.text;
    EXPECT_EQ(decoded.error(), c.message) << c.text;
  }

  // The missing field is noticed at the closing brace, character 2.
  auto empty = from_str<BatteryData>("{}");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error(), "missing field `voltage` at line 1 column 2");
  auto twice = from_str<BatteryData>(R"({"voltage":1,"voltage":2})");
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.error(), "duplicate field `voltage` at line 1 column 22");
}

TEST(RecordFromText, BespokeAndDateTimeFaultsArePositionedAfterTheirValue) {
  const std::string base = to_string(Everything{});
  // Parses the base afresh on each call, so changes do not add up. Neither parse is checked before
  // it is dereferenced, so the member passed in must be valid JSON.
  const auto with = [&](const std::string& key, const std::string& member) {
    Value v = *parse(base);
    v.as_object()[key] = *parse(member);
    return to_string(v);
  };
  // Members are written in key order; the faulty one comes after "any" and "arms".
  const std::string mode_text = with("mode", R"("pedal")");
  auto mode = from_str<Everything>(mode_text);
  ASSERT_FALSE(mode.ok());
  // find gives the zero-based index of the opening quote; adding 7, the length of "pedal" with its
  // quotes, gives the one-based column of the closing quote.
  EXPECT_EQ(mode.error(),
            "unknown variant `pedal` at line 1 column " + std::to_string(mode_text.find("\"pedal\"") + 7));

  const std::string at_text = with("at", R"("2025-13-01T00:00:00Z")");
  auto at = from_str<Everything>(at_text);
  ASSERT_FALSE(at.ok());
  // Month 13 is well formed but out of range. The index of Z plus 2 is the one-based column of the
  // quote after it.
  EXPECT_EQ(at.error(), "input is out of range at line 1 column " + std::to_string(at_text.find("Z\"") + 2));
}

TEST(RecordFromText, NestingStopsAt127LevelsCountingTheRecord) {
  const auto nested_under_x = [](std::size_t depth) {
    return R"({"x":)" + std::string(depth, '[') + std::string(depth, ']') +
           R"(,"nickname":"a","robot_port":"b","teleop_port":"c"})";
  };
  // The record's own brace is the first level, so 126 arrays make 127 levels and pass. One more is
  // refused at its opening bracket: five characters before the arrays plus 127 brackets give
  // column 132. The limit holds here even though x is unknown and its value is dropped.
  EXPECT_TRUE(from_str<TeleopConfig>(nested_under_x(126)).ok());
  auto too_deep = from_str<TeleopConfig>(nested_under_x(127));
  ASSERT_FALSE(too_deep.ok());
  EXPECT_EQ(too_deep.error(), "recursion limit exceeded at line 1 column 132");

  // The brackets are never closed, yet the fault is the limit and not an early end of input:
  // reading stops at the 127th bracket, 7 + 127 = 134, however long the text is.
  auto hostile = from_str<Everything>(R"({"any":)" + std::string(100000, '['));
  ASSERT_FALSE(hostile.ok());
  EXPECT_EQ(hostile.error(), "recursion limit exceeded at line 1 column 134");
}

// Holds the extreme value of each fixed-width integer, characters that need escaping, an empty
// string, an absent optional and a null nested in any, so that a round trip meets the edge of most
// kinds.
Everything sample() {
  Everything e;
  e.text = "tab\t \"quoted\" \xc3\xa9";
  e.flag = true;
  // Written as a subtraction because 2147483648 does not fit an int, and the minus sign is applied
  // only after the literal is read; i64 below does the same.
  e.i32 = -2147483647 - 1;
  e.i64 = -9223372036854775807LL - 1;
  e.u16 = 65535;
  e.u32 = 4294967295u;
  e.u64 = 18446744073709551615ull;
  e.size = Usize{42};
  e.real = 0.1;
  e.at = DateTime::from_unix(1752485409, 250000000);
  e.list = {1, 2, 3};
  e.arms = {{"left", Arm{"/dev/ttyACM0"}}, {"right", Arm{""}}};
  e.maybe = std::nullopt;
  e.any = Value(Object{{"k", Value(Array{Value(1.5), Value()})}});
  e.mode = Mode::Keyboard;
  return e;
}

TEST(RecordEncoding, WritesEveryFieldInDeclarationOrderAndReadsBackTheSame) {
  const Everything e = sample();
  const std::string compact = to_string(e);
  // In these raw strings \t and \" are the two-character JSON escapes, while é is expected
  // unescaped. The quarter second given as 250000000 nanoseconds is written as .250.
  EXPECT_EQ(compact,
            R"({"text":"tab\t \"quoted\" é","flag":true,"i32":-2147483648,"i64":-9223372036854775808,)"
            R"("u16":65535,"u32":4294967295,"u64":18446744073709551615,"size":42,"real":0.1,)"
            R"("at":"2025-07-14T09:30:09.250Z","list":[1,2,3],"arms":{"left":{"port":"/dev/ttyACM0"},)"
            R"("right":{"port":""}},"maybe":null,"any":{"k":[1.5,null]},"mode":"keyboard"})");

  auto from_text = from_str<Everything>(compact);
  ASSERT_TRUE(from_text.ok()) << from_text.error();
  EXPECT_EQ(*from_text, e);

  // The indented form must read back to the same struct, so added whitespace changes nothing.
  auto from_pretty = from_str<Everything>(to_string_pretty(e));
  ASSERT_TRUE(from_pretty.ok()) << from_pretty.error();
  EXPECT_EQ(*from_pretty, e);

  auto from_val = from_value<Everything>(to_value(e));
  ASSERT_TRUE(from_val.ok()) << from_val.error();
  EXPECT_EQ(*from_val, e);
}

// Command replies and event payloads carry records as values; they must keep the field order.
TEST(RecordEncoding, ARecordTurnedIntoAValueIsWrittenInDeclarationOrder) {
  const Everything e = sample();
  Value v = to_value(e);
  // The Value has to remember the record's field order by itself, since its writer no longer knows
  // the struct.
  EXPECT_EQ(json::to_string(v), to_string(e));
  EXPECT_EQ(json::to_string_pretty(v), to_string_pretty(e));

  v.as_object()["added"] = Value(1);  // a key the record does not order follows the ordered ones
  const std::string written = json::to_string(v);
  // The lengths fit the expected pieces: {"text": has 8 characters and ,"added":1} has 11.
  EXPECT_EQ(written.substr(0, 8), R"({"text":)");
  EXPECT_EQ(written.substr(written.size() - 11), R"(,"added":1})");

  // An object that did not come from a record has no order to keep and is written sorted, although
  // b was given first.
  Object generic{{"b", Value(1)}, {"a", Value(2)}};
  EXPECT_EQ(json::to_string(Value(generic)), R"({"a":2,"b":1})");
}

TEST(RecordEncoding, PrettyFormIndentsNestedRecordsAndWritesAbsentOptionalsAsNull) {
  const TeleopConfig with_camera{"arm", "/dev/a", "/dev/b", CameraConfig{"main", "opencv", 0, 640, 480, 30}};
  EXPECT_EQ(to_string_pretty(with_camera),
            "{\n"
            "  \"nickname\": \"arm\",\n"
            "  \"robot_port\": \"/dev/a\",\n"
            "  \"teleop_port\": \"/dev/b\",\n"
            "  \"camera_config\": {\n"
            "    \"camera_name\": \"main\",\n"
            "    \"camera_type\": \"opencv\",\n"
            "    \"camera_index\": 0,\n"
            "    \"width\": 640,\n"
            "    \"height\": 480,\n"
            "    \"fps\": 30\n"
            "  }\n"
            "}");
  // An absent optional still gets its key, so a written TeleopConfig has all four members.
  EXPECT_EQ(to_string(TeleopConfig{"a", "b", "c", std::nullopt}),
            R"({"nickname":"a","robot_port":"b","teleop_port":"c","camera_config":null})");
  // Keys passed over when reading do not come back.
  auto decoded = from_str<Arm>(R"({"port":"p","speed":3})");
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(to_string(*decoded), R"({"port":"p"})");
}

}  // namespace
}  // namespace quorin::json
