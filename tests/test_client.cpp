// The client object: base address probe, time-out, error records.
#include "testsupport.h"
#include "vesksqlwebinterface.h"

#include <gtest/gtest.h>

using namespace vesktest;

TEST(ClientProbe, KeepsAddressWhenProbeCompletes)
{
    TestHttpServer server;
    server.Reply("GET", "/getserverlist", 200, "[]");
    CHttpInterface* pHttp = DBInitex(server.BaseUrl().c_str(), true);
    ASSERT_NE(pHttp, nullptr);
    ASSERT_EQ(server.RequestCount(), 1u);
    EXPECT_EQ(server.Requests()[0].strPath, "/getserverlist");
    EXPECT_TRUE(LogContains(6, "初始化成功：" + server.BaseUrl()));
}
