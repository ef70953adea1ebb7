// The IMAP module: listener, server strings and the SNMP objects.

// system
#include <atomic>

// kernel
#include "kernel/Server.h"
#include "kernel/VListener.h"
#include "kernel/VSNMP.h"
#include "kernel/VStreamDispatch.h"

// crypto
#include "crypto/BERPacker.h"

// this folder
#include "access/VIMAP.h"
#include "access/VIMAPAccountStore.h"
#include "access/VIMAPInput.h"

constinit const ZTConstantString VIMAP::ID{"IMAP Module"};

namespace {

std::atomic<VIMAP*> theIMAP{nullptr};
// The sessions' mailboxes are the accounts' own while the module runs.
VIMAPAccountStore accountStore;

VStreamDispatch* pool()
{
    VIMAP* module = theIMAP.load();
    VListener* listener = module != nullptr ? module->getIMAPListener() : nullptr;
    return listener != nullptr ? listener->getDispatcher() : nullptr;
}

void putActive(BERPacker& packer)
{
    VStreamDispatch* d = pool();
    packer.putInteger(d != nullptr ? d->getBusyChannels() : 0);
}
void putTotal(BERPacker& packer)
{
    VStreamDispatch* d = pool();
    packer.putInteger(d != nullptr ? d->getTotalChannels() : 0);
}
void putJobs(BERPacker& packer)
{
    VStreamDispatch* d = pool();
    packer.putInteger(d != nullptr ? d->getJobID() : 0);
}

using D = SNMPObjectDescr;

VIMAPInput::Totals& t = VIMAPInput::totals;
D active = VSNMP::functionObject("imapInputActive", 1, putActive,
                                 "number of active IMAP input connections");
D channels = VSNMP::functionObject("imapInputTotal", 2, putTotal,
                                   "total number of IMAP input channels");
D jobs = VSNMP::functionObject("imapInputJobs", 3, putJobs,
                               "total number of IMAP input connections processed");
D selected = VSNMP::integerObject("imapTotalSelectedMailboxes", 10, &t.selectedMailboxes,
                                  "total number of mailboxes selected or examined");
D statused = VSNMP::integerObject("imapTotalStatusMailboxes", 11, &t.statusMailboxes,
                                  "total number of mailboxes checked with the STATUS command");
D fetched = VSNMP::integerObject("imapTotalFetchedMessages", 12, &t.fetchedMessages,
                                 "total number of fetched messages");
D stored = VSNMP::integerObject("imapTotalStoredMessages", 13, &t.storedMessages,
                                "total number of message flags modified with the STORE command");
D deleted = VSNMP::integerObject("imapTotalDeletedMessages", 14, &t.deletedMessages,
                                 "total number of deleted messages");
D appended = VSNMP::integerObject("imapTotalAppendedMessages", 15, &t.appendedMessages,
                                  "total number of appended messages");
D copied = VSNMP::integerObject("imapTotalCopiedMessages", 16, &t.copiedMessages,
                                "total number of copied messages");
D parsed = VSNMP::integerObject("imapTotalParsedMessages", 17, &t.parsedMessages,
                                "total number of parsed messages");
D* const imapChildren[] = {&active, &channels, &jobs, &selected, &statused, &fetched, &stored,
                           &deleted, &appended, &copied, &parsed, nullptr};
D IMAPInputDescr{"imapInput", VSNMP::tObjectIdentifier, nullptr, 4, D::none, nullptr, nullptr, imapChildren, nullptr};

}  // namespace

VIMAP::VIMAP() : VModule("IMAP")
{
    listener = ZBRef<VListener>::adopt(new VListener(this, &VIMAPInput::generator));
    listener->setBusyReply("* BYE server busy, try later\r\n");
    joinRoleList(AccessModules);
    registerServerString(VIMAPInput::keyIMAPPrompt, "Pelandorium Vym IMAP Server ^0 at ^1 ready");
    registerServerString(VIMAPInput::keyIMAPByeBye, "Pelandorium Vym IMAP closing connection");
    VSNMP::addModuleGroup(&IMAPInputDescr);
    theIMAP.store(this);
    // A store installed beforehand (a test's) stays.
    if (VIMAPMailStore::installed() == nullptr) VIMAPMailStore::install(&accountStore);
    ServerLog(4, "IMAP installed");
}

VIMAP::~VIMAP()
{
    VIMAP* self = this;
    theIMAP.compare_exchange_strong(self, nullptr);
}

void VIMAP::close()
{
    VIMAP* self = this;
    theIMAP.compare_exchange_strong(self, nullptr);
    if (VIMAPMailStore::installed() == &accountStore) VIMAPMailStore::install(nullptr);
    VSNMP::removeModuleGroup(&IMAPInputDescr);
    VModule::close();
}

const ZTString* VIMAP::classID() const { return &ID; }

VIMAP* VIMAP::instance() { return theIMAP.load(); }

void InstallIMAP() { new VIMAP(); }
