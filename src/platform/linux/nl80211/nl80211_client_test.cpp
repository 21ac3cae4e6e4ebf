#include "platform/linux/nl80211/nl80211_client.hpp"

#include <gtest/gtest.h>
#include <linux/genetlink.h>

#include <string>
#include <vector>

namespace korvale::sys {
namespace {

using Family = Nl80211Client::Family;

// The family lookup answers in turn from `answers`, the last one for good, and counts the calls.
// The client runs against the host's generic netlink, whose controller family (nlctrl) knows no
// nl80211 command and refuses it, and where no family has the id kNoSuchFamily.
constexpr int kNoSuchFamily = 0xFFF0;

TEST(Nl80211Client, LooksTheFamilyUpAgainWhileItIsAbsent) {
  struct Case {
    std::string name;
    std::vector<std::optional<Family>> answers;
    std::vector<int> lookupsAfterEachInterface;  // the constructor looks up first
  };
  const std::vector<Case> cases = {
      {"absent at start, there from the third look",
       {std::nullopt, std::nullopt, Family{GENL_ID_CTRL, -1}},
       {2, 3, 3, 3}},
      {"there at start", {Family{GENL_ID_CTRL, -1}}, {1, 1}},
      {"a family id that has gone (its module unloaded) is looked up again",
       {Family{kNoSuchFamily, -1}},
       {1, 2, 3}},
  };
  for (const Case& c : cases) {
    int lookups = 0;
    Nl80211Client client([&](nl_sock*) {
      const std::size_t at = std::min<std::size_t>(lookups, c.answers.size() - 1);
      ++lookups;
      return c.answers[at];
    });
    EXPECT_EQ(lookups, 1) << c.name << ": at construction";
    for (std::size_t i = 0; i < c.lookupsAfterEachInterface.size(); ++i) {
      EXPECT_EQ(client.interface(), nullptr) << c.name << ", cycle " << i;
      EXPECT_EQ(lookups, c.lookupsAfterEachInterface[i]) << c.name << ", cycle " << i;
    }
  }
}

}  // namespace
}  // namespace korvale::sys
