// Which connection each service call goes on: reads share the connection
// their client keeps, every write goes on a fresh one and is never sent twice,
// and a kept connection that the server closed makes no read fail.
#include "loopbackpeer.h"
#include "testsupport.h"
#include "vesksqlwebinterface.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace vesktest;

namespace {

const char g_szReply[] = R"({"code":0,"token":"tok"})";

// How a connection of the peer ends.
enum class Policy
{
    KeepAlive,      // answers every request and waits for more
    DropSecond,     // answers the first request, reads the second and closes unanswered
    DropUpdates,    // reads an Update and closes unanswered, answers all else
    CloseWhenIdle,  // closes once no request came for sm_nIdleMs after a reply
};

// An HTTP/1.1 peer on 127.0.0.1 that keeps connections alive and records, for
// every request, the connection it came on.
class KeepAlivePeer
{
public:
    static const int sm_nIdleMs = 300;

    struct stSeen
    {
        int nConnection;
        std::string strLine; // the request line, e.g. "POST /s1/web/Select HTTP/1.1"
    };

    explicit KeepAlivePeer(Policy ePolicy)
        : m_ePolicy(ePolicy), m_peer(16, [this](int nClient) { Converse(nClient); })
    {
    }

    std::string BaseUrl() const { return "http://127.0.0.1:" + std::to_string(m_peer.Port()) + "/"; }
    int Connections() const { return m_peer.Connections(); }

    std::vector<stSeen> Seen() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_seen;
    }

    // Waits up to two seconds for the client to have closed nCount
    // connections; true when it has.
    bool ClosedByClient(int nCount) const
    {
        for (int i = 0; i < 200; ++i) {
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                if (m_nClosedByClient >= nCount)
                    return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    bool AllClosed() const { return ClosedByClient(m_peer.Connections()); }
    int ClosedSoFar() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_nClosedByClient;
    }

private:
    void Converse(int nClient)
    {
        int nConnection;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            nConnection = m_nNext++;
        }
        for (int nOnConnection = 0;; ++nOnConnection) {
            if (m_ePolicy == Policy::CloseWhenIdle && nOnConnection > 0) {
                pollfd pfd{nClient, POLLIN, 0};
                if (poll(&pfd, 1, sm_nIdleMs) == 0)
                    return; // idle too long: the peer closes
            }
            std::string strRequest;
            if (!ReadHttpRequest(nClient, m_peer.Stopping(), LoopbackPeer::sm_nPollMs, true, strRequest)
                || m_peer.Stopping()) {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_nClosedByClient += strRequest.empty() ? 1 : 0;
                return;
            }
            const std::string strLine = strRequest.substr(0, strRequest.find("\r\n"));
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_seen.push_back({nConnection, strLine});
            }
            const bool bDrop = (m_ePolicy == Policy::DropSecond && nOnConnection == 1)
                || (m_ePolicy == Policy::DropUpdates && strLine.find("/Update ") != std::string::npos);
            if (bDrop)
                return;
            const std::string strBody = g_szReply;
            m_peer.Send(nClient, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: "
                                     + std::to_string(strBody.size()) + "\r\n\r\n" + strBody);
        }
    }

    Policy m_ePolicy;
    mutable std::mutex m_mutex;
    std::vector<stSeen> m_seen;
    int m_nNext = 0;
    int m_nClosedByClient = 0;
    LoopbackPeer m_peer; // last: its threads end before the rest goes
};

const int KeepAlivePeer::sm_nIdleMs;

int CountOf(const std::vector<KeepAlivePeer::stSeen>& seen, const std::string& strPart)
{
    int n = 0;
    for (const auto& one : seen)
        n += one.strLine.find(strPart) != std::string::npos ? 1 : 0;
    return n;
}

int Select(CHttpInterface* pClient)
{
    char buf[256] = {};
    return DBDoInterface("s1", "web", "tok", 1, R"({"sql":"select 1"})", buf, sizeof(buf), true, pClient);
}

// One call of every kind a client makes; szLine is how its request line starts.
struct stCall
{
    const char* szLine;
    bool bRead;
    int (*fnCall)(CHttpInterface*);
};

int DoOperation(CHttpInterface* pClient, int nType)
{
    char buf[256] = {};
    return DBDoInterface("s1", "web", "tok", nType, R"({"sql":"x"})", buf, sizeof(buf), true, pClient);
}

const stCall g_calls[] = {
    {"POST /s1/web/Select ", true, [](CHttpInterface* p) { return DoOperation(p, 1); }},
    {"POST /s1/web/Update ", false, [](CHttpInterface* p) { return DoOperation(p, 2); }},
    {"POST /s1/web/Delete ", false, [](CHttpInterface* p) { return DoOperation(p, 3); }},
    {"POST /s1/web/Insert ", false, [](CHttpInterface* p) { return DoOperation(p, 4); }},
    {"POST /s1/web/Procedure ", false, [](CHttpInterface* p) { return DoOperation(p, 5); }},
    {"POST /s1/web/Batch ", false, [](CHttpInterface* p) { return DoOperation(p, 6); }},
    {"POST /s1/web/BatchTransaction ", false, [](CHttpInterface* p) { return DoOperation(p, 7); }},
    {"POST /s1/web/login ", false,
     [](CHttpInterface* p) {
         char buf[64] = {};
         return DBLogin("127.0.0.1", "s1", "web", buf, sizeof(buf), true, p);
     }},
    {"GET /getserverlist ", true,
     [](CHttpInterface* p) {
         char buf[256] = {};
         return DBGetServerList(buf, sizeof(buf), true, p);
     }},
    {"GET /s1/info ", true,
     [](CHttpInterface* p) {
         char buf[256] = {};
         return DBGetServerInfo("s1", "", buf, sizeof(buf), true, p);
     }},
    {"GET /s1/getchannels ", true,
     [](CHttpInterface* p) {
         char buf[256] = {};
         return DBGetChannelList("s1", buf, sizeof(buf), true, p);
     }},
    {"GET /s1/info/ ", true,
     [](CHttpInterface* p) {
         char buf[256] = {};
         return DoGetDBInfo("s1", "tok", buf, sizeof(buf), true, p);
     }},
};

} // namespace

TEST(ConnectionReuse, ReadsShareTheirClientsConnectionAndEachWriteGoesOnAFreshOne)
{
    KeepAlivePeer peer(Policy::KeepAlive);
    CHttpInterface* pFirst = DBInitex(peer.BaseUrl().c_str(), true);
    CHttpInterface* pSecond = DBInitex(peer.BaseUrl().c_str(), true);
    ASSERT_NE(pFirst, nullptr);
    ASSERT_NE(pSecond, nullptr);
    // Each probe opened a connection (0 and 1). The second client, made
    // process-wide in the first one's place, closed the first one's: that
    // client's next read opens the connection it keeps from then on.
    std::map<CHttpInterface*, int> kept = {{pSecond, 1}};
    std::set<int> used = {0, 1};
    ASSERT_EQ(peer.Seen().size(), 2u);
    // Twice round, the clients taking turns: reads keep finding their own
    // client's connection between the writes.
    for (int nRound = 0; nRound < 2; ++nRound) {
        for (const stCall& call : g_calls) {
            for (CHttpInterface* pClient : {pFirst, pSecond}) {
                SCOPED_TRACE(std::string(call.szLine) + (pClient == pFirst ? "first" : "second"));
                const size_t nBefore = peer.Seen().size();
                EXPECT_EQ(call.fnCall(pClient), 0);
                const auto seen = peer.Seen();
                ASSERT_EQ(seen.size(), nBefore + 1); // sent once
                // A kept handle forgets the last request's method and body.
                EXPECT_EQ(seen.back().strLine.rfind(call.szLine, 0), 0u) << seen.back().strLine;
                const int nConnection = seen.back().nConnection;
                if (!call.bRead) {
                    EXPECT_TRUE(used.insert(nConnection).second) << "connection " << nConnection;
                } else if (kept.count(pClient)) {
                    EXPECT_EQ(nConnection, kept.at(pClient));
                } else { // the first client's first read
                    EXPECT_TRUE(used.insert(nConnection).second) << "connection " << nConnection;
                    kept[pClient] = nConnection;
                }
            }
        }
    }
    // Released clients close what they kept; writes closed theirs at once.
    EXPECT_EQ(DoRelease(true, pFirst), 0);
    EXPECT_EQ(DoRelease(true, pSecond), 0);
    EXPECT_TRUE(peer.AllClosed());
}

TEST(ConnectionReuse, AClientReplacedAsTheProcessWideOneClosesItsConnection)
{
    KeepAlivePeer peer(Policy::KeepAlive);
    std::vector<CHttpInterface*> clients;
    for (int i = 0; i < 5; ++i) {
        clients.push_back(DBInitex(peer.BaseUrl().c_str(), true));
        ASSERT_NE(clients.back(), nullptr);
        char buf[256] = {};
        EXPECT_EQ(DBDoInterface("s1", "web", "tok", 1, R"({"sql":"select 1"})", buf, sizeof(buf), false, nullptr), 0);
    }
    // One connection per client; the four replaced ones are closed, the
    // current one's stays until it is released.
    EXPECT_EQ(peer.Connections(), 5);
    EXPECT_TRUE(peer.ClosedByClient(4));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(peer.ClosedSoFar(), 4);
    for (CHttpInterface* pClient : clients)
        EXPECT_EQ(DoRelease(true, pClient), 0);
    EXPECT_TRUE(peer.AllClosed());
}

TEST(ConnectionReuse, AKeptConnectionThatDiesUnderAReadIsReplacedAndTheReadSucceeds)
{
    KeepAlivePeer peer(Policy::DropSecond);
    CHttpInterface* pClient = DBInitex(peer.BaseUrl().c_str(), true);
    ASSERT_NE(pClient, nullptr);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(Select(pClient), 0) << "select " << i;
    // Each select met a connection that had carried one request, lost it
    // there unanswered, and was sent again on a new one.
    const auto seen = peer.Seen();
    EXPECT_EQ(CountOf(seen, "/Select "), 6);
    EXPECT_EQ(peer.Connections(), 4);
    EXPECT_EQ(DoRelease(true, pClient), 0);
}

TEST(ConnectionReuse, AWriteThePeerReadsAndLeavesUnansweredFailsAndIsSentOnce)
{
    KeepAlivePeer peer(Policy::DropUpdates);
    CHttpInterface* pClient = DBInitex(peer.BaseUrl().c_str(), true);
    ASSERT_NE(pClient, nullptr);
    EXPECT_EQ(Select(pClient), 0); // a kept connection is there to tempt the write
    char buf[256] = {};
    EXPECT_EQ(DBDoInterface("s1", "web", "tok", 2, R"({"sql":"update t set n=n+1"})", buf, sizeof(buf),
                            true, pClient),
              1);
    EXPECT_EQ(CountOf(peer.Seen(), "/Update "), 1);
    char err[256] = {};
    DBGetLastErrorEx(err, sizeof(err), true, pClient);
    EXPECT_EQ(std::string(err).rfind("post curl：" + peer.BaseUrl() + "s1/web/Update，返回码", 0), 0u) << err;
    // The client's reads go on as before.
    EXPECT_EQ(Select(pClient), 0);
    EXPECT_EQ(DoRelease(true, pClient), 0);
}

// Waits past the peer's idle limit (a fixed wait).
TEST(ConnectionReuseIdle, APeerThatClosesIdleConnectionsMakesNoReadFail)
{
    KeepAlivePeer peer(Policy::CloseWhenIdle);
    CHttpInterface* pClient = DBInitex(peer.BaseUrl().c_str(), true);
    ASSERT_NE(pClient, nullptr);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(Select(pClient), 0) << "select " << i;
        char buf[256] = {};
        EXPECT_EQ(DBGetServerList(buf, sizeof(buf), true, pClient), 0) << "query " << i;
        std::this_thread::sleep_for(std::chrono::milliseconds(3 * KeepAlivePeer::sm_nIdleMs));
    }
    // The probe and the first pair of reads shared one connection; each
    // later pair found it closed and had a new one.
    EXPECT_EQ(peer.Connections(), 3);
    EXPECT_EQ(CountOf(peer.Seen(), "/Select "), 3);
    EXPECT_EQ(DoRelease(true, pClient), 0);
}

// Waits past the client's own idle limit (a fixed wait of five seconds).
TEST(ConnectionReuseIdle, AConnectionIdleForSecondsIsNotReused)
{
    KeepAlivePeer peer(Policy::KeepAlive);
    CHttpInterface* pClient = DBInitex(peer.BaseUrl().c_str(), true);
    ASSERT_NE(pClient, nullptr);
    EXPECT_EQ(Select(pClient), 0);
    std::this_thread::sleep_for(std::chrono::seconds(5));
    EXPECT_EQ(Select(pClient), 0);
    const auto seen = peer.Seen();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[1].nConnection, 0);
    EXPECT_EQ(seen[2].nConnection, 1);
    EXPECT_EQ(DoRelease(true, pClient), 0);
}

TEST(ConnectionReuseThreads, ClientsOnThreadsEachKeepAConnectionOfTheirOwn)
{
    const int nClients = 4;
    const int nSelects = 20;
    KeepAlivePeer peer(Policy::KeepAlive);
    // Clients are made while nothing else runs, as the header asks; all of
    // them first, so that none is replaced as the process-wide one after its
    // probe.
    std::vector<CHttpInterface*> clients;
    for (int i = 0; i < nClients; ++i) {
        clients.push_back(OnInit());
        ASSERT_NE(clients.back(), nullptr);
    }
    for (CHttpInterface* pClient : clients)
        ASSERT_EQ(DBInit(peer.BaseUrl().c_str(), true, pClient), 0);
    std::atomic<int> nFailed{0};
    std::vector<std::thread> threads;
    for (CHttpInterface* pClient : clients) {
        threads.emplace_back([pClient, &nFailed] {
            for (int i = 0; i < nSelects; ++i) {
                nFailed += Select(pClient) != 0 ? 1 : 0;
                if (i == nSelects / 2)
                    nFailed += DoOperation(pClient, 2) != 0 ? 1 : 0;
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(nFailed, 0);
    // One kept connection per client (its probe and its selects), one more
    // for each write.
    std::map<int, int> perConnection;
    for (const auto& one : peer.Seen())
        ++perConnection[one.nConnection];
    std::vector<int> sizes;
    for (const auto& entry : perConnection)
        sizes.push_back(entry.second);
    std::sort(sizes.begin(), sizes.end());
    std::vector<int> expected(nClients, 1);
    expected.insert(expected.end(), nClients, 1 + nSelects);
    EXPECT_EQ(sizes, expected);
    for (CHttpInterface* pClient : clients)
        EXPECT_EQ(DoRelease(true, pClient), 0);
    EXPECT_TRUE(peer.AllClosed());
}
