// A mailbox owner for the tests: info records in memory, written to a text file on every
// immediate update (so a killed writer's counters survive as an account's would), a quota, and
// rights given by a table. Plus a fixture with a fresh folder and the class registry.
#pragma once

// system
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <atomic>
#include <sstream>
#include <string>

// gtest
#include <gtest/gtest.h>

// foundation
#include "foundation/ZTFileManager.h"
#include "foundation/ZTThread.h"

// accounts
#include "accounts/VMailboxBSD.h"
#include "accounts/VMailboxBSDIndex.h"
#include "accounts/VMailboxClass.h"
#include "accounts/VMailboxDir.h"

inline constinit const ZTConstantString QuotaError{"quota exceeded"};

class TestOwner : public VMailboxOwner {
public:
    explicit TestOwner(std::string name = "owner", std::string file = "")
        : name(std::move(name)), file(std::move(file))
    {
        load();
    }

    bool readMailboxInfo(const char* mailbox, const char* key, int64_t& value) override
    {
        std::lock_guard hold(mutex);
        auto& r = info[mailbox];
        auto it = r.find(key);
        if (it == r.end()) return false;
        value = it->second;
        return true;
    }
    void updateMailboxInfo(const char* mailbox, const char* key, const int64_t* value,
                           bool immediate) override
    {
        std::lock_guard hold(mutex);
        if (value != nullptr) info[mailbox][key] = *value;
        else info[mailbox].erase(key);
        if (immediate) {
            immediateWrites++;
            changesAfterWrite = 0;
            save();
        } else {
            changesAfterWrite++;
        }
    }
    // As the account does: the new records written ahead of the sync and made live after it,
    // so a stop during the sync leaves the old ones.
    ZTError commitMailboxInfoAfter(const char* mailbox, const char* key, int64_t value,
                                   const std::function<ZTError()>& makeDurable) override
    {
        std::unique_lock hold(mutex);
        auto ahead = info;
        ahead[mailbox][key] = value;
        std::string prepared = file.empty() ? "" : file + ".ahead";
        if (!prepared.empty()) writeRecords(ahead, prepared);
        hold.unlock();
        if (ZTError error = makeDurable()) {
            if (!prepared.empty()) unlink(prepared.c_str());
            return error;
        }
        hold.lock();
        info[mailbox][key] = value;
        immediateWrites++;
        changesAfterWrite = 0;
        if (!prepared.empty() && info == ahead) rename(prepared.c_str(), file.c_str());
        else save();
        return nullptr;
    }
    VMailboxAccessList readAccessList(const char* mailbox) override
    {
        std::lock_guard hold(mutex);
        return access[mailbox];
    }
    ZTError writeAccessList(const char* mailbox, const VMailboxAccessList& list) override
    {
        std::lock_guard hold(mutex);
        access[mailbox] = list;
        return nullptr;
    }
    ZTError canAddMessage(uint64_t size) override
    {
        return used + size > quota ? &QuotaError : nullptr;
    }
    void sizeModified(const std::string&, int, int64_t bytes) override { used += bytes; }
    // The files stay as they are: used moves with sizeModified alone.
    void sizeCorrected(const std::string&, uint64_t) override {}
    int mailboxesLogLevel() const override { return 5; }
    const char* mailboxOwnerName() const override { return name.c_str(); }
    bool actsAsMailboxOwner(const VMailboxOwner* user) const override
    {
        return user == this || (user != nullptr && admins.count(user) != 0);
    }
    std::string composeEffectiveMailboxAccessName(const VMailboxOwner* user) const override
    {
        return static_cast<const TestOwner*>(user)->name;
    }
    void closeMailbox(VMailbox* mailbox) override { mailbox->update(); }

    // The same info records and access lists as another owner's.
    void copyFrom(TestOwner& other)
    {
        std::scoped_lock hold(mutex, other.mutex);
        info = other.info;
        access = other.access;
    }

    int64_t item(const char* mailbox, const char* key)
    {
        int64_t v = -1;
        readMailboxInfo(mailbox, key, v);
        return v;
    }

    std::string name;
    std::string file;
    uint64_t quota = ~0ull;
    std::atomic<int64_t> used{0};
    int immediateWrites = 0;
    // Changes since the last immediate write: what a close would still have to write.
    int changesAfterWrite = 0;
    std::set<const VMailboxOwner*> admins;

private:
    using Records = std::map<std::string, std::map<std::string, int64_t>>;
    static void writeRecords(const Records& records, const std::string& to)
    {
        std::ofstream out(to);
        for (auto& [box, items] : records)
            for (auto& [k, v] : items) out << box << ' ' << k << ' ' << v << '\n';
    }
    void save()
    {
        if (file.empty()) return;
        std::string tmp = file + ".tmp";
        writeRecords(info, tmp);
        rename(tmp.c_str(), file.c_str());
    }
    void load()
    {
        if (file.empty()) return;
        std::ifstream in(file);
        std::string box, key;
        int64_t v;
        while (in >> box >> key >> v) info[box][key] = v;
    }

    std::mutex mutex;
    Records info;
    std::map<std::string, VMailboxAccessList> access;
};

class MailboxTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ZTThread::init();
        VMailboxClass::initAll();
    }
    void SetUp() override
    {
        char pattern[] = "/tmp/mbox-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder = pattern;
    }
    void TearDown() override
    {
        (void)ZTFileManager::removeDirectoryAtPath(folder.c_str(), true);
    }
    std::string path(const std::string& name) const { return folder + "/" + name; }

    // A new mailbox of the class with that extension at name (created when absent).
    ZBRef<VMailboxLocal> open(TestOwner& owner, const std::string& name, const char* ext = "mbox",
                              const char* lock = nullptr)
    {
        VMailboxLocalClass* c = VMailboxLocalClass::classForExtension(ext);
        std::string p = path(name + "." + ext);
        if (access(p.c_str(), F_OK) != 0) {
            EXPECT_EQ(c->createMailboxFile(p.c_str()), nullptr);
            int64_t one = 1, zero = 0, validity = VMailboxLocal::getNewUIDValidity();
            owner.updateMailboxInfo(name.c_str(), "UIDNext", &one, true);
            owner.updateMailboxInfo(name.c_str(), "UIDValidity", &validity, true);
            owner.updateMailboxInfo(name.c_str(), "Messages", &zero, true);
            owner.updateMailboxInfo(name.c_str(), "Size", &zero, true);
        }
        ZTError error = nullptr;
        auto box = ZBRef<VMailboxLocal>::adopt(c->openMailbox(&owner, name.c_str(), p.c_str(), error, lock));
        EXPECT_EQ(error, nullptr);
        return box;
    }

    static VMailboxMessageID append(VMailbox* box, const std::string& text,
                                    messageFlags flags = EmptyMessageFlags, uint32_t date = 1041760800,
                                    const char* returnPath = "a@b.c")
    {
        ZTReadableMemory source(text.data(), (unsigned)text.size(), "\n");
        VMailboxMessageID uid;
        EXPECT_EQ(box->appendMessage(&source, returnPath, nullptr, flags, date, &uid), nullptr);
        return uid;
    }

    static std::string read(VMailbox* box, VMailboxMessageID uid)
    {
        ReadableMailboxMessage message(box, uid);
        ZBMutableData data;
        if (message.read(0, data, 0, message.size()) != nullptr) return "<error>";
        return std::string(data.bytes(), data.length());
    }

    // What a session sees of a mailbox: the counts an open shows (from the format's summary
    // where it has one: fromSummary tells), each message's UID, flags, date, sizes and text,
    // then the UID validity and the next UID.
    static std::string snapshot(VMailbox* box, bool* fromSummary = nullptr)
    {
        mailboxView* view = box->createView(true, nullptr, nullptr, nullptr, true);
        if (view == nullptr) return "<no view>";
        if (fromSummary != nullptr) *fromSummary = view->unread.load();
        std::string out = "messages " + std::to_string(view->messageCount()) + " recent " +
                          std::to_string(view->numberOfRecent()) + " first unseen " +
                          std::to_string(view->firstUnseen()) + "\n";
        if (!box->readView(view)) out += "<not read>\n";
        for (const messageView& e : view->entries) {
            out += std::to_string(e.uid.numericValue()) + " " + std::to_string(e.flags.raw()) + " " +
                   std::to_string(e.date) + " " + std::to_string(box->getMessageNativeSize(e.uid)) + " " +
                   std::to_string(box->getMessageCRLFSize(e.uid)) + "\n" + read(box, e.uid) + "\n";
        }
        box->releaseView(view);
        VMailboxMessageID next;
        box->getNextUID(next);
        return out + "validity " + std::to_string(box->getUIDValidity()) + " next " +
               std::to_string(next.numericValue()) + "\n";
    }

    // What a parse of a copy of the text mailbox file shows (no index, no journal beside it),
    // from a copy of the owner's info records.
    std::string parsedAlone(TestOwner& owner, const std::string& file)
    {
        TestOwner alone;
        alone.copyFrom(owner);
        std::string copy = path("parsed-alone.mbox");
        {
            std::ofstream(copy, std::ios::binary) << fileText(file);
        }
        ZTError error = nullptr;
        auto parsed = ZBRef<VMailboxLocal>::adopt(
            VMailboxLocalClass::classForExtension("mbox")->openMailbox(&alone, "INBOX", copy.c_str(), error, nullptr));
        std::string shown = error == nullptr ? snapshot(parsed.get()) : "<not opened>";
        parsed = nullptr;
        unlink(copy.c_str());
        unlink((copy + ".index").c_str());
        return shown;
    }

    static std::string fileText(const std::string& p)
    {
        std::ifstream in(p, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    // Changes each record of an index file (records start behind the header and skip bytes)
    // and makes its hash fit again, as a writer that stored those records would have.
    static void editIndexRecords(const std::string& p, size_t skip,
                                 const std::function<void(VMailboxBSDIndex::StoredRecord&)>& edit)
    {
        using Index = VMailboxBSDIndex;
        std::string data = fileText(p);
        Index::Header h;
        memcpy(&h, data.data(), sizeof h);
        for (uint64_t i = 0; i < h.records; i++) {
            char* at = data.data() + sizeof h + skip + i * sizeof(Index::StoredRecord);
            Index::StoredRecord r;
            memcpy(&r, at, sizeof r);
            edit(r);
            memcpy(at, &r, sizeof r);
        }
        h.bodyHash = Index::hash(data.data() + sizeof h, data.size() - sizeof h);
        memcpy(data.data(), &h, sizeof h);
        std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
    }

    std::string folder;
};
