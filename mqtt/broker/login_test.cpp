/*
 * Runs readCredentials on real files in a temporary directory, covering parsing, permissions and
 * refusals, and checks that the secret stays out of the error text.
 */
#include "broker/login.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "support/temp_dir.hpp"

namespace korvale::mqtt {
namespace {

class Config : public ::testing::Test {
 protected:
  void write(const std::string& text, mode_t mode) { dir_.write("mqtt.conf", text, mode); }
  const testing::TempDir dir_;
  // Built from dir_, so it must stay declared after it.
  const std::string path_ = dir_ / "mqtt.conf";
};

TEST_F(Config, ReadsCredentialsOnlyFromAPrivateFile) {
  // The extra spaces around the password are trimmed, while the one inside it must survive.
  write("# broker login\nusername = sensor-1\npassword =  s3cr3t pass \n", 0600);
  std::string error;
  auto c = readCredentials(path_, error);
  ASSERT_TRUE(c) << error;
  EXPECT_EQ(c->username, "sensor-1");
  EXPECT_EQ(c->password, "s3cr3t pass");

  // The content stays valid, so only the mode can cause the refusal: group read, others read,
  // group write, then group read and write.
  for (const mode_t mode : {0640, 0604, 0620, 0660}) {
    chmod(path_.c_str(), mode);
    error.clear();
    EXPECT_FALSE(readCredentials(path_, error)) << std::oct << mode;
    EXPECT_NE(error.find("chmod 600"), std::string::npos) << std::oct << mode;
    EXPECT_EQ(error.find("s3cr3t"), std::string::npos) << std::oct << mode;
  }
}

TEST_F(Config, RefusesWhatItCannotReadWithoutShowingIt) {
  // In order: no '=', a misspelled key, a password without a username, and a username ending in
  // U+0085, a C1 control encoded as C2 85.
  const char* bad[] = {"username sensor\n", "pasword = s3cr3t\n", "password = s3cr3t\n",
                       "username = a\xC2\x85\npassword = s3cr3t\n"};
  for (const char* text : bad) {
    write(text, 0600);
    std::string error;
    EXPECT_FALSE(readCredentials(path_, error)) << text;
    EXPECT_FALSE(error.empty()) << text;
    EXPECT_EQ(error.find("s3cr3t"), std::string::npos) << text;
  }
  std::string error;
  EXPECT_FALSE(readCredentials(dir_.path(), error));
  EXPECT_FALSE(readCredentials(dir_ / "absent", error));
}

}  // namespace
}  // namespace korvale::mqtt
