// Nothing thrown inside the library reaches the host. Beside this binary sits
// a log library whose "Initial" throws, so every client creation fails there.
#include "testsupport.h"
#include "vesksqlwebinterface.h"

#include <gtest/gtest.h>

using namespace vesktest;

TEST(FrameGuard, ClientCreationThatThrowsReturnsNull)
{
    TestHttpServer server;
    server.Reply("GET", "/getserverlist", 200, "[]");
    EXPECT_EQ(OnInit(), nullptr);
    EXPECT_EQ(DBInitex(server.BaseUrl().c_str(), true), nullptr);
    EXPECT_EQ(DBInit(server.BaseUrl().c_str(), false, nullptr), -1);
    char buf[32];
    EXPECT_EQ(DBGetServerList(buf, sizeof(buf), false, nullptr), -1) << "no process-wide client";
    EXPECT_EQ(server.RequestCount(), 0u);
    // The log library was reached, and what needs no client still works.
    EXPECT_FALSE(RecordedLog().empty());
    EXPECT_EQ(DoWord2Pyjc("中文", buf, sizeof(buf)), 0);
}
