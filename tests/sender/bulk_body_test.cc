#include "sender/bulk_body.h"

#include <string>

#include <gtest/gtest.h>

#include "record/document.h"
#include "sender/sender_test_support.h"

namespace orvenna::sender {
namespace {

TEST(BulkBodyTest, ActionLineThenDocumentPerRecordAndPickKeepsOrder) {
  BulkBody body;
  for (size_t k = 0; k < 3; ++k) body.AddItem(std::string(kActionLine) + record::Document(Record(k)) + "\n");
  std::string expected;
  for (size_t k = 0; k < 3; ++k) {
    expected += "{\"index\":{\"_index\":\"logs\"}}\n" + record::Document(Record(k)) + "\n";
  }
  EXPECT_EQ(body.text(), expected);
  EXPECT_EQ(body.items(), 3u);
  BulkBody picked = body.Pick({0, 2});
  EXPECT_EQ(picked.text(), std::string(body.Item(0)) + std::string(body.Item(2)));
  EXPECT_EQ(picked.items(), 2u);
  EXPECT_EQ(picked.Item(1), body.Item(2));
}

}  // namespace
}  // namespace orvenna::sender
