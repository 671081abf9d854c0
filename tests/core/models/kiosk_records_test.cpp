/*
 * Pins the JSON forms of the kiosk records in both directions. Literals are decoded and compared
 * with records built field by field, records are encoded and compared with exact text, and encoded
 * text is decoded again to prove the round trip. Decoding goes through text_ok and text_error, so
 * the input is a whole text and anything left after the record counts as an error. The expected
 * records are filled by position, so reordering a struct's fields breaks these cases even when the
 * key names stay the same.
 */
#include "core/models/kiosk_records.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "record_cases.hpp"

namespace quorin {
namespace {

using testing::text_error;
using testing::text_ok;
using testing::without_position;

TEST(KioskServiceLines, OptionalKeysAreAlwaysWritten) {
  const KioskServiceResponse reply = text_ok<KioskServiceResponse>(R"({"ok":true,"message":"pong"})");
  // The five empty braces are the optional fields. The decoder accepts their keys as absent, while
  // the encoder writes them out as null.
  EXPECT_EQ(reply, (KioskServiceResponse{true, "pong", {}, {}, {}, {}, {}}));
  EXPECT_EQ(json::to_string(reply),
            R"({"ok":true,"message":"pong","token":null,"robot_name":null,"nickname":null,"robot_type":null,)"
            R"("service_port":null})");

  const KioskServiceResponse paired{true, "Paired", "tok", "Kestrova K1", "arm1", "so101", 42112};
  EXPECT_EQ(text_ok<KioskServiceResponse>(json::to_string(paired)), paired);
  // An explicit null decodes to the same empty optional as a key that is left out.
  EXPECT_EQ(text_ok<KioskServiceResponse>(R"({"ok":false,"message":"x","service_port":null})").service_port,
            std::nullopt);

  const KioskServiceRequest ping{"ping", {}, {}, {}, {}, {}};
  EXPECT_EQ(
      json::to_string(ping),
      R"({"action":"ping","code":null,"token":null,"client_name":null,"repo_id":null,"model_name":null})");
  EXPECT_EQ(text_ok<KioskServiceRequest>(R"({"action":"ping"})"), ping);
  // The array form goes by position and needs its nulls: six elements decode here, while five are
  // refused in the table below.
  EXPECT_EQ(text_ok<KioskServiceRequest>(R"(["ping",null,null,null,null,null])"), ping);
  const KioskServiceRequest download{"download_model", {}, "tok", "Desk", "org/model", "model"};
  EXPECT_EQ(text_ok<KioskServiceRequest>(json::to_string(download)), download);
}

TEST(KioskServiceLines, Refusals) {
  // A function pointer lets one table hold rows for both record types, since each row names its
  // own instantiation of text_error.
  struct Case {
    std::string (*decode)(std::string_view);
    std::string_view input;
    std::string_view message;
  };
  // The port is a u16, so 70000 and -1 have the right type but a bad value, while 42112.0 is the
  // wrong type even though it is whole. Keys are case sensitive: "OK" does not fill the field, and
  // `ok` is then reported missing. An array that is too short gives a length error, but a surplus
  // seventh element gives "trailing characters".
  const std::vector<Case> cases = {
      {text_error<KioskServiceResponse>, R"({"ok":true,"message":"x","service_port":70000})",
       "invalid value: integer `70000`, expected u16"},
      {text_error<KioskServiceResponse>, R"({"ok":true,"message":"x","service_port":-1})",
       "invalid value: integer `-1`, expected u16"},
      {text_error<KioskServiceResponse>, R"({"ok":true,"message":"x","service_port":42112.0})",
       "invalid type: floating point `42112.0`, expected u16"},
      {text_error<KioskServiceResponse>, R"({"ok":true})", "missing field `message`"},
      {text_error<KioskServiceResponse>, R"({"OK":true,"message":"x"})", "missing field `ok`"},
      {text_error<KioskServiceResponse>, R"({"ok":true,"message":"x","ok":false})", "duplicate field `ok`"},
      {text_error<KioskServiceRequest>, R"({"code":"123456"})", "missing field `action`"},
      {text_error<KioskServiceRequest>, R"({"action":"pair","code":123456})",
       "invalid type: integer `123456`, expected a string"},
      {text_error<KioskServiceRequest>, R"(["pair",null,null,null,null])",
       "invalid length 5, expected struct KioskServiceRequest with 6 elements"},
      {text_error<KioskServiceRequest>, R"(["pair",null,null,null,null,null,null])", "trailing characters"},
      {text_error<KioskServiceRequest>, R"({"action":"ping"} x)", "trailing characters"},
  };
  for (const auto& c : cases) {
    // text_error answers "" for input that decodes, so a row that is accepted by mistake fails
    // here too.
    EXPECT_EQ(without_position(c.decode(c.input)), c.message) << c.input;
  }
}

TEST(DiscoveredKioskRobot, EveryKeyIsRequired) {
  // An empty host is still a value. Only leaving the key out is an error, as the loop below shows.
  const DiscoveredKioskRobot announced{"", "Kestrova K1", "arm1", "so101", 42112};
  const std::string datagram = json::to_string(announced);
  EXPECT_EQ(datagram, R"({"host":"","robot_name":"Kestrova K1","nickname":"arm1","robot_type":"so101",)"
                      R"("service_port":42112})");
  EXPECT_EQ(text_ok<DiscoveredKioskRobot>(datagram), announced);
  for (const std::string_view key : {"host", "robot_name", "nickname", "robot_type", "service_port"}) {
    // Starts from a datagram that decodes and takes out one key at a time, so the error can come
    // only from that key.
    auto value = json::parse(datagram).value();
    value.as_object().erase(std::string(key));
    EXPECT_EQ(without_position(text_error<DiscoveredKioskRobot>(json::to_string(value))),
              "missing field `" + std::string(key) + "`");
  }
}

TEST(PersistedPairingState, FileForm) {
  // The default state encodes to a file that reads back as the same state. The key itself is
  // required: an empty list is accepted below, but "{}" is refused.
  EXPECT_EQ(json::to_string_pretty(PersistedPairingState{}), "{\n  \"valid_tokens\": []\n}");
  const PersistedPairingState two{{"sha256:ab", "sha256:cd"}};
  const std::string file = json::to_string_pretty(two);
  EXPECT_EQ(file, "{\n  \"valid_tokens\": [\n    \"sha256:ab\",\n    \"sha256:cd\"\n  ]\n}");
  EXPECT_EQ(text_ok<PersistedPairingState>(file), two);
  EXPECT_EQ(text_ok<PersistedPairingState>(R"({"valid_tokens":[]})"), PersistedPairingState{});
  EXPECT_EQ(without_position(text_error<PersistedPairingState>("{}")), "missing field `valid_tokens`");
  // One element of the wrong type refuses the whole record; the good "a" before it does not rescue
  // the list.
  EXPECT_EQ(without_position(text_error<PersistedPairingState>(R"({"valid_tokens":["a",1]})")),
            "invalid type: integer `1`, expected a string");
}

TEST(KioskReplies, EncodedKeysAndOrder) {
  // The code is a string, so the leading zero of "042117" survives. The expiry is a bare integer
  // too large for 32 bits.
  EXPECT_EQ(
      json::to_string(KioskPairingInfo{"042117", 1752485409250, 42112, "Kestrova K1", "arm1", "so101"}),
      R"({"code":"042117","expires_at_ms":1752485409250,"service_port":42112,"robot_name":"Kestrova K1",)"
      R"("nickname":"arm1","robot_type":"so101"})");
  EXPECT_EQ(json::to_string(PairedKioskRobot{"tok", "Kestrova K1", "arm1", "so101", 42112}),
            R"({"token":"tok","robot_name":"Kestrova K1","nickname":"arm1","robot_type":"so101",)"
            R"("service_port":42112})");
}

}  // namespace
}  // namespace quorin
