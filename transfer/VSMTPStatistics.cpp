// The "smtpInput" SNMP group.

// crypto
#include "crypto/BERPacker.h"

// kernel
#include "kernel/VListener.h"
#include "kernel/VModule.h"
#include "kernel/VSNMP.h"

// this folder
#include "transfer/VSMTPInput.h"
#include "transfer/VSMTPStatistics.h"

namespace {

VStreamDispatch* pool()
{
    VModule* module = VModule::theSMTPModule;
    VListener* listener = module != nullptr ? module->getListener(nullptr) : nullptr;
    return listener != nullptr ? listener->getDispatcher() : nullptr;
}

void putActive(BERPacker& packer) { packer.putInteger(pool() ? pool()->getBusyChannels() : 0); }
void putTotal(BERPacker& packer) { packer.putInteger(pool() ? pool()->getTotalChannels() : 0); }
void putJobs(BERPacker& packer) { packer.putInteger(pool() ? pool()->getJobID() : 0); }

SNMPObjectDescr function(const char* name, unsigned int sub, SNMPObjectDescr::ValueFunction f,
                         const char* description)
{
    return {name, VSNMP::tObjectType, VSNMP::tInteger, sub, SNMPObjectDescr::function,
            reinterpret_cast<const void*>(f), nullptr, nullptr, description};
}

SNMPObjectDescr total(const char* name, unsigned int sub, const std::atomic<int>* value,
                      const char* description)
{
    return {name, VSNMP::tObjectType, VSNMP::tInteger, sub, SNMPObjectDescr::integer, value,
            nullptr, nullptr, description};
}

using S = VSMTPInput;
SNMPObjectDescr objects[] = {
    function("smtpInputActive", 1, putActive, "number of active SMTP input connections"),
    function("smtpInputTotal", 2, putTotal, "total number of SMTP input channels"),
    function("smtpInputJobs", 3, putJobs, "total number of SMTP input connections processed"),
    total("smtpInputMessagesReceived", 10, &S::totals[S::cMessagesReceived],
          "incoming SMTP: received messages"),
    total("smtpInputMessageBytesReceived", 11, &S::totalBytes,
          "incoming SMTP: received message bytes"),
    total("smtpInputRecipientsAccepted", 12, &S::totals[S::cRecipientsAccepted],
          "incoming SMTP: accepted RCPT TO commands"),
    total("smtpInputRecipientsRejected", 13, &S::totals[S::cRecipientsRejected],
          "incoming SMTP: rejected RCPT TO commands"),
    total("smtpInputReturnPathsRejected", 14, &S::totals[S::cReturnPathsRejected],
          "incoming SMTP: rejected MAIL FROM commands"),
    total("smtpInputDataCommandsRejected", 15, &S::totals[S::cDataRejected],
          "incoming SMTP: rejected DATA commands"),
    total("smtpInputMessageBodiesRejected", 16, &S::totals[S::cBodiesRejected],
          "incoming SMTP: rejected message bodies"),
    total("smtpInputAuthenticationsAccepted", 17, &S::totals[S::cAuthAccepted],
          "incoming SMTP: accepted AUTHentications"),
    total("smtpInputAuthenticationsRejected", 18, &S::totals[S::cAuthRejected],
          "incoming SMTP: rejected AUTHentications"),
};
SNMPObjectDescr* const objectList[] = {&objects[0], &objects[1], &objects[2],  &objects[3],
                                       &objects[4], &objects[5], &objects[6],  &objects[7],
                                       &objects[8], &objects[9], &objects[10], &objects[11],
                                       nullptr};
SNMPObjectDescr SMTPInputDescr{"smtpInput", VSNMP::tObjectIdentifier, VSNMP::tInteger, 1,
                               SNMPObjectDescr::none, nullptr, nullptr, objectList, nullptr};

}  // namespace

void VSMTPStatistics::install() { VSNMP::addModuleGroup(&SMTPInputDescr); }

void VSMTPStatistics::remove() { VSNMP::removeModuleGroup(&SMTPInputDescr); }
