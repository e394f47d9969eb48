/*
 * Checks that a JSONValue encodes to its payload alone as an nlohmann::json scalar, and that a
 * JSONValueMap encodes to a single object keyed by its entries. Writing a key again replaces the
 * entry outright, kind included, so the typed accessors follow the latest value.
 */
#include "ParlowenHotkeyCore/JSONValue.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using parlowen::JSONValue;
using parlowen::JSONValueMap;

TEST(JSONValueTest, EncodesThePayloadAlone) {
  EXPECT_EQ(JSONValue::double_(0.2).encode().dump(), "0.2");
  EXPECT_EQ(JSONValue::string("fast_server_native").encode().dump(), "\"fast_server_native\"");
  EXPECT_EQ(JSONValue::bool_(true).encode().dump(), "true");
  EXPECT_EQ(JSONValue::bool_(false).encode().dump(), "false");
}

TEST(JSONValueTest, QualityMapEncodesAsOneObject) {
  JSONValueMap map;
  map.insert_or_assign("blank_or_no_speech", JSONValue::bool_(false));
  map.insert_or_assign("char_count", JSONValue::double_(5));
  map.insert_or_assign("route", JSONValue::string("fast_server_native"));
  const auto json = parlowen::encode(map);
  ASSERT_TRUE(json.is_object());
  EXPECT_EQ(json.size(), 3u);
  EXPECT_TRUE(json["blank_or_no_speech"].is_boolean());
  EXPECT_FALSE(json["blank_or_no_speech"].get<bool>());
  EXPECT_TRUE(json["char_count"].is_number());
  // A double holding a whole number still encodes as a JSON number and reads back as 5.0.
  EXPECT_EQ(json["char_count"].get<double>(), 5.0);
  EXPECT_EQ(json["route"], "fast_server_native");
}

TEST(JSONValueTest, WritingAKeyAgainReplacesItWhateverTheCase) {
  JSONValueMap map;
  map.insert_or_assign("degenerate", JSONValue::bool_(true));
  map.insert_or_assign("degenerate", JSONValue::string("no"));
  ASSERT_EQ(map.size(), 1u);
  EXPECT_EQ(map.at("degenerate").kind(), JSONValue::Kind::string);
  ASSERT_TRUE(map.at("degenerate").asString());
  EXPECT_EQ(*map.at("degenerate").asString(), "no");
  // Once the entry holds a string, asBool gives a null pointer rather than the earlier boolean.
  EXPECT_EQ(map.at("degenerate").asBool(), nullptr);
}
