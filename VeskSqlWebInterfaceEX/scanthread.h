#ifndef SCANTHREAD_H
#define SCANTHREAD_H

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>

class CEnvelopeReader;

// Reads a reply's envelope on a thread of its own while curl still receives,
// so that scanning and receiving overlap and only the last bytes are left to
// scan when the transfer ends. The thread reads only bytes published to it;
// before the body's block moves, the receiver holds the thread, and the next
// Publish names the block where the body is then.
class CScanThread
{
public:
    explicit CScanThread(CEnvelopeReader& reader);
    ~CScanThread();
    CScanThread(const CScanThread&) = delete;
    CScanThread& operator=(const CScanThread&) = delete;

    // False when no thread could be started; the caller then feeds the reader itself.
    bool Start();
    // The first nSize bytes of the body are at pBody and stay as they are
    // until the next Hold. Ends a hold.
    void Publish(const char* pBody, size_t nSize);
    // Returns once the thread reads nothing; it reads again after the next Publish.
    void Hold();
    // Returns once the thread has ended; the reader is the caller's again.
    // What was published but not yet read is left to the reader's Finish.
    void Stop();

private:
    void Loop();

    // The thread is woken for no less than this, so that a thread faster
    // than the wire does not cost a wake-up per piece.
    static const size_t sm_nWakeBytes = 64 * 1024;
    // It reads at most this much at a time, so that a hold or a failed
    // transfer does not wait for a long scan.
    static const size_t sm_nSliceBytes = 1024 * 1024;

    CEnvelopeReader& m_reader;
    std::mutex m_mutex;
    std::condition_variable m_wake; // the thread waits for bytes or the stop
    std::condition_variable m_idle; // a hold waits for the thread's read to end
    const char* m_pBody = nullptr;
    size_t m_nPublished = 0;
    size_t m_nWaitingAt = 0; // what the thread had read when it began to wait
    bool m_bWaiting = false;
    bool m_bReading = false;
    bool m_bHeld = false;
    bool m_bStop = false;
    std::thread m_thread;
};

#endif
