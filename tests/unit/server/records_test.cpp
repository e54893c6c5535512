/*
 * Checks how JSON text turns into Hello and StreamConfig records, and how SessionInfo is written
 * as JSON. Both readers accept an object with named members or an array with the values in member
 * order; what is absent keeps its default and unknown names are skipped. Types and ranges are
 * strict, so each reader also has a table of texts it must refuse.
 */
#include "server/records.h"

#include <gtest/gtest.h>

namespace tamsorin {
namespace {

TEST(ReadHello, ObjectAndArrayForms) {
  auto h = read_hello(R"( {"proto":1,"device_id":"d","device_name":"N","model":"M","app_version":"2",
                          "pin":"012345","purpose":"transfer","extra":{"x":[1,2,{"y":null}]}} )");
  ASSERT_TRUE(h.ok()) << h.error().message();
  EXPECT_EQ(h->proto, 1u);
  EXPECT_EQ(h->device_id, "d");
  EXPECT_EQ(h->device_name, "N");
  EXPECT_EQ(h->model, "M");
  EXPECT_EQ(h->app_version, "2");
  // The PIN is text, not a number, so its leading zero survives.
  EXPECT_EQ(h->pin, "012345");
  EXPECT_EQ(h->purpose, kTransferPurpose);

  // Array order is proto, device_id, device_name, model, app_version, pin, purpose. An unfamiliar
  // proto is not refused at this stage.
  auto a = read_hello(R"([99,"d","N","M","2","1","transfer"])");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->proto, 99u);
  EXPECT_EQ(a->purpose, "transfer");

  // The largest 32-bit value is still accepted, and a short array leaves the remaining members
  // empty.
  auto two = read_hello(R"([4294967295,"id"])");
  ASSERT_TRUE(two.ok());
  EXPECT_EQ(two->proto, 4294967295u);
  EXPECT_EQ(two->device_id, "id");
  EXPECT_EQ(two->pin, "");

  auto empty = read_hello("{}");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->proto, 0u);
  EXPECT_EQ(empty->purpose, "");
}

TEST(ReadHello, RefusesWhatBreaksTheRules) {
  // 1.0 and 1e2 are whole in value but not written as integers, 4294967296 is one too large for 32
  // bits, and the long array has eight values for seven members. A repeated name is refused
  // instead of letting one value win.
  const char* bad[] = {
      "",
      "   ",
      R"({"proto":-1})",
      R"({"proto":"1"})",
      R"({"proto":1.0})",
      R"({"proto":1e2})",
      R"({"proto":4294967296})",
      R"({"pin":null})",
      R"({"pin":123456})",
      R"({"pin":"1","pin":"2"})",
      R"([1,"a","b","c","d","e","f","g"])",
      R"({} x)",
      "\xEF\xBB\xBF{}",
      R"("hello")",
      "null",
  };
  for (const char* text : bad) {
    EXPECT_FALSE(read_hello(text).ok()) << text;
  }
  auto e = read_hello(R"("hello")");
  // The message names the record that was expected, so a log shows what the text failed to be.
  EXPECT_NE(e.error().message().find("struct Hello"), std::string::npos) << e.error().message();
}

TEST(ReadHello, NestingIsLimited) {
  // The brackets sit in an unknown member, which shows that skipped values count towards the
  // nesting limit too.
  auto nest = [](int depth) {
    std::string s = R"({"extra":)";
    s += std::string(depth, '[') + std::string(depth, ']') + "}";
    return s;
  };
  EXPECT_TRUE(read_hello(nest(60)).ok());
  EXPECT_FALSE(read_hello(nest(100000)).ok());  // refused, not a blown stack
}

TEST(ReadStreamConfig, ReadsObjectsArraysAndDefaults) {
  auto c = read_stream_config(R"({"video":{"enabled":true,"facing":"screen"}})");
  ASSERT_TRUE(c.ok());
  EXPECT_TRUE(c->video.enabled);
  EXPECT_EQ(c->video.facing, "screen");
  EXPECT_EQ(c->video.width, 0u);
  EXPECT_EQ(c->video.codec, "");
  EXPECT_FALSE(c->mic.enabled);
  EXPECT_EQ(c->mic.rate, 48000u);
  EXPECT_EQ(c->speaker.channels, 1);

  // A section given in part keeps its other defaults: the rate changes to 44100 and channels stays
  // at 1.
  c = read_stream_config(R"({"mic":{"enabled":true,"rate":44100},"unknown":{"a":[{}]}})");
  ASSERT_TRUE(c.ok());
  EXPECT_TRUE(c->mic.enabled);
  EXPECT_EQ(c->mic.rate, 44100u);
  EXPECT_EQ(c->mic.channels, 1);

  // Sections can be arrays as well, in the order video, mic, speaker; the missing third leaves the
  // speaker off.
  c = read_stream_config(R"([[true,1280,720,30,"","",90],[true,48000,1]])");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->video.width, 1280u);
  EXPECT_EQ(c->video.rotation, 90u);
  EXPECT_TRUE(c->mic.enabled);
  EXPECT_FALSE(c->speaker.enabled);

  for (const char* empty : {"{}", "[]", " \t\r\n{} \n"}) {
    c = read_stream_config(empty);
    ASSERT_TRUE(c.ok());
    // Comparing the JSON of both covers every member that to_json writes, without naming each one
    // here.
    EXPECT_EQ(to_json(*c), to_json(StreamConfig{}));
  }
}

TEST(ReadStreamConfig, RefusesWhatBreaksTheRules) {
  // As with HELLO, 48000.0 does not pass for an integer, nor 1 for true. The arrays have one entry
  // too many: four for three sections, eight for the seven video members.
  const char* bad[] = {
      R"({"video":{},"video":{}})",
      R"({"mic":{"channels":70000}})",
      R"({"mic":{"rate":48000.5}})",
      R"({"mic":{"rate":48000.0}})",
      R"({"video":{"rotation":-90}})",
      R"({"mic":null})",
      R"({"mic":{"enabled":1}})",
      R"([{},{},{},{}])",
      R"({"video":[true,1,1,1,"","",0,0]})",
      R"({"video":"on"})",
      R"({}})",
      R"({"mic":{"enabled":true}} x)",
      "",
  };
  for (const char* text : bad) EXPECT_FALSE(read_stream_config(text).ok()) << text;
}

TEST(SessionInfoJson, WritesEveryMemberInOrder) {
  SessionInfo s;
  s.device_id = "id";
  s.device_name = "Phone";
  s.address = "10.0.0.2";
  s.since_ms = 1700000000123;
  // Unset optional members are written as null and unset strings as "", so every member is present
  // whatever the session's state.
  EXPECT_EQ(session_info_json(s),
            R"({"device_id":"id","device_name":"Phone","model":"","app_version":"","address":"10.0.0.2",)"
            R"("since_ms":1700000000123,"config":null,"mic_device":null,"mic_error":null,)"
            R"("speaker_device":null,"speaker_error":null,"phone_status":null})");

  s.config = StreamConfig{};
  s.config->video.rotation = 90;
  s.mic_error = "no cable";
  // The keys of this free-form value come out sorted, a before z, while the record's own members
  // keep their fixed order.
  s.phone_status = nlohmann::json{{"z", 1}, {"a", true}};
  EXPECT_EQ(session_info_json(s),
            R"({"device_id":"id","device_name":"Phone","model":"","app_version":"","address":"10.0.0.2",)"
            R"("since_ms":1700000000123,"config":{"video":{"enabled":false,"width":0,"height":0,"fps":0,)"
            R"("codec":"","facing":"","rotation":90},"mic":{"enabled":false,"rate":48000,"channels":1},)"
            R"("speaker":{"enabled":false,"rate":48000,"channels":1}},"mic_device":null,"mic_error":"no cable",)"
            R"("speaker_device":null,"speaker_error":null,"phone_status":{"a":true,"z":1}})");
}

}  // namespace
}  // namespace tamsorin
