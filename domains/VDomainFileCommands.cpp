// Account operations that go to the account's home server when it lives elsewhere: at most
// four opening attempts here and three commands, so an account that moved to this server
// between two attempts is served here.

// system
#include <atomic>

// foundation
#include "foundation/ZBOpened.h"

// this folder
#include "domains/VDomainAccount.h"
#include "domains/VDomainFile.h"

namespace {

std::atomic<const VDomainFile::HomeServer*> homeServer{nullptr};

}  // namespace

void VDomainFile::setHomeServer(const HomeServer* hooks) { homeServer = hooks; }

ZTError VDomainFile::accountSetCommand(const char* account, const SetOperation& operation,
                                       const char* command, ZTObject* data, bool proxy)
{
    int tries = proxy ? 3 : 0;
    for (;;) {
        ZTError error = nullptr;
        unsigned int server = 0;
        ZBOpened<VDomainAccount> opened(openAccount(account, error, &server));
        if (opened) return operation(*opened);
        if (error != &AccountShouldProxy) return error;
        if (--tries < 0) return &AccountShouldProxy;
        const HomeServer* hooks = homeServer.load();
        if (hooks == nullptr || hooks->setAccountData == nullptr) return &AccountShouldProxy;
        error = hooks->setAccountData(server, command, getName(), account, data);
        if (error != &AccountShouldProxy) return error;
    }
}

ZTObject* VDomainFile::accountGetCommand(const char* account, const GetOperation& operation,
                                         const char* command, const ZTString* classID,
                                         ZTError& error, bool proxy, const char* parameter)
{
    error = nullptr;
    int tries = proxy ? 3 : 0;
    for (;;) {
        unsigned int server = 0;
        ZBOpened<VDomainAccount> opened(openAccount(account, error, &server));
        if (opened) return operation(*opened, error);
        if (error != &AccountShouldProxy) return nullptr;
        if (--tries < 0) return nullptr;
        const HomeServer* hooks = homeServer.load();
        if (hooks == nullptr || hooks->getAccountData == nullptr) return nullptr;
        ZBRef<ZTObject> result = ZBRef<ZTObject>::adopt(
            hooks->getAccountData(server, command, getName(), account, classID, error, parameter));
        if (error != &AccountShouldProxy) return result.pass();
    }
}
