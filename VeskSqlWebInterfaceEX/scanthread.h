#ifndef SCANTHREAD_H
#define SCANTHREAD_H

#include "jsonscan.h"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <thread>

class CEnvelopeReader;

// Reads a reply's envelope on a thread of its own while curl still receives,
// so that scanning and receiving overlap. Scouts on further threads read
// stretches of the body ahead, each from the start of a row of records; the
// reader's thread takes a stretch over when it arrives exactly where and as
// its scout assumed, and reads everything else itself. The threads read only
// bytes published to them; before the body's block moves, the receiver holds
// them, and the next Publish names the block where the body is then.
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
    // Returns once no thread reads; they read again after the next Publish.
    void Hold();
    // The body is whole as last published: the caller's thread scouts
    // beside the others, and returns once they have read it as far as they
    // can and have ended. The reader is the caller's again.
    void Complete();
    // Returns once the threads have ended; the reader is the caller's again.
    // What was published but not yet read is left to the reader's Finish.
    void Stop();

private:
    enum class eStep { Wait, Feed, TakeOver, End };
    enum class eStage { Scouting, Scouted, Dropped };

    // A stretch of the body for a scout: stretch k from the first row that
    // begins soon after k * sm_nStretchBytes to the first after the next
    // such bound.
    struct stStretch
    {
        eStage stage = eStage::Dropped;
        size_t nFrom = 0; // where the scout started
        size_t nTo = 0;   // where its bytes end: the next stretch's start, when there is one
        CJsonScanner scout;
    };

    void Loop();
    void Scout();
    void StartScout(unsigned nScout);
    eStep NextStep(size_t nPos, size_t& nUpTo);
    bool TakeStretch();
    void PassWakeOn();
    bool StretchReady() const;
    bool StretchesLeft() const;
    stStretch& Stretch(size_t k) { return m_stretches[k - 1]; }

    // The reader's thread is woken for no less than this, so that a thread
    // faster than the wire does not cost a wake-up per piece.
    static constexpr size_t sm_nWakeBytes = 64 * 1024;
    // A stretch for a scout, and how far its start is looked for.
    static constexpr size_t sm_nStretchBytes = 64 * 1024;
    // The reader's thread reads at most this much at a time: a hold or a
    // failed transfer then waits for no long scan, and the scouts have the
    // stretches after it.
    static constexpr size_t sm_nSliceBytes = sm_nStretchBytes;
    static constexpr size_t sm_nRowSearchBytes = 4 * 1024;
    static constexpr unsigned sm_nMaxScouts = 3;

    CEnvelopeReader& m_reader;
    std::mutex m_mutex;
    std::condition_variable m_wake;      // the reader's thread waits for bytes, a stretch or the end
    std::condition_variable m_wakeScout; // scouts wait for a stretch's bytes or the end
    std::condition_variable m_idle;      // a hold waits for every read to end
    const char* m_pBody = nullptr;
    size_t m_nPublished = 0;
    size_t m_nRead = 0;        // what the reader's thread has fed the reader
    size_t m_nWakeAt = 0;      // what must be published before the waiting reader's thread can go on
    bool m_bWaiting = false;   // the reader's thread
    bool m_bReading = false;   // the reader's thread
    unsigned m_nScoutsReading = 0;
    unsigned m_nScoutsWaiting = 0;
    bool m_bHeld = false;
    bool m_bComplete = false;
    bool m_bStop = false;
    std::deque<stStretch> m_stretches; // stretch k (from 1 on) at k - 1, as scouts take them
    size_t m_nNextStretch = 1;         // the next stretch a scout takes
    size_t m_nNextTakeOver = 1;        // the first stretch the reader may still take over
    std::thread m_thread;
    unsigned m_nScouts = 0;               // set before the first scout starts
    std::thread m_aScouts[sm_nMaxScouts]; // the first started by the reader's thread, each by the one before
};

#endif
