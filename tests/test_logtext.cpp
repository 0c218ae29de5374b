// Texts on their way to the log: Qt's error texts as one line each.
#include "ftpserver.h"
#include "testsupport.h"
#include "vesksqlwebinterface.h"

#include <gtest/gtest.h>

using namespace vesktest;

// Qt words a refused upload as "...failed:\n<the server's reply>"; the log
// receives it as one line.
TEST(LogText, QtErrorTextIsLoggedAsOneLine)
{
    TestFtpServer server(VESK_TEST_SOURCE_DIR "/support/ftpserver.py", "vesk", "Pw-4711", "refuse-stor");
    ASSERT_TRUE(server.IsRunning());
    OnInit();
    ClearLog();
    const std::string strUrl = server.UrlWithLogin(server.User(), server.Password(), "refused.bin");
    EXPECT_EQ(DoUploadFtpFileContent("x", 1, strUrl.c_str()), 1);
    const auto logged = LoggedMessages();
    ASSERT_GE(logged.size(), 2u);
    // The failure line, then the server's own reply.
    EXPECT_EQ(logged.back().second, "Ftp服务器最后答复：553 Refused by the test server.");
    const std::string& strLine = logged[logged.size() - 2].second;
    EXPECT_EQ(strLine.rfind("文件上传Ftp失败(", 0), 0u) << strLine;
    EXPECT_NE(strLine.find("Refused by the test server."), std::string::npos) << strLine;
    for (const auto& line : logged) {
        EXPECT_EQ(line.second.find('\n'), std::string::npos) << line.second;
        EXPECT_EQ(line.second.find('\r'), std::string::npos) << line.second;
    }
}
