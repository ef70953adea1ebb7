// What is opened is closed again when an error leaves the scope early: a domain, an account
// and a mailbox held in ZBOpened, each left by an error return and by a throw, and the paths
// of the domain and account layers that open something and then refuse.

// system
#include <functional>
#include <string>

// foundation
#include "foundation/ZBOpened.h"

// domains and accounts
#include "accounts/VAccount.h"
#include "accounts/VMailbox.h"
#include "domains/VDomainLocal.h"

// tests
#include "tests/support/LocalDomainRig.h"

namespace {

constinit const ZTConstantString LateStepError{"a later step failed"};

class OpenedHolders : public LocalDomainRig {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(makeBase("opened"));
        (void)startDomains();
        VDomainLocal* main = domain(nullptr);
        ASSERT_EQ(main->createAccount("owner", "macnt", nullptr, false), nullptr);
        ASSERT_EQ(main->createAccount("guest", "macnt", nullptr, false), nullptr);
        // Held for the whole test, so that the counts below are of live objects.
        ZTError error = nullptr;
        owner.reset(VDomain::openNamedAccount("owner", error, nullptr, nullptr, nullptr, nullptr));
        ASSERT_TRUE(owner);
        inbox.reset(static_cast<VAccount*>(owner.get())->openMailboxByFullName("INBOX", error, 'r'));
        ASSERT_TRUE(inbox);
    }
    void TearDown() override
    {
        inbox = nullptr;
        owner = nullptr;
        stopDomains();
        removeBase();
    }

    ZBOpened<VDomainAccount> owner;
    ZBOpened<VMailbox> inbox;
};

// Opens one more use, checks that it counts, then leaves by an error or by a throw.
template <typename T>
ZTError leaveEarly(const std::function<T*()>& open, const std::function<int()>& count, int before,
                   bool throwing)
{
    ZBOpened<T> held(open());
    EXPECT_TRUE(held);
    EXPECT_EQ(count(), before + 1);
    if (throwing) throw std::string("thrown");
    ZT_TRY(&LateStepError);
    return nullptr;
}

TEST_F(OpenedHolders, AnErrorOrAThrowClosesWhatWasOpened)
{
    struct Row {
        const char* what;
        std::function<int()> count;
        std::function<ZTError(int before, bool throwing)> leave;
    };
    ZTError error = nullptr;
    auto account = [&] { return static_cast<VAccount*>(owner.get()); };
    const Row rows[] = {
        {"domain", [] { return domain(nullptr)->getOpenCounter(); },
         [&](int before, bool throwing) {
             return leaveEarly<VDomain>([&] { return VDomain::openDomain(nullptr, error); },
                                        [] { return domain(nullptr)->getOpenCounter(); }, before, throwing);
         }},
        {"account", [&] { return owner->getUsageCount(); },
         [&](int before, bool throwing) {
             return leaveEarly<VDomainAccount>(
                 [&] { return VDomain::openNamedAccount("owner@main.test", error, nullptr, nullptr, nullptr, nullptr); },
                 [&] { return owner->getUsageCount(); }, before, throwing);
         }},
        {"mailbox", [&] { return inbox->openCount; },
         [&](int before, bool throwing) {
             return leaveEarly<VMailbox>([&] { return account()->openMailboxByFullName("inbox", error, 'r'); },
                                         [&] { return inbox->openCount; }, before, throwing);
         }},
    };
    for (const Row& row : rows) {
        for (bool throwing : {false, true}) {
            SCOPED_TRACE(std::string(row.what) + (throwing ? " thrown" : " error"));
            int before = row.count();
            if (throwing) EXPECT_ANY_THROW((void)row.leave(before, true));
            else EXPECT_EQ(row.leave(before, false), &LateStepError);
            EXPECT_EQ(row.count(), before);
        }
    }
}

TEST_F(OpenedHolders, RefusalsAfterAnOpenLeaveNothingOpen)
{
    VDomainLocal* main = domain(nullptr);
    int domainOpens = main->getOpenCounter();
    int ownerUses = owner->getUsageCount();
    // The main domain is opened, then refused.
    EXPECT_EQ(VDomain::renameDomain("main.test", "other.test"), &VDomain::UnknownDomainNameError);
    EXPECT_EQ(VDomain::removeDomain("main.test", false), &VDomain::UnknownDomainNameError);
    EXPECT_EQ(main->getOpenCounter(), domainOpens);
    // The account is opened for the operation, which fails.
    EXPECT_EQ(main->accountSetCommand("owner", [](VDomainAccount&) -> ZTError { return &LateStepError; },
                                      "SETACCOUNT", nullptr, false),
              &LateStepError);
    // Another account's mailbox is refused after that account was opened to read its rights.
    ZTError error = nullptr;
    ZBOpened<VDomainAccount> guest(VDomain::openNamedAccount("guest", error, nullptr, nullptr, nullptr, nullptr));
    ASSERT_TRUE(guest);
    EXPECT_EQ(static_cast<VAccount*>(guest.get())->openMailboxByFullName("~owner/INBOX", error, 'r'), nullptr);
    EXPECT_EQ(error, &VMailbox::AccessDeniedError);
    EXPECT_EQ(static_cast<VAccount*>(guest.get())->createMailboxByFullName("~owner/INBOX/sub"),
              &VMailbox::AccessDeniedError);
    EXPECT_EQ(owner->getUsageCount(), ownerUses);
    EXPECT_EQ(inbox->openCount, 1);
    EXPECT_EQ(main->getOpenCounter(), domainOpens);
}

}  // namespace
