#ifndef SCANTHREAD_H
#define SCANTHREAD_H

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>

class CEnvelopeReader;

// Reads a reply's envelope on a thread of its own while curl still receives,
// so that scanning and receiving overlap and only the last bytes are left to
// scan when the transfer ends. The body grows at the end of a buffer that
// must not move while the thread runs; the thread reads only bytes that have
// been published to it.
class CScanThread
{
public:
    CScanThread(CEnvelopeReader& reader, const char* pBody);
    ~CScanThread();
    CScanThread(const CScanThread&) = delete;
    CScanThread& operator=(const CScanThread&) = delete;

    // False when no thread could be started; the caller then feeds the reader itself.
    bool Start();
    // The first nSize bytes of the body are there and stay as they are.
    void Publish(size_t nSize);
    // Returns once the thread has ended; the reader is the caller's again.
    // What was published but not yet read is left to the reader's Finish.
    void Stop();

private:
    void Loop();

    // The thread is woken for no less than this, so that a thread faster
    // than the wire does not cost a wake-up per piece.
    static const size_t sm_nWakeBytes = 64 * 1024;
    // It reads at most this much between two looks at the stop flag, so
    // that a failed transfer does not wait for a long scan.
    static const size_t sm_nSliceBytes = 1024 * 1024;

    CEnvelopeReader& m_reader;
    const char* const m_pBody;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    size_t m_nPublished = 0;
    size_t m_nWaitingAt = 0; // what the thread had read when it began to wait
    bool m_bWaiting = false;
    bool m_bStop = false;
    std::thread m_thread;
};

#endif
