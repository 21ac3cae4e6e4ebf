/*
 * Runs readSmallFile() over real files in a temporary directory, one table row for each rule:
 * mode, size bound, file type and a missing path. A row with no error text must be read in full;
 * the others must give no text and a message that holds both the expected words and the path.
 */
#include "base/small_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "support/temp_dir.hpp"

namespace korvale {
namespace {

using testing::TempDir;

TEST(SmallFile, ReadsWhatTheRulesAllow) {
  const TempDir dir;
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  // The rows depend on their order: "a shared secret" reads the file "open" that the first row
  // writes with mode 0644. Braced initializers run from first to last, so it exists by then.
  const struct {
    const char* name;
    std::string path;
    FileAccess access;
    const char* error;  // nullptr: read
  } cases[] = {
      {"shared settings", dir.write("open", "every = 2\n", 0644), FileAccess::kAnyone, nullptr},
      {"a private secret", dir.write("secret", "key\n", 0600), FileAccess::kOwnerOnly, nullptr},
      {"a shared secret", dir / "open", FileAccess::kOwnerOnly,
       "must be its owner's alone, but group or others may use it: chmod 600 it"},
      {"exactly the bound", dir.write("full", std::string(kMaxSmallFile, 'x')), FileAccess::kAnyone,
       nullptr},
      {"past the bound", dir.write("big", std::string(kMaxSmallFile + 1, 'x')), FileAccess::kAnyone,
       "is larger than 1 MiB"},
      {"a directory", dir.path(), FileAccess::kAnyone, "is not a regular file"},
      // Refused at once, not waited on for a writer: a settings file as much as a secret.
      {"a FIFO", dir / "fifo", FileAccess::kAnyone, "is not a regular file"},
      {"missing", dir / "none", FileAccess::kAnyone, "cannot open the rooms file"},
  };
  for (const auto& c : cases) {
    std::string error;
    const auto text = readSmallFile(c.path, "rooms file", c.access, error);
    if (!c.error) {
      ASSERT_TRUE(text) << c.name << ": " << error;
      struct stat st {};
      ASSERT_EQ(stat(c.path.c_str(), &st), 0) << c.name;
      // Compared with the size on disk, so the row at exactly kMaxSmallFile bytes also shows that
      // nothing is cut off.
      EXPECT_EQ(text->size(), static_cast<std::size_t>(st.st_size)) << c.name;
      continue;
    }
    EXPECT_FALSE(text) << c.name;
    EXPECT_NE(error.find(c.error), std::string::npos) << c.name << ": " << error;
    EXPECT_NE(error.find(c.path), std::string::npos) << c.name << ": " << error;
  }
}

}  // namespace
}  // namespace korvale
