/*
 * Pins the exact text that dump_json_line gives: separators, key order and number forms for whole
 * documents, then the escapes inside strings. The comparison is byte for byte, so even a changed
 * space after a comma or colon fails here.
 */
#include "util/json_line.h"

#include <gtest/gtest.h>

#include <limits>

namespace veltrano::util {
namespace {

using nlohmann::ordered_json;

TEST(JsonLine, GoldenTexts) {
  ordered_json obj;
  obj["b"] = 1;
  // The double 1.0 must keep its ".0" while the integer -7 stays bare, so the text still tells the
  // two kinds of number apart.
  obj["a"] = ordered_json::array({1.0, "x", true, false, nullptr, -7, 0.5, 1e-05});
  obj["empty"] = ordered_json::object();
  obj["list"] = ordered_json::array();
  obj["big"] = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(dump_json_line(obj),
            "{\"b\": 1, \"a\": [1.0, \"x\", true, false, null, -7, 0.5, 1e-05], \"empty\": {}, "
            "\"list\": [], \"big\": 18446744073709551615}");
  EXPECT_EQ(dump_json_line(ordered_json(3.0)), "3.0");
  EXPECT_EQ(dump_json_line(ordered_json(std::numeric_limits<double>::infinity())), "Infinity");
}

TEST(JsonLine, StringEscapes) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"plain", "\"plain\""},
      {"q\"b\\s/", "\"q\\\"b\\\\s/\""},
      {"\n\r\t\b\f\x01\x7f", "\"\\n\\r\\t\\b\\f\\u0001\\u007f\""},
      {"Vi\xe1\xbb\x87t", "\"Vi\\u1ec7t\""},          // U+1EC7
      {"\xc3\xa9", "\"\\u00e9\""},                     // U+00E9
      {"\xf0\x9f\x98\x80", "\"\\ud83d\\ude00\""},      // U+1F600, a surrogate pair
      {"a\xff" "b", "\"a\\ufffdb\""},                  // invalid byte
      {"\xe1\xbb", "\"\\ufffd\\ufffd\""},              // truncated sequence: one per byte
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dump_json_line(ordered_json(c.in)), c.out) << c.out;
  }
  ordered_json keyed;
  // Keys go through the same escaping as values, so this one comes out in plain ASCII too.
  keyed["t\xc3\xa9"] = "v";
  EXPECT_EQ(dump_json_line(keyed), "{\"t\\u00e9\": \"v\"}");
}

}  // namespace
}  // namespace veltrano::util
