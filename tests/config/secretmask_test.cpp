// URLs and connection strings in messages: shown by their parts that hold
// no secret, whatever the secret holds; anything that does not parse is
// masked whole.
#include "secretmask.h"

#include <gtest/gtest.h>

#include <string>

#include "supervalue.h"

namespace PrjConf {
namespace {

// The shapes of the faults seen, and ordinary addresses that must stay
// readable (scheme, host, port and path).
TEST(MaskConnString, UrlAndConnectionStringShapes) {
  struct Case {
    std::string in, out;
  } cases[] = {
      // Ordinary URLs: every part but the values stays.
      {"ws://127.0.0.1:3000/ws/cmd/service", "ws://127.0.0.1:3000/ws/cmd/service"},
      {"wss://collector.example.com/ws/cmd/service", "wss://collector.example.com/ws/cmd/service"},
      {"http://[::1]:8080/plug/do", "http://[::1]:8080/plug/do"},
      {"http://127.0.0.1:3006/plug/sms-quarn/do?action=0", "http://127.0.0.1:3006/plug/sms-quarn/do?action=***"},
      {"http://h", "http://h"},
      {"HTTPS://H:1/", "HTTPS://H:1/"},
      {"ws://h:3000/ws/cmd/service?accesstoken=TokMark77", "ws://h:3000/ws/cmd/service?accesstoken=***"},
      {"wss://u:p@h/x?T0ken&k=&a=b#f", "wss://***@h/x?***&k=&a=***#***"},
      // '@' in the query or the path is no end of a user-info.
      {"ws://collector:9000/ws?user=ops@example.com&accesstoken=SECRET2",
       "ws://collector:9000/ws?user=***&accesstoken=***"},
      {"ws://u:p@collector:9000/a@b/ws?user=ops@example.com", "ws://***@collector:9000/a@b/ws?user=***"},
      {"ws://u:pw@h:3000/ws;t=T?user=ops@example.com&accesstoken=T#x",
       "ws://***@h:3000/ws;t=***?user=***&accesstoken=***#***"},
      // Path parameters and fragments.
      {"ws://h/ws;accesstoken=SECRET3", "ws://h/ws;accesstoken=***"},
      {"ws://h/a;v=1;SECRET3/b;k=/c", "ws://h/a;v=***;***/b;k=/c"},
      {"ws://h/ws#accesstoken=SECRET4", "ws://h/ws#accesstoken=***"},
      {"ws://h/ws?x=1#SECRET4", "ws://h/ws?x=***#***"},
      // Escapes stay escaped; an escaped '@' in the user-info goes with it.
      {"ws://u%40corp:p%3Aw@h/%7Ex?t=%41", "ws://***@h/%7Ex?t=***"},
      // Not parsed: masked whole.
      {"ws://u:P w@h/x", "***"},
      {"ws://u:a@b@h/x?t=T", "***"},
      {"ws://h:SECRET/x", "***"},
      {"ws://u:a/b?c=d&e@h:1/x", "***"},
      {"ws://h/x y?t=SECRET", "***"},
      // Without a scheme: not a URL, and not a connection string.
      {"u:P@host/ws?t=T", "***"},
      {"127.0.0.1:3000/ws?accesstoken=SECRET5", "***"},
      {"host/ws#SECRET5", "***"},
      // Connection strings: the password, or credentials without ':' whole.
      {"u:pw@tcp(h:1)/db", "u:***@tcp(h:1)/db"},
      {"u:pw@tcp(h:1)/db?timeout=5s&readTimeout=30s", "u:***@tcp(h:1)/db?timeout=5s&readTimeout=30s"},
      {"u:p:w@unix(/run/mysqld/mysqld.sock)/db", "u:***@unix(/run/mysqld/mysqld.sock)/db"},
      {"svc@corp:SvcPw9@tcp(h:1)/db", "svc@corp:***@tcp(h:1)/db"},
      {"kit@PW@tcp(h:1)/db", "***@tcp(h:1)/db"},
      {"kit;PW@tcp(h:1)/db", "***@tcp(h:1)/db"},
      {"PW@tcp(h:1)/db", "***@tcp(h:1)/db"},
      {"kit PW@tcp(h:1)/db", "***@tcp(h:1)/db"},
      {"kit=PW@tcp(h:1)/db", "***@tcp(h:1)/db"},
      {"u@tcp(h)/d", "***@tcp(h)/d"},
      {"u:pw@/db", "u:***@/db"},
      {"tcp(h:1)/db?charset=utf8mb4", "tcp(h:1)/db?charset=utf8mb4"},
      // Other single texts.
      {"no credentials", "no credentials"},
      {"http.addr", "http.addr"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MaskConnString(c.in), c.out) << c.in;
    // Masking again changes nothing.
    EXPECT_EQ(MaskConnString(c.out), c.out) << c.in;
  }
  EXPECT_EQ(MaskUrl("ws://h:1/x?t=T"), "ws://h:1/x?t=***");
  EXPECT_EQ(MaskUrl("u:pw@tcp(h:1)/db"), "***");
  EXPECT_EQ(MaskUrl("mailto:ops@example.com"), "***");
}

// Whatever a password holds, no part of it survives: in the string alone,
// in a JSON text of it (a misshaped data-source entry) and in other text.
TEST(MaskConnString, NoPasswordCharacterEndsTheMask) {
  const std::string passwords[] = {
      "SpPw mark9", "it's", "a'b c", "q\"w", "x:y", "a@b", "a@tcp(b", "a@tcp(b) c@d", "tail\\", "p w\"@tcp(",
      "中文 密码", "'", " ", "a/b?c=d&e", "\t\n", "@", "::", "p#w", "p;w=1",
  };
  struct Shape {
    std::string pre, post, masked;  // masked: the whole string masked
  } shapes[] = {
      {"sp:", "@tcp(127.0.0.1:3306)/m?parseTime=true", "sp:***@tcp(127.0.0.1:3306)/m?parseTime=true"},
      {"sp:", "@unix(/run/mysqld.sock)/m", "sp:***@unix(/run/mysqld.sock)/m"},
      {"sp:", "@/m", "sp:***@/m"},
      // A URL whose user-info a password makes illegal is masked whole.
      {"ws://sp:", "@h:1/x", "ws://***@h:1/x"},
  };
  for (const auto& pw : passwords) {
    for (const auto& sh : shapes) {
      const std::string conn = sh.pre + pw + sh.post;
      SCOPED_TRACE(conn);
      const bool url = sh.pre.starts_with("ws:");
      const bool legalUserInfo = pw.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
                                                      "-._~!$&'()*+,;=:") == std::string::npos;
      const std::string masked = url && !legalUserInfo ? "***" : sh.masked;
      EXPECT_EQ(MaskConnString(conn), masked);
      auto json = wrapper::NewSVObject().SetKeyValue("ID", std::string("main")).SetKeyValue("conn", conn);
      // In JSON the string is escaped: a quote or a backslash makes the URL illegal too.
      const std::string inJson = url && (!legalUserInfo || pw.find_first_of("\"\\") != std::string::npos)
                                     ? "***"
                                     : sh.masked;
      auto want = wrapper::NewSVObject().SetKeyValue("ID", std::string("main")).SetKeyValue("conn", inJson);
      EXPECT_EQ(MaskConnStringsInJSON(json.AsJSONBytes(true)), want.AsJSONBytes(true));
      EXPECT_EQ(MaskConnStrings("加载失败 " + conn + " 'x'"), "加载失败 " + masked + " 'x'");
    }
  }
}

TEST(MaskConnStrings, OtherTextAndJSON) {
  struct Case {
    std::string in, out;
  } text[] = {
      {"a u:p:w@unix(/run/s)/d and v:q@tcp(h)/e", "a u:***@tcp(h)/e"},
      {"user 'root'@'localhost' (using password: YES)", "user 'root'@'localhost' (using password: YES)"},
      {"kit@PW@tcp(h)/d", "***@tcp(h)/d"},
      {"no at: here", "no at: here"},
      // URLs in other text: each parsed on its own.
      {"配置中心读取(http://h:8000/sys/conf/get?typeid=7&appid=SECRET6)出现异常:Not Found",
       "配置中心读取(http://h:8000/sys/conf/get?typeid=***&appid=***)出现异常:Not Found"},
      {"'ws://h/x?t=SECRET8' [ws://h/y?t=SECRET9]", "'ws://h/x?t=***' [ws://h/y?t=***]"},
      {"dial ws://collector:9000/ws?user=ops@example.com&accesstoken=SECRET2 failed",
       "dial ws://collector:9000/ws?user=***&accesstoken=*** failed"},
      {"a ws://h/x;t=SECRET3 and wss://h/y#SECRET4, done", "a ws://h/x;t=*** and wss://h/y#*** done"},
      {"u:pw@tcp(h)/d then ws://h/x?t=SECRET5", "u:***@tcp(h)/d then ws://h/x?t=***"},
      {"\"ws://u:P w@h/x\"", "\"***\""},
  };
  for (const auto& c : text) EXPECT_EQ(MaskConnStrings(c.in), c.out) << c.in;
  // JSON: member names too, and a text cut inside a string.
  EXPECT_EQ(MaskConnStringsInJSON(R"({"u:p w@tcp(h)/d":1,"a":"b"})"), R"({"u:***@tcp(h)/d":1,"a":"b"})");
  EXPECT_EQ(MaskConnStringsInJSON(R"(["u:p\"w@tcp(h)/d","u:x y@tc)"), R"(["u:***@tcp(h)/d","u:***@tc)");
  EXPECT_EQ(MaskConnStringsInJSON(R"({"url":"ws://h/x?t=SECRET7#f","n":1})"), R"({"url":"ws://h/x?t=***#***","n":1})");
}

}  // namespace
}  // namespace PrjConf
