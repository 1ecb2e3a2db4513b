/*
 * Compares the whole JSON text that Document() builds from a record, so a change in member order,
 * escaping or time format fails here. Records come from the formatters or straight from Set().
 */
#include "record/document.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "record/formatters.h"
#include "zone.h"

namespace orvenna::record {
namespace {

TEST(DocumentTest, DefaultRecordHasThreeMembersInByteOrder) {
  Record m = FormatDefaultLine("nginx", "a<b");
  m.Set("source", "orvennas");
  EXPECT_EQ(Document(m), R"({"message":"a\u003cb","source":"orvennas","topic":"nginx"})");
}

TEST(DocumentTest, InvalidBytesAndControlCharacters) {
  Record m = FormatDefaultLine("t", "x\xff\xfe\"q\"\x01\n\u2029");
  EXPECT_EQ(Document(m), R"({"message":"x\ufffd\ufffd\"q\"\u0001\n\u2029","topic":"t"})");
}

TEST(DocumentTest, ServiceRecordInZoneWithOffset) {
  // The line names no zone, so the offset comes from the local one: Berlin in mid-March is at
  // +01:00. The fraction .250 loses its trailing zero.
  ScopedZone zone("Europe/Berlin");
  Record m = FormatServiceLine(
      "svc_service",
      "WARNING: 21-03-15 10:20:30.250 [w.php:12] errno[0] logId[77] uri[/a] refer[] "
      "cookie[k=v] ua[agent] host[h1] clientIp[c1] optime[0.5] request_params[a=b&c=<d>] "
      "errmsg[bad]");
  m.Set("source", "orvennas");
  EXPECT_EQ(Document(m),
            R"({"clientIp":"c1","cookie":"k=v","created_at":"2021-03-15T10:20:30.25+01:00",)"
            R"("errmsg":"bad","errno":"0","host":"h1","level":"WARNING","logId":"77",)"
            R"("optime":"0.5","project":"zorbel-service","refer":"",)"
            R"("request_params":"a=b\u0026c=\u003cd\u003e","source":"orvennas",)"
            R"("topic":"svc_service","ua":"agent","uri":"/a"})");
}

TEST(DocumentTest, ZeroTimestamp) {
  Record m;
  m.Set("created_at", Timestamp{});
  EXPECT_EQ(Document(m), R"({"created_at":"0001-01-01T00:00:00Z"})");
}

// Set in the order b, a<, é, B; written by byte value: 0x42, 0x61, 0x62, 0xc3.
TEST(DocumentTest, NamesAreEscapedAndOrderedByBytes) {
  Record m;
  m.Set("b", "2");
  m.Set("a<", "1");
  m.Set("\xc3\xa9", "3");  // é sorts after ASCII
  m.Set("B", "0");
  EXPECT_EQ(Document(m), R"({"B":"0","a\u003c":"1","b":"2","é":"3"})");
  EXPECT_NO_THROW(nlohmann::json::parse(Document(m)));
}

}  // namespace
}  // namespace orvenna::record
