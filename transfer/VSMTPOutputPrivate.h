// The module-wide state of SMTP delivery shared by its source files: the host queue, the
// output pool, the two locks, the list of active jobs (under "SMTP output channels") and the
// host lists (replaced whole under their own mutex, read as shared snapshots).
#pragma once

// system
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class ZTLock;
class VAddress;
class VHostsQueue;
class VMessage;
class VSMTP;
class VStreamDispatch;
struct outputHost;

using HostList = std::vector<std::string>;

struct SMTPOutputState {
    VSMTP* module = nullptr;
    VHostsQueue* queue = nullptr;
    VStreamDispatch* pool = nullptr;
    ZTLock* channelsLock = nullptr;
    ZTLock* wakenerLock = nullptr;
    std::atomic<bool> closed{true};
    bool senderRunning = false;
    outputHost* firstJob = nullptr;
    outputHost* lastJob = nullptr;

    mutable std::mutex listMutex;
    std::shared_ptr<const HostList> hold;
    std::shared_ptr<const HostList> secure;
    std::shared_ptr<const HostList> holdHosts() const;
    std::shared_ptr<const HostList> secureHosts() const;

    // The fixed retry delays (tests shorten them).
    uint32_t batchDelay() const;
    uint32_t recipientDelay() const;

    // Under "SMTP output channels".
    void appendJob(outputHost* job);
    void unlinkJob(outputHost* job);
};

extern SMTPOutputState SMTPOutput;

// Recipients that cannot be filed now, from first along the batch links (to last when given):
// they stay in the queue file, retried at the next start.
void deferAddresses(VMessage* message, VAddress* first, VAddress* last = nullptr);

// The wake-ups' thread, started and stopped with delivery.
void startWakener();
void stopWakener();
void closeWakener();
