// The reply tables of the caster's client and source checks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "caster_routes.h"
#include "pkginit.h"

namespace tollgate {
namespace {

// Builds the stored record the account cases check against: the id is fixed at "u1", the plain
// password is kept as its MD5 digest, and the mount-point list travels in RoleID. Cases can
// therefore be written with plain passwords.
SysUserRec User(const std::string& pass, const std::string& mplist) {
  SysUserRec u;
  u.UserID = "u1";
  u.Pass = utils::MD5(pass);
  u.RoleID = mplist;
  return u;
}

// Pins the digest form, 32 lower-case hex digits. Stored digests are compared in this form, so
// another letter case would refuse every user.
TEST(CasterAuth, MixPass2IsLowerHexMd5) {
  EXPECT_EQ(MixPass2("123456"), "e10adc3949ba59abbe56e057f20f883e");
}

TEST(CasterAuth, AccountReplyTable) {
  struct Case {
    std::string mplist, pass, reqservice, refusal;
  };
  // Reasons are joined with a comma, password first. With list "*", password "bad" and source "*",
  // only the password is refused, because the source equals the list item literally; source "ANY"
  // finds no such item and adds the second reason.
  const std::vector<Case> cases = {
      {"MP01,MP02", "pw", "MP01", ""},
      {"MP01,MP02", "pw", "MP02", ""},
      {"MP01,MP02", "pw", "MP0", "用户未分配此源节点"},  // items compared whole
      {"MP01,MP02", "pw", "MP01,MP02", "用户未分配此源节点"},
      {"MP01,MP02", "pw", "", ""},  // an empty source with the right password
      {"MP01,MP02", "bad", "MP01", "密码错误"},
      {"MP01,MP02", "bad", "MP03", "密码错误,用户未分配此源节点"},
      {"*", "pw", "ANY", ""},
      {"*", "bad", "ANY", "密码错误,用户未分配此源节点"},  // "*" grants nothing without the password
      {"*", "bad", "*", "密码错误"},
      {"*", "bad", "", "密码错误"},
      {"", "pw", "MP01", "用户未分配此源节点"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AccountRefusal(User("pw", c.mplist), "u1", c.pass, c.reqservice), c.refusal)
        << c.mplist << " / " << c.pass << " / " << c.reqservice;
  }
}

TEST(CasterAuth, AccountUnknownUserAndUpperCaseDigest) {
  // An empty record stands for an unknown user. The message begins with the requested id, so an
  // empty id leaves the bare text.
  EXPECT_EQ(AccountRefusal(SysUserRec{}, "nobody", "pw", "MP01"), "nobody用户未注册");
  EXPECT_EQ(AccountRefusal(SysUserRec{}, "", "pw", "MP01"), "用户未注册");
  SysUserRec u = User("pw", "*");
  // The cast to unsigned char is needed because std::toupper is undefined for negative char
  // values.
  for (auto& ch : u.Pass) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(AccountRefusal(u, "u1", "pw", "MP01"), "密码错误,用户未分配此源节点");
  // A user without a stored password.
  u = User("pw", "*");
  // An empty stored digest must match no password, not even an empty one.
  u.Pass.clear();
  EXPECT_EQ(AccountRefusal(u, "u1", "", "MP01"), "密码错误,用户未分配此源节点");
  EXPECT_EQ(AccountRefusal(u, "u1", "", ""), "密码错误");
}

TEST(CasterAuth, MpinfoReplyTable) {
  struct Case {
    std::string stored, type, pass, refusal;
  };
  for (const Case& c : std::vector<Case>{{"7351", "2", "7351", ""},
                                         {"7351", "2", "x", "密码错误"},
                                         {"7351", "1", "7351", "不是ntripsvr"},
                                         {"7351", "", "x", "密码错误,不是ntripsvr"},
                                         {"7351", "2", "73511", "密码错误"},
                                         {"7351", "2", "", "密码错误"},
                                         // No password set: nothing authenticates.
                                         {"", "2", "", "密码错误"},
                                         {"", "2", "7351", "密码错误"},
                                         {"", "1", "", "密码错误,不是ntripsvr"}}) {
    SysmpRec mp;
    mp.UserID = "MP01";
    mp.Pass = c.stored;
    // For a mount point RoleID carries the type, and only "2" is accepted here. Pass holds the
    // password as plain text, unlike the digest of a user record.
    mp.RoleID = c.type;
    EXPECT_EQ(MpinfoRefusal(mp, c.pass), c.refusal) << c.stored << " / " << c.type << " / " << c.pass;
  }
}

}  // namespace
}  // namespace tollgate
