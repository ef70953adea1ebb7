// Services the main loop offers every subsystem: cycle tasks (called once per loop turn on the
// main thread), delayed release (the last reference of an object that other threads may still
// be reading for a moment dies one or two turns later) and InitRetire hooks.
// The cycle-task list changes under quickMonitorLock; the delayed-release arrays under the lock
// "Delayed Release". Objects a reader may keep for longer than two turns (settings, rule sets,
// address lists) must be held through the reader's own reference, not through this delay.
#pragma once

class ZTObject;

void InstallCycleTask(void (*task)());
// Removes the most recently installed occurrence; an unknown task changes nothing.
void RemoveCycleTask(void (*task)());
// Runs every task once, in installation order (main loop only).
void RunCycleTasks();
int CycleTaskCount();

// Takes over one reference of the object (null does nothing). Before set-up and after the end
// the reference is dropped at once.
void DelayedRelease(ZTObject* object);
void SetUpDelayedRelease();
// Releases what arrived before the previous step, then swaps the arrays (main loop only).
void DelayedReleaseStep();
void EndDelayedRelease();

// A pair of start-up and shutdown functions outside the ordered steps of ServerParts.h: initAll
// runs before the start-up steps, retireAll after the shutdown steps. Records are static
// objects; a new one becomes the head, and both walks run from the head. A record in a static
// library is kept only when its object file is linked for another reason: the program names
// its records in its composition root.
class InitRetire {
public:
    InitRetire(void (*init)(), void (*retire)());

    static void initAll();
    static void retireAll();

    static InitRetire* head;

private:
    InitRetire* next;
    void (*initFunction)();
    void (*retireFunction)();
};
