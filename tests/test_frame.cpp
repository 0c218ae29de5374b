// The exported frame: which client a call acts on, what it returns, and
// the symbols a host resolves by name.
#include "testsupport.h"
#include "vesksqlwebinterface.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

using namespace vesktest;

// C linkage keeps this name unmangled, so the function can be defined in a file compiled as C and
// still link here.
extern "C" int CallFromC(char* pBuf, int nBufLen);

namespace {

// Each test gets a fresh loopback server and address, but nothing here releases clients. The
// process-wide client belongs to the library and outlives a test that doesn't release it, so a
// test that depends on its state must set that state first.
class Frame : public ::testing::Test
{
protected:
    Frame() { m_server.Reply("GET", "/getserverlist", 200, "[]"); }
    // The pointer belongs to m_strUrl and stays valid for the whole test, because nothing changes
    // the string after construction.
    const char* Url() { return m_strUrl.c_str(); }
    // A request that can only fail on a client without an address (-4).
    static int ServerList(bool bUseInstance, CHttpInterface* pHttp)
    {
        // With bUseInstance true the call acts on pHttp; with false it acts on the process-wide
        // client and pHttp is passed as null.
        char buf[64];
        return DBGetServerList(buf, sizeof(buf), bUseInstance, pHttp);
    }

    // Must stay above m_strUrl: members are initialised in declaration order, and the address is
    // read from the server.
    TestHttpServer m_server;
    std::string m_strUrl = m_server.BaseUrl();
};

} // namespace

TEST(FrameSymbols, HostResolvesEveryFunctionByName)
{
    // RTLD_NOW resolves undefined functions at load time, so a missing dependency fails here with
    // dlerror() and not at some later call. RTLD_LOCAL keeps the symbols out of global lookup,
    // which is why each dlsym goes through this handle.
    void* pLib = dlopen(VESK_LIBRARY_FILE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(pLib, nullptr) << dlerror();
    const char* plain[] = {
        "DBInit",          "DBInitex",          "SetHttpTimeOut",       "DBGetLastErrorEx",
        "DoRelease",       "DBLogin",           "DBDoInterface",        "DBGetServerList",
        "DBGetServerInfo", "DBGetChannelList",  "DoGetDBInfo",          "DoGetHttpFileSize",
        "DoGetHttpFileContent", "DoUploadFtpFile", "DoUploadFtpFileContent", "DoCurlUploadFtpFile",
        "DoCurlUploadFtpFileContent", "DoCurlDeleteFtpFile", "DBGetLastError", "DoWord2Pyjc",
    };
    for (const char* szName : plain)
        EXPECT_NE(dlsym(pLib, szName), nullptr) << szName;
    // OnInit is exported with C++ linkage. A host has to ask for the mangled name, and the next
    // check pins that the plain name finds nothing.
    EXPECT_NE(dlsym(pLib, "_Z6OnInitv"), nullptr) << "OnInit under its C++ name";
    EXPECT_EQ(dlsym(pLib, "OnInit"), nullptr);
    // Classes are exported; the library's own helpers are not.
    EXPECT_NE(dlsym(pLib, "_ZN14CHttpInterface8SetDBUrlE7QString"), nullptr);
    EXPECT_NE(dlsym(pLib, "_ZN9LastError12GetLastErrorEPciPi"), nullptr);
    EXPECT_EQ(dlsym(pLib, "_Z15LoadVeskQLogAPIv"), nullptr);
    EXPECT_EQ(dlsym(pLib, "_Z11RecordErrorRiR7QStringRKS0_iS3_i"), nullptr);
    dlclose(pLib);
}

TEST(FrameSymbols, HeaderWorksFromC)
{
    char buf[4] = {'#', '#', '#', '#'};
    EXPECT_EQ(CallFromC(buf, sizeof(buf)), -1); // nothing to release
}

// Holds only while the process has no client yet: a client left by an earlier test would be picked
// up by the false/nullptr selection and change the results.
TEST_F(Frame, NothingSelectedBeforeInitialisation)
{
    char buf[64];
    EXPECT_EQ(SetHttpTimeOut(1000, false, nullptr), -1);
    EXPECT_EQ(DoRelease(false, nullptr), -1);
    EXPECT_EQ(DBGetServerList(buf, sizeof(buf), false, nullptr), -1);
    EXPECT_EQ(DBLogin("", "s", "web", buf, sizeof(buf), false, nullptr), -1);
    EXPECT_EQ(DBDoInterface("s", "web", "t", 1, "{}", buf, sizeof(buf), false, nullptr), -1);
    EXPECT_EQ(DBGetServerInfo("s", "", buf, sizeof(buf), false, nullptr), -1);
    EXPECT_EQ(DBGetChannelList("s", buf, sizeof(buf), false, nullptr), -1);
    EXPECT_EQ(DoGetDBInfo("s", "t", buf, sizeof(buf), false, nullptr), -1);
    EXPECT_EQ(DBInitex(Url(), false) != nullptr, true); // creates the first client
}

// OnInit first provides a usable process-wide client. Getting -1 afterwards shows that a null own
// instance doesn't fall back to it. The log is cleared after OnInit because start-up itself writes
// lines.
TEST_F(Frame, OwnInstanceWithNullPointerReturnsMinusOneSilently)
{
    OnInit();
    ClearLog();
    char buf[64];
    EXPECT_EQ(SetHttpTimeOut(1000, true, nullptr), -1);
    EXPECT_EQ(DoRelease(true, nullptr), -1);
    EXPECT_EQ(DBGetServerList(buf, sizeof(buf), true, nullptr), -1);
    EXPECT_EQ(DBLogin("", "s", "web", buf, sizeof(buf), true, nullptr), -1);
    EXPECT_EQ(DBDoInterface("s", "web", "t", 1, "{}", buf, sizeof(buf), true, nullptr), -1);
    EXPECT_EQ(DBGetServerInfo("s", "", buf, sizeof(buf), true, nullptr), -1);
    EXPECT_EQ(DBGetChannelList("s", buf, sizeof(buf), true, nullptr), -1);
    EXPECT_EQ(DoGetDBInfo("s", "t", buf, sizeof(buf), true, nullptr), -1);
    EXPECT_TRUE(LoggedMessages().empty());
}

// The same failure is reported in two ways. The process-wide path returns the error code itself
// (-4), while the own-instance path returns 1 and leaves -4 to be fetched with DBGetLastErrorEx.
TEST_F(Frame, ResultRuleDependsOnThePath)
{
    CHttpInterface* pHttp = OnInit(); // a client without an address
    EXPECT_EQ(ServerList(false, nullptr), -4);
    EXPECT_EQ(ServerList(true, pHttp), 1);
    char buf[128] = {};
    EXPECT_EQ(DBGetLastErrorEx(buf, sizeof(buf), true, pHttp), -4);
    EXPECT_STREQ(buf, "获取服务失败，未初始化服务地址!");

    // pHttp is also the process-wide client, so giving it an address makes both paths succeed.
    ASSERT_EQ(DBInit(Url(), true, pHttp), 0);
    EXPECT_EQ(ServerList(false, nullptr), 0);
    EXPECT_EQ(ServerList(true, pHttp), 0);
}

TEST_F(Frame, DBInitCreatesAClientEachTimeOnTheProcessPath)
{
    ASSERT_EQ(DBInit(Url(), false, nullptr), 0);
    // DBInitex with false hands back the existing client, which makes it a way to read the current
    // pointer after DBInit, whose result is only a number.
    CHttpInterface* pFirst = DBInitex(Url(), false); // the current process-wide client
    ASSERT_EQ(DBInit(Url(), false, nullptr), 0);
    CHttpInterface* pSecond = DBInitex(Url(), false);
    ASSERT_NE(pFirst, nullptr);
    ASSERT_NE(pSecond, nullptr);
    EXPECT_NE(pFirst, pSecond);
    EXPECT_EQ(ServerList(true, pFirst), 0); // the first one stays alive
    EXPECT_EQ(DBInit("", false, nullptr), -1);
    // Replacing a client doesn't destroy it, so each one has to be released through its own
    // pointer.
    EXPECT_EQ(DoRelease(true, pFirst), 0);
    EXPECT_EQ(DoRelease(true, pSecond), 0);
}

TEST_F(Frame, DBInitOnOwnInstanceNeedsAProcessClient)
{
    CHttpInterface* pOwn = DBInitex(Url(), true);
    ASSERT_NE(pOwn, nullptr);
    EXPECT_EQ(DBInit(Url(), true, pOwn), 0);
    EXPECT_EQ(DBInit(Url(), true, nullptr), -1);
    CHttpInterface* pOther = OnInit(); // replaces the process-wide client
    // OnInit made pOther the current client, so this releases pOther and leaves pOwn alive but no
    // longer selected.
    EXPECT_EQ(DoRelease(false, nullptr), 0);
    EXPECT_EQ(DBInit(Url(), true, pOwn), -1); // the process-wide client is gone
    EXPECT_EQ(DoRelease(true, pOwn), 0);
    (void)pOther;
}

// With false the current client is returned unchanged; with true a new one is created and becomes
// current. Replaced clients keep working through their own pointers.
TEST_F(Frame, DBInitexReusesOrReplacesTheProcessClient)
{
    CHttpInterface* pFirst = DBInitex(Url(), false);
    ASSERT_NE(pFirst, nullptr);
    EXPECT_EQ(DBInitex(Url(), false), pFirst);
    CHttpInterface* pNew = DBInitex(Url(), true);
    ASSERT_NE(pNew, nullptr);
    EXPECT_NE(pNew, pFirst);
    EXPECT_EQ(DBInitex(Url(), false), pNew);
    CHttpInterface* pNewer = DBInitex(Url(), true);
    EXPECT_EQ(DBInitex(Url(), false), pNewer);
    EXPECT_EQ(ServerList(true, pFirst), 0);
    EXPECT_EQ(ServerList(true, pNew), 0);
    DoRelease(true, pFirst);
    DoRelease(true, pNew);
}

TEST_F(Frame, DBInitexWithBlankUrlKeepsTheNewClient)
{
    CHttpInterface* pFirst = DBInitex(Url(), false);
    EXPECT_EQ(DBInitex("  ", true), nullptr);
    // The client made by the failed call is now the process-wide one, without an address.
    EXPECT_EQ(ServerList(false, nullptr), -4);
    EXPECT_EQ(ServerList(true, pFirst), 0);
    DoRelease(true, pFirst);
}

// After a release, DBInitex with false returns null, unlike its first use in a process, where it
// creates the client. Only a call with true brings a client back.
TEST_F(Frame, ReleaseTwiceAndReleaseOfTheProcessClientThroughItsPointer)
{
    CHttpInterface* pHttp = DBInitex(Url(), false);
    ASSERT_NE(pHttp, nullptr);
    EXPECT_EQ(DoRelease(false, nullptr), 0);
    EXPECT_EQ(DoRelease(false, nullptr), -1);
    EXPECT_EQ(DBInitex(Url(), false), nullptr); // nothing to re-use, nothing created
    EXPECT_EQ(ServerList(false, nullptr), -1);

    CHttpInterface* pAgain = DBInitex(Url(), true);
    ASSERT_NE(pAgain, nullptr);
    // Releasing the current client through its pointer must also clear the process-wide selection;
    // otherwise the calls below would reach freed memory.
    EXPECT_EQ(DoRelease(true, pAgain), 0);
    // The process-wide selection finds no client rather than a destroyed one.
    EXPECT_EQ(ServerList(false, nullptr), -1);
    EXPECT_EQ(SetHttpTimeOut(1000, false, nullptr), -1);
    EXPECT_EQ(DoRelease(false, nullptr), -1);
    EXPECT_EQ(DBInitex(Url(), false), nullptr);
}

TEST_F(Frame, EveryOnInitBindsTheLogAndCallsInitial)
{
    CHttpInterface* pFirst = OnInit();
    OnInit();
    DoRelease(true, pFirst); // replaced clients stay alive until released
    int nInitial = 0;
    for (const LogLine& line : RecordedLog()) {
        if (line.strKind == "Initial") {
            ++nInitial;
            EXPECT_EQ(line.strName, "VeskSqlWebInterface");
        } else {
            EXPECT_EQ(line.strName, "VeskSqlWebInterface") << line;
        }
    }
    // One "Initial" for each of the two OnInit calls: binding happens again even though the log
    // was already bound by the first.
    EXPECT_EQ(nInitial, 2);
    EXPECT_EQ(LogCount("启动：超时时间默认10秒"), 2);
}
