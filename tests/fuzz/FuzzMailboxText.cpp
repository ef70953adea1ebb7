// Fuzzes the text mailbox parser: any file either parses or is refused; what parses reads back
// within its bounds, and appending the messages read into a second mailbox and then into a
// third gives the same messages twice (what is read back is what was appended).

// system
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

// foundation
#include "foundation/ZTFileManager.h"
#include "foundation/ZTObject.h"
#include "foundation/ZTThread.h"

// accounts
#include "accounts/VMailboxBSD.h"
#include "accounts/VMailboxClass.h"

// tests
#include "tests/accounts/MemoryMailboxOwner.h"

namespace {

std::string folder()
{
    static std::string made = [] {
        char pattern[] = "/tmp/fuzz-mbox-XXXXXX";
        std::string base = access("/dev/shm", W_OK) == 0 ? "/dev/shm/fuzz-mbox-XXXXXX" : pattern;
        if (mkdtemp(base.data()) == nullptr) std::abort();
        return base;
    }();
    // Each corpus run in the test suite makes one; leave none behind in /dev/shm.
    static const bool removedAtExit = [] {
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(made, ignored);
        });
        return true;
    }();
    (void)removedAtExit;
    return made;
}

ZBRef<VMailboxLocal> openFile(MemoryMailboxOwner& owner, const std::string& name, const std::string& bytes)
{
    std::string path = folder() + "/" + name;
    FILE* f = fopen(path.c_str(), "w");
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
    ZTError error = nullptr;
    return ZBRef<VMailboxLocal>::adopt(VMailboxLocalClass::defaultClass->openMailbox(
        &owner, name.c_str(), path.c_str(), error, nullptr));
}

// Every message of a parsed mailbox, in order; false when the parse failed.
bool messagesOf(VMailbox* box, std::vector<std::string>& out)
{
    mailboxView* view = box->createView(true);
    if (view == nullptr) return false;
    for (const messageView& e : view->entries) {
        uint64_t size = box->getMessageNativeSize(e.uid);
        ZBMutableData data;
        if (box->readMessage(0, data, e.uid, 0, (unsigned)size) != nullptr) abort();
        if (data.length() != size) abort();
        if (box->readMessage(0, data, e.uid, size + 1, 1) == nullptr) abort();
        out.emplace_back(data.bytes(), data.length());
    }
    box->releaseView(view);
    return true;
}

std::vector<std::string> copyThrough(MemoryMailboxOwner& owner, const std::string& name,
                                     const std::vector<std::string>& messages)
{
    auto box = openFile(owner, name, "");
    if (box.get() == nullptr) abort();
    for (const std::string& m : messages) {
        ZTReadableMemory text(m.data(), (unsigned)m.size(), "\n");
        (void)box->appendMessage(&text, "f@z", nullptr, EmptyMessageFlags, 0, nullptr);
    }
    std::vector<std::string> back;
    if (!messagesOf(box.get(), back)) abort();
    return back;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool started = (ZTThread::init(), VMailboxClass::initAll(), true);
    (void)started;
    ZBAutoreleasePool pool;
    MemoryMailboxOwner owner{"fuzz"};
    std::vector<std::string> first;
    {
        auto box = openFile(owner, "A", std::string((const char*)data, size));
        if (box.get() == nullptr || !messagesOf(box.get(), first)) return 0;
    }
    std::vector<std::string> second = copyThrough(owner, "B", first);
    std::vector<std::string> third = copyThrough(owner, "C", second);
    if (second != third) abort();
    return 0;
}
