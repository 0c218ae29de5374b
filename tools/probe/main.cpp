// vesk-probe: initialises a client against a service address and prints the
// server list, the way a host would on start-up. The log it leaves in log/
// beside the executable shows what the library did.
#include "vesksqlwebinterface.h"

#include <QCoreApplication>

#include <cstdio>
#include <vector>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: vesk-probe SERVICE_URL\n");
        return 2;
    }
    CHttpInterface* pHttp = DBInitex(argv[1], true);
    if (!pHttp) {
        std::fprintf(stderr, "vesk-probe: the service at %s did not answer\n", argv[1]);
        return 1;
    }
    std::vector<char> buf(1 << 20, '\0');
    const int nResult = DBGetServerList(buf.data(), static_cast<int>(buf.size()), true, pHttp);
    if (nResult != 0) {
        std::vector<char> err(1024, '\0');
        const int nCode = DBGetLastErrorEx(err.data(), static_cast<int>(err.size()), true, pHttp);
        std::fprintf(stderr, "vesk-probe: server list failed (%d): %s\n", nCode, err.data());
    } else {
        std::printf("%s\n", buf.data());
    }
    DoRelease(true, pHttp);
    return nResult == 0 ? 0 : 1;
}
