// ZTThread: one detached POSIX thread, reachable from inside with currentThread; carries a name
// and an ID for diagnostics. init sets up the process-wide "retain" lock and "ZTThreadsLock",
// whose condition value counts the live threads started by detachThread, so that retire can
// wait for all of them. Lock ownership does not use this object (see ZBLock), so a thread object
// freed and remade at the same address is never taken for a lock holder.
// Error: ZTThread::ThreadCreationError ("Failed to create a thread").
#pragma once

// foundation
#include "foundation/ZTObject.h"

class ZTLock;

class ZTThread : public ZTObject {
public:
    using Function = void (*)(ZTObject*);

    ZTThread(Function function, ZTObject* argument);
    ~ZTThread() override;

    // Process set-up and its end; see the .cpp for the order.
    static void init();
    static void retire();

    // The calling thread's object; null before init, after retire and in threads not started
    // by detachThread. Not retained for the caller.
    static ZTThread* currentThread();

    // Starts function(argument) on a new detached thread (default stack; stackSize is ignored).
    // The argument is not retained.
    [[nodiscard]] static ZTError detachThread(Function function, ZTObject* argument,
                                              unsigned int stackSize);

    // Keeps the name pointer (literals and class-ID texts).
    void setNameAndID(const char* name, int id);
    const char* getName() const { return name; }
    int getID() const { return threadID; }

    const ZTString* classID() const override;
    // "<ZTThread ADDRESS[ name][ id]>"
    const ZTString* description() const override;

    // Sleeps; a signal ends the sleep early.
    static void delayInMilliseconds(int milliseconds);
    static void yieldToSystem();

    // Number of live threads started by detachThread (a snapshot).
    static int liveThreads();

    static ZTLock* retainLock;
    static ZTLock* threadsLock;
    static const ZTConstantString ID;
    static const ZTConstantString ThreadCreationError;

    // Test seam: the next detachThread fails as if the system refused the thread.
    static void failNextCreationForTesting();

private:
    static void* starter(void* threadObject);

    // Counted in the live threads by detachThread, so retire waits for it from the start.
    bool counted = false;

    const char* name = "";
    int threadID = 0;
    Function function;
    ZTObject* argument;
};
