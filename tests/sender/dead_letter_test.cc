// The dead-letter file's start-up check, without a sender.
#include "sender/dead_letter.h"

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/process.h"

namespace orvenna::sender {
namespace {

using ::testing::StartsWith;

// A path is usable when its folder exists and takes files, and the file
// opens for appending; the check says why not otherwise. (The tests run as
// root too, where a folder without write permission still takes files, so
// the cases are those that fail for every user.)
TEST(DeadLetterCheckTest, SaysWhyAPathCannotTakeRefusedDocuments) {
  const std::string dir = test::MakeTempDir("orvenna-dead-letter-check");
  std::ofstream(dir + "/plain") << "x";
  std::filesystem::create_directory(dir + "/folder");
  struct Case {
    std::string path;
    std::string why;  // the start of it; "" when usable
  } cases[] = {
      {dir + "/refused.ndjson", ""},
      {dir + "/plain", ""},  // an existing file is appended to
      {dir + "/missing/refused.ndjson", "its folder " + dir + "/missing cannot be used: No such file or directory"},
      {dir + "/plain/refused.ndjson", dir + "/plain is not a folder"},
      {dir + "/folder", "it cannot be opened for appending: Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    base::Status usable = DeadLetter::Check(c.path);
    if (c.why.empty()) {
      EXPECT_TRUE(usable.ok()) << usable.error();
      EXPECT_TRUE(std::filesystem::is_regular_file(c.path));
    } else {
      EXPECT_FALSE(usable.ok());
      EXPECT_THAT(usable.error(), StartsWith(c.why));
    }
  }
  std::ifstream plain(dir + "/plain");
  std::string kept((std::istreambuf_iterator<char>(plain)), std::istreambuf_iterator<char>());
  EXPECT_EQ(kept, "x") << "the check changed an existing file";
  test::RemoveTree(dir);
}

}  // namespace
}  // namespace orvenna::sender
