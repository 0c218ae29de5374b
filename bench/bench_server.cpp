// Loopback HTTP peer of the benchmarks, run as a process of its own so that
// its memory never counts towards the client's. It prints "PORT <n>" once it
// listens and stops by itself after --lifetime seconds (default 900).
//
//   GET  .../getserverlist        "[]" (the address probe)
//   POST /s<size>/<type>/<op>     a service reply envelope of exactly <size> bytes
//   POST /t<size>/<type>/<op>     the same with one string member instead of rows
//   GET  /s<size>/getchannels     the rows envelope again, for a query read unparsed
//   GET  /file/<size>             <size> bytes of a fixed pattern
//   POST /p<MB/s>s<size>/<type>/<op>  the rows envelope, sent at <MB/s> (10^6 bytes a second)
#include "benchdata.h"

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace {

using Body = std::shared_ptr<const std::string>;

// Bodies are made once per size and shared by every request for it.
class CBodyCache
{
public:
    Body Envelope(size_t nSize) { return Get(m_envelopes, nSize, vbench::ServiceReply); }
    Body StringEnvelope(size_t nSize) { return Get(m_strings, nSize, vbench::ServiceReplyString); }
    Body File(size_t nSize) { return Get(m_files, nSize, vbench::PatternFile); }

private:
    Body Get(std::map<size_t, Body>& cache, size_t nSize, std::string (*fnMake)(size_t))
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        Body& body = cache[nSize];
        if (!body)
            body = std::make_shared<const std::string>(fnMake(nSize));
        return body;
    }

    std::mutex m_mutex;
    std::map<size_t, Body> m_envelopes;
    std::map<size_t, Body> m_strings;
    std::map<size_t, Body> m_files;
};

// Streams the shared body without copying it into the response.
void Serve(httplib::Response& res, const Body& body, const char* szType)
{
    res.set_content_provider(body->size(), szType,
                             [body](size_t nOffset, size_t nLength, httplib::DataSink& sink) {
                                 sink.write(body->data() + nOffset, nLength);
                                 return true;
                             });
}

// Streams the body in slices, each sent no earlier than the rate allows, as
// a peer behind a link of that speed would.
void ServePaced(httplib::Response& res, const Body& body, double dBytesPerSecond)
{
    const auto start = std::make_shared<std::chrono::steady_clock::time_point>();
    res.set_content_provider(body->size(), "application/json",
                             [body, start, dBytesPerSecond](size_t nOffset, size_t nLength, httplib::DataSink& sink) {
                                 if (nOffset == 0)
                                     *start = std::chrono::steady_clock::now();
                                 const size_t nSlice = std::min<size_t>(nLength, 64 * 1024);
                                 std::this_thread::sleep_until(
                                     *start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                  std::chrono::duration<double>(double(nOffset) / dBytesPerSecond)));
                                 sink.write(body->data() + nOffset, nSlice);
                                 return true;
                             });
}

} // namespace

int main(int argc, char** argv)
{
    long nLifetime = 900;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--lifetime") == 0)
            nLifetime = std::strtol(argv[i + 1], nullptr, 10);
    }

    CBodyCache cache;
    httplib::Server svr;
    svr.set_tcp_nodelay(true);
    // The server closes first, so the client's thousands of short
    // connections leave no TIME_WAIT behind on its side.
    svr.set_keep_alive_max_count(1);

    svr.Get(R"(.*getserverlist)", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("[]", "application/json");
    });
    svr.Post(R"(/s(\d+)/[^/]+/[^/]+)", [&cache](const httplib::Request& req, httplib::Response& res) {
        Serve(res, cache.Envelope(std::stoull(req.matches[1].str())), "application/json");
    });
    svr.Post(R"(/t(\d+)/[^/]+/[^/]+)", [&cache](const httplib::Request& req, httplib::Response& res) {
        Serve(res, cache.StringEnvelope(std::stoull(req.matches[1].str())), "application/json");
    });
    svr.Post(R"(/p(\d+)s(\d+)/[^/]+/[^/]+)", [&cache](const httplib::Request& req, httplib::Response& res) {
        ServePaced(res, cache.Envelope(std::stoull(req.matches[2].str())), 1e6 * std::stod(req.matches[1].str()));
    });
    svr.Get(R"(/s(\d+)/getchannels)", [&cache](const httplib::Request& req, httplib::Response& res) {
        Serve(res, cache.Envelope(std::stoull(req.matches[1].str())), "application/json");
    });
    svr.Get(R"(/file/(\d+))", [&cache](const httplib::Request& req, httplib::Response& res) {
        Serve(res, cache.File(std::stoull(req.matches[1].str())), "application/octet-stream");
    });

    const int nPort = svr.bind_to_any_port("127.0.0.1");
    if (nPort <= 0) {
        std::fprintf(stderr, "bench_server: cannot listen on 127.0.0.1\n");
        return 1;
    }
    std::thread watchdog([&svr, nLifetime] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(nLifetime);
        while (std::chrono::steady_clock::now() < deadline && !svr.is_running())
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        while (std::chrono::steady_clock::now() < deadline && svr.is_running())
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        svr.stop();
    });
    std::printf("PORT %d\n", nPort);
    std::fflush(stdout);
    svr.listen_after_bind();
    svr.stop();
    watchdog.join();
    return 0;
}
