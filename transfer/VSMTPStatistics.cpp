// The "smtpInput" and "smtpOuput" SNMP groups.

// crypto
#include "crypto/BERPacker.h"

// kernel
#include "kernel/VListener.h"
#include "kernel/VStreamDispatch.h"
#include "kernel/VModule.h"
#include "kernel/VSNMP.h"

// queue
#include "queue/VQueue.h"

// this folder
#include "transfer/VSMTPInput.h"
#include "transfer/VSMTPOutput.h"
#include "transfer/VSMTPStatistics.h"

namespace {

// Publishes two groups of SNMP objects, one for incoming and one for outgoing SMTP. The objects
// get their values in two ways: some call a put function, which asks the stream dispatcher or the
// host queue for its present figure, and the others point straight at the static totals that
// VSMTPInput and VSMTPOutput hold. Each group descriptor refers to a null-terminated list of
// pointers into its object array, and install and remove hand those descriptors to VSNMP. The
// input dispatcher is looked up afresh on each call, and without a module or listener the lookup
// gives null.
VStreamDispatch* pool()
{
    VModule* module = VModule::theSMTPModule;
    VListener* listener = module != nullptr ? module->getListener(nullptr) : nullptr;
    return listener != nullptr ? listener->getDispatcher() : nullptr;
}

// Without a pool the object still packs an integer, 0, so the reply keeps its form.
void putActive(BERPacker& packer) { packer.putInteger(pool() ? pool()->getBusyChannels() : 0); }
void putTotal(BERPacker& packer) { packer.putInteger(pool() ? pool()->getTotalChannels() : 0); }
// The dispatcher's job ID serves as the number of connections processed; no separate count is kept
// here.
void putJobs(BERPacker& packer) { packer.putInteger(pool() ? pool()->getJobID() : 0); }

using S = VSMTPInput;
// The second argument is the object's number in the group, not its array index: 1 to 3 are asked
// from the pool, 10 to 18 are totals. SNMP clients address objects by number, so changing one
// breaks their queries. The total objects hold the addresses of the static counters, so nothing
// here has to be refreshed when a counter moves.
SNMPObjectDescr objects[] = {
    VSNMP::functionObject("smtpInputActive", 1, putActive,
                          "number of active SMTP input connections"),
    VSNMP::functionObject("smtpInputTotal", 2, putTotal, "total number of SMTP input channels"),
    VSNMP::functionObject("smtpInputJobs", 3, putJobs,
                          "total number of SMTP input connections processed"),
    VSNMP::integerObject("smtpInputMessagesReceived", 10, &S::totals[S::cMessagesReceived],
                         "incoming SMTP: received messages"),
    VSNMP::counterObject("smtpInputMessageBytesReceived", 11, &S::totalBytes,
                         "incoming SMTP: received message bytes"),
    VSNMP::integerObject("smtpInputRecipientsAccepted", 12, &S::totals[S::cRecipientsAccepted],
                         "incoming SMTP: accepted RCPT TO commands"),
    VSNMP::integerObject("smtpInputRecipientsRejected", 13, &S::totals[S::cRecipientsRejected],
                         "incoming SMTP: rejected RCPT TO commands"),
    VSNMP::integerObject("smtpInputReturnPathsRejected", 14, &S::totals[S::cReturnPathsRejected],
                         "incoming SMTP: rejected MAIL FROM commands"),
    VSNMP::integerObject("smtpInputDataCommandsRejected", 15, &S::totals[S::cDataRejected],
                         "incoming SMTP: rejected DATA commands"),
    VSNMP::integerObject("smtpInputMessageBodiesRejected", 16, &S::totals[S::cBodiesRejected],
                         "incoming SMTP: rejected message bodies"),
    VSNMP::integerObject("smtpInputAuthenticationsAccepted", 17, &S::totals[S::cAuthAccepted],
                         "incoming SMTP: accepted AUTHentications"),
    VSNMP::integerObject("smtpInputAuthenticationsRejected", 18, &S::totals[S::cAuthRejected],
                         "incoming SMTP: rejected AUTHentications"),
};
// An object added to the array is published only if it is also listed here, ahead of the closing
// nullptr. The indexes are array positions: &objects[3] is the object numbered 10.
SNMPObjectDescr* const objectList[] = {&objects[0], &objects[1], &objects[2],  &objects[3],
                                       &objects[4], &objects[5], &objects[6],  &objects[7],
                                       &objects[8], &objects[9], &objects[10], &objects[11],
                                       nullptr};
// This group carries the number 1 and the outgoing group 2, so equal object numbers in the two
// groups do not clash.
SNMPObjectDescr SMTPInputDescr{"smtpInput", VSNMP::tObjectIdentifier, VSNMP::tInteger, 1,
                               SNMPObjectDescr::none, nullptr, nullptr, objectList, nullptr};

// Outgoing SMTP: the output pool and the host queue per request, the channels' totals.
VStreamDispatch* outputPool() { return VSMTPOutput::outputPool(); }
// May be null, like the pool; the put functions below test for that and report 0.
VHostsQueue* outputQueue() { return VSMTPOutput::hostsQueue(); }
void putOutActive(BERPacker& packer) { packer.putInteger(outputPool() ? outputPool()->getBusyChannels() : 0); }
void putOutTotal(BERPacker& packer) { packer.putInteger(outputPool() ? outputPool()->getTotalChannels() : 0); }
// As for input, the job ID of the pool is reported as the running total of connections.
void putOutJobs(BERPacker& packer) { packer.putInteger(outputPool() ? outputPool()->getJobID() : 0); }
// Domain queues are counted by the host queue and not by the pool, so this figure is independent
// of the number of busy channels.
void putActiveHosts(BERPacker& packer)
{
    packer.putInteger(outputQueue() ? outputQueue()->getNumberOfActiveHosts() : 0);
}
// Asks the same queue in a separate call, so the active and waiting figures are two readings and
// need not describe the same instant.
void putWaitingHosts(BERPacker& packer)
{
    packer.putInteger(outputQueue() ? outputQueue()->getNumberOfWaitingHosts() : 0);
}

using O = VSMTPOutput;
// The numbers do not run parallel to the input group: 13 is connections made here but rejected
// recipients there, which are 15 here. Numbers 4 and 5 exist only in this group and come from the
// host queue. The published names also differ from the counters in places:
// smtpOutputRecipientsSent reads cRecipientsAccepted, and smtpOutputReturnPathsRejected reads
// cMailFromRejected.
SNMPObjectDescr outputObjects[] = {
    VSNMP::functionObject("smtpOutputActive", 1, putOutActive,
                          "number of active SMTP outgoing connections"),
    VSNMP::functionObject("smtpOutputTotal", 2, putOutTotal,
                          "total number of SMTP outgoing channels"),
    VSNMP::functionObject("smtpOutputJobs", 3, putOutJobs,
                          "total number of SMTP outgoing connections processed"),
    VSNMP::functionObject("smtpOutputActiveHosts", 4, putActiveHosts,
                          "number of active SMTP domain queues"),
    VSNMP::functionObject("smtpOutputWaitingHosts", 5, putWaitingHosts,
                          "number of waiting SMTP domain queues"),
    VSNMP::integerObject("smtpOutputMessagesSent", 10, &O::totals[O::cMessagesSent],
                         "outgoing SMTP: sent messages"),
    VSNMP::counterObject("smtpOutputMessageBytesSent", 11, &O::totalBytes,
                         "outgoing SMTP: sent message bytes"),
    VSNMP::integerObject("smtpOutputRecipientsSent", 12, &O::totals[O::cRecipientsAccepted],
                         "outgoing SMTP: accepted RCPT TO commands"),
    VSNMP::integerObject("smtpOutputConnectionsMade", 13, &O::totals[O::cConnectionsMade],
                         "outgoing SMTP: established connections"),
    VSNMP::integerObject("smtpOutputConnectionsFailed", 14, &O::totals[O::cConnectionsFailed],
                         "outgoing SMTP: failed connections"),
    VSNMP::integerObject("smtpOutputRecipientsRejected", 15, &O::totals[O::cRecipientsRejected],
                         "outgoing SMTP: rejected RCPT TO commands"),
    VSNMP::integerObject("smtpOutputReturnPathsRejected", 16, &O::totals[O::cMailFromRejected],
                         "outgoing SMTP: rejected MAIL FROM commands"),
    VSNMP::integerObject("smtpOutputDataCommandsRejected", 17, &O::totals[O::cDataRejected],
                         "outgoing SMTP: rejected DATA commands"),
    VSNMP::integerObject("smtpOutputMessageBodiesRejected", 18, &O::totals[O::cBodiesRejected],
                         "outgoing SMTP: rejected message bodies"),
};
// Holds all 14 objects, indexes 0 to 13, and must grow with the array. The nullptr has to stay
// last, since the list is passed on without a length.
SNMPObjectDescr* const outputList[] = {
    &outputObjects[0], &outputObjects[1], &outputObjects[2],  &outputObjects[3],
    &outputObjects[4], &outputObjects[5], &outputObjects[6],  &outputObjects[7],
    &outputObjects[8], &outputObjects[9], &outputObjects[10], &outputObjects[11],
    &outputObjects[12], &outputObjects[13], nullptr};
// "smtpOuput" as the MIB has always spelled it.
SNMPObjectDescr SMTPOutputDescr{"smtpOuput", VSNMP::tObjectIdentifier, VSNMP::tInteger, 2,
                                SNMPObjectDescr::none, nullptr, nullptr, outputList, nullptr};

}  // namespace

// VSNMP gets the addresses of the descriptors. These, their lists and their objects are all
// static, so they stay valid for as long as the groups are registered.
void VSMTPStatistics::install()
{
    VSNMP::addModuleGroup(&SMTPInputDescr);
    VSNMP::addModuleGroup(&SMTPOutputDescr);
}

// Passes the same two descriptor addresses that install passed, in the reverse order. The counters
// themselves are not touched, so a later install publishes the totals as they then stand.
void VSMTPStatistics::remove()
{
    VSNMP::removeModuleGroup(&SMTPOutputDescr);
    VSNMP::removeModuleGroup(&SMTPInputDescr);
}
