// The agent answers requests on the module group while modules hang their subtrees in and take
// them out, as they do at start-up and shutdown while the agent already runs.

// system
#include <atomic>
#include <thread>

// crypto
#include "crypto/BERPackedData.h"
#include "crypto/BERPacker.h"

// kernel
#include "kernel/VSNMP.h"
#include "kernel/VSettings.h"

// this folder
#include "KernelTestSupport.h"
#include "SNMPRequests.h"

namespace {

constinit const ZTConstantString keyPassword{"SNMPPassword"};

std::atomic<int> firstValue{1};
std::atomic<int> secondValue{2};

// The first name a GetNext from the module group's start answers, its sub-identifier under the
// group; 0 when the request failed.
unsigned int firstModuleAnswered()
{
    const unsigned int group[] = {1, 3, 6, 1, 4, 1, VSNMP::enterpriseNumber, 2, 1, 1};
    BERPacker request;
    BERPacker response;
    if (!snmptest::packRequest(request, 1, 1, 7, group, 10) ||
        VSNMP::processRequest(BERPackedData(request.getPackedUnsigned(), request.getPackedLength()), response) != nullptr)
        return 0;
    BERPackedData message(response.getPackedUnsigned(), response.getPackedLength()), content, pdu, list, binding;
    int version = 0, id = 0, status = 0, index = 0;
    char community[10];
    char tag = 0;
    bool constructed = false;
    unsigned int oid[20];
    unsigned int length = 20;
    if (message.readSequence(content) != nullptr || content.readInteger(version) != nullptr ||
        content.readOctetString(community, sizeof community) != nullptr ||
        content.readChoiceCode(tag, pdu, constructed) != nullptr || pdu.readInteger(id) != nullptr ||
        pdu.readInteger(status) != nullptr || pdu.readInteger(index) != nullptr ||
        pdu.readSequence(list) != nullptr || list.readSequence(binding) != nullptr ||
        binding.readObjectID(oid, length) != nullptr || status != 0 || length < 11)
        return 0;
    return oid[10];
}

TEST(VSNMPModuleGroupsStress, RequestsSeeWholeGroupsWhileModulesComeAndGo)
{
    VSNMP::init();
    ZBRef<VSettings> settings = ZBRef<VSettings>::adopt(new VSettings(ZTObject::plainObject));
    settings->addString("public", &keyPassword);
    ASSERT_TRUE(VSNMP::setSettings(settings.get()));
    SNMPObjectDescr one = VSNMP::integerObject("oneValue", 1, &firstValue, nullptr);
    SNMPObjectDescr* const oneList[] = {&one, nullptr};
    SNMPObjectDescr first{"firstModule", VSNMP::tObjectIdentifier, nullptr, 7, SNMPObjectDescr::none,
                          nullptr, nullptr, oneList, nullptr};
    SNMPObjectDescr two = VSNMP::integerObject("twoValue", 1, &secondValue, nullptr);
    SNMPObjectDescr* const twoList[] = {&two, nullptr};
    SNMPObjectDescr second{"secondModule", VSNMP::tObjectIdentifier, nullptr, 8, SNMPObjectDescr::none,
                           nullptr, nullptr, twoList, nullptr};
    VSNMP::addModuleGroup(&first);
    std::atomic<bool> done{false};
    std::atomic<bool> reading{false};
    std::thread modules([&] {
        // Only churn once requests run, or a quick thread is done before the first one.
        while (!reading)
            std::this_thread::yield();
        for (int i = 0; i < 2000; i++) {
            VSNMP::addModuleGroup(&second);
            VSNMP::removeModuleGroup(&second);
        }
        done = true;
    });
    int answers = 0;
    do {
        // The module that never leaves is always the first answer.
        const unsigned int answered = firstModuleAnswered();
        EXPECT_EQ(answered, 7u);
        answers++;
        reading = true;
        if (answered != 7u)
            break;
    } while (!done && answers < 100000);
    modules.join();
    VSNMP::removeModuleGroup(&first);
    VSNMP::retire();
}

}  // namespace
