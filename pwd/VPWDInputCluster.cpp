// The PWD session's cluster side: the cluster login, the verbs a logged-in peer sends to the
// controller, the numbered CTL requests, and the test verbs of "--TestVerbs".

// system
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

// foundation
#include "foundation/ZBOpened.h"
#include "foundation/ZTArray.h"
#include "foundation/ZTSockets.h"
#include "foundation/ZTString.h"
#include "foundation/ZTStringConv.h"
#include "foundation/ZTTime.h"

// kernel
#include "kernel/Server.h"
#include "kernel/VClusterSecret.h"

// accounts
#include "accounts/VAccount.h"

// domains
#include "domains/VDomain.h"

// admin
#include "admin/VAdminCommander.h"
#include "admin/VClusterLogin.h"

// cluster
#include "cluster/VCluster.h"
#include "cluster/VClusterMember.h"
#include "cluster/VDomainClusterController.h"

// this folder
#include "pwd/VPWDInput.h"

namespace {

// Serves a cluster peer over a PWD connection, from its login to its lock and path requests.
// acceptCluster checks the peer and gives the session the postmaster account; after that
// clusterVerb sees each command line before the ordinary commands do. Registering as a member or a
// watcher opens further verbs, and a member's CTL lines go through ctlRequest to the controller
// and back through sendCTLResponse. The registrations stay in session fields until CTL QUIT or
// cleanup gives them back. testVerb is separate: it needs the test verbs enabled and the
// monitoring right, not a cluster login.
constexpr int writeTimeout = 120;
// 1 GiB (2 to the power 30), a size at which a refused allocation is a realistic outcome.
constexpr unsigned int testAllocation = 1073741824;

// The member reads a 201 reply's second word as the account type name, not the extension.
const char* accountTypeName(const std::string& extension)
{
    // Null makes sendCTLResponse leave the word out, so the reply ends after the location.
    if (extension.empty()) return nullptr;
    ZTString text(extension.c_str(), ZTObject::plainObject);
    const ZTString* type = VAccount::typeForAccountExtension(&text);
    return type != nullptr ? type->cString() : nullptr;
}

}  // namespace

// The token is checked against this text as well as the challenge, which ties it to the addresses
// and ports of one connection. Only the port is taken from the socket call here; the peer address
// comes from the session's own field.
std::string VPWDInput::connectionDescriptor() const
{
    unsigned int peer = 0;
    unsigned short peerPort = 0;
    ZTSocketPeerInetAddressAndPort(socket, &peer, &peerPort);
    return VClusterLogin::descriptor(peerAddress, peerPort, localAddress, localPort);
}

// The checks run in order: peer address, presence of a secret, token, then the postmaster account.
// Session fields change only after the last one passes, so a refusal leaves step and account as
// they were.
bool VPWDInput::acceptCluster()
{
    // Taken before the checks, so that the failure count gets the time the attempt began.
    long long started = VStreamMonotonicMilliseconds();
    // A refusal is held like a failed password, so tokens cannot be tried at speed.
    auto refuse = [&](int code, const char* text) {
        // Counted against the peer alone: no account name is at stake.
        countFailedLogin(peerAddress, nullptr, started);
        // The delay comes before the reply, so the peer learns of the refusal only after waiting
        // it out.
        loginFailed();
        (void)sendResponse(code, text);
        return false;
    };
    if (!VCluster::enabledClusterAdminAddress(peerAddress)) {
        log(1, "CLUSTER login attempt rejected");
        return refuse(501, "sorry");
    }
    if (!VClusterSecret::isSet()) {
        log(1, "CLUSTER login attempt failed: this server has no cluster secret (%s)",
            VClusterSecret::path().c_str());
        return refuse(500, "failed");
    }
    std::string token, nonce;
    std::string descriptor = connectionDescriptor();
    // The log never shows the token: a recorded one must not be handed to anyone.
    if (!VClusterLogin::readLoginLine(std::string_view(inputLine.rest(), inputLine.restLength()),
                                      token, nonce) ||
        !VClusterLogin::checkToken(challenge, descriptor, token)) {
        log(1, "CLUSTER login attempt failed: the token does not prove the cluster secret");
        return refuse(500, "failed");
    }
    ZTError error = nullptr;
    VDomain* main = VDomain::mainDomain();
    VDomainAccount* opened = main != nullptr ? main->openAccount("postmaster", error, nullptr) : nullptr;
    // The cast of a null pointer gives null, so a missing main domain, a failed open and an
    // account of another class all end in the branch below.
    VAccount* postmaster = dynamic_cast<VAccount*>(opened);
    if (postmaster == nullptr) {
        // cleanup closes only what the account field holds, and this one was never stored there.
        if (opened != nullptr) closeAccount(opened);
        // Without an error from the open, the generic one keeps the cString call below from a null
        // pointer.
        if (error == nullptr) error = &PWDLoginFailedError;
        log(1, "CLUSTER login failed. %X", error);
        return refuse(500, error->cString());
    }
    std::string proof;
    (void)VClusterLogin::formProof(challenge, nonce, descriptor, proof);
    // From here the session owns the open account: cleanup closes it, after dropping the commander
    // built on it.
    account = postmaster;
    commander = ZBRef<VAdminCommander>::adopt(new VAdminCommander(account));
    commander->prohibitProxing();
    step = Step::loggedIn;
    clusterLogin = true;
    // Results of later commands go out as a single 201 line instead of "data follow" and a
    // separate text.
    inlineMode = true;
    // Ends the login phase's shorter waiting limit, which processInput switched on.
    loginPending = false;
    log(2, "CLUSTER login OK");
    (void)sendResponse(200, "welcome", proof.c_str());
    return true;
}

// The return value says whether the line was consumed, goOn whether the session continues. A verb
// whose state condition fails, such as CTL before CLUSTERMEMBER or a second WATCHCLUSTER, is not
// consumed and falls through to the later command checks.
bool VPWDInput::clusterVerb(bool& goOn)
{
    if (!clusterLogin) return false;
    if (checkCommand("CLUSTERMEMBER")) {
        bool frontend = checkKey("FRONTEND");
        if (!isClusterController) {
            goOn = sendResponse(500, "I'm not a controller");
            return true;
        }
        // A second registration would overwrite the pointer, and cleanup could then no longer
        // deregister the first.
        if (clusterMember != nullptr) {
            goOn = sendResponse(501, VDomainClusterController::DuplicateMemberError.cString());
            return true;
        }
        ZTError error = nullptr;
        // Once this is set, readTimeout returns the member time-out instead of the 300 seconds of
        // a plain session, and CTL lines are accepted. On failure it stays null and the session
        // goes on as before.
        clusterMember = VDomainClusterController::registerClientMember(peerAddress, frontend, error);
        if (clusterMember == nullptr) {
            goOn = sendResponse(501, error != nullptr ? error->cString() : "failed");
            return true;
        }
        inlineMode = true;
        goOn = sendResponse(200, "welcome to the Controller");
        return true;
    }
    if (checkCommand("LISTCONTROLLEDDOMAINS")) {
        ZBRef<ZTArray> names = VDomainClusterController::listSharedDomains();
        replyBuffer.setLength(0);
        replyBuffer.appendCString("201 ");
        names->dumpAsText(replyBuffer);
        replyBuffer.appendCString("\r\n");
        goOn = writeUntraced(replyBuffer.bytes(), replyBuffer.length());
        return true;
    }
    if (clusterWatcher == nullptr && checkCommand("WATCHCLUSTER")) {
        clusterWatcher = VDomainClusterController::registerClientWatcher();
        if (clusterWatcher == nullptr) {
            goOn = sendResponse(500, "failed to register");
            return true;
        }
        inlineMode = true;
        goOn = sendResponse(200, "registered");
        return true;
    }
    if (clusterWatcher != nullptr && checkCommand("CLUSTERCHECK")) {
        // adopt takes over the reference the call returns, so the records are released when this
        // block ends.
        ZBRef<ZTArray> records = ZBRef<ZTArray>::adopt(VDomainClusterController::getWatcherData(clusterWatcher));
        // Null and an empty array get the same answer, an empty list; 8 is the byte count of that
        // literal with its CR and LF.
        if (!records || records->count() == 0) {
            goOn = writeUntraced("201 ()\r\n", 8);
            return true;
        }
        replyBuffer.setLength(0);
        replyBuffer.appendCString("201 ");
        records->dumpAsText(replyBuffer);
        replyBuffer.appendCString("\r\n");
        goOn = writeUntraced(replyBuffer.bytes(), replyBuffer.length());
        // The same size as inlineBufferSize in VPWDInput.cpp, to which runCommand also resets this
        // buffer after a reply.
        replyBuffer.clean(4096);
        return true;
    }
    if (clusterMember != nullptr && checkCommand("CTL")) {
        goOn = ctlRequest();
        return true;
    }
    return false;
}

// Each reply repeats the request's number, so the member can match it to what it asked. False,
// which ends the connection, comes from QUIT or from a reply that could not be written.
bool VPWDInput::ctlRequest()
{
    VClusterLogin::CTLRequest request;
    if (!VClusterLogin::readCTLLine(std::string_view(inputLine.rest(), inputLine.restLength()), request)) {
        // A line too broken to yield a number is still answered, as "CTL 0000 500 unknown CTL
        // command".
        const char* number = request.number.empty() ? "0000" : request.number.c_str();
        return sendCTLResponse(number, 500, "unknown CTL command");
    }
    const char* number = request.number.c_str();
    const std::string& verb = request.verb;
    const char* name = request.name.c_str();
    const char* domain = request.domain.c_str();
    unsigned int peer = peerAddress;
    if (verb == "NOOP") return sendCTLResponse(number, 200);
    if (verb == "QUIT") {
        // True marks an orderly leave, where cleanup passes false for a lost member. The pointer
        // is cleared next so that cleanup does not deregister the member again.
        VDomainClusterController::deregisterClientMemberAndRelease(clusterMember, true);
        clusterMember = nullptr;
        (void)sendCTLResponse(number, 200, "bye-bye");
        return false;
    }
    // NOOP and QUIT, which need no names, are already answered. Past this test the verb is one of
    // the four and both names are present, which the code below relies on.
    if (request.name.empty() || request.domain.empty() ||
        (verb != "LOCK" && verb != "UNLOCK" && verb != "PATH" && verb != "EXISTS"))
        return sendCTLResponse(number, 500, "unknown CTL command");
    status = "processing a CTL request";
    std::string location, extension;
    if (verb == "LOCK") {
        // Goes in as the requesting member's address; after AccountShouldProxy it is read as the
        // address of the holder to report.
        unsigned int address = peer;
        ZTError error = VDomainClusterController::lockForMember(
                domain, name, address, clusterMember->isFrontendmember(), location, extension);
        if (error == nullptr) return sendCTLResponse(number, 201, location.c_str(), accountTypeName(extension));
        if (error == &VDomain::AccountShouldProxy) {
            char holder[24];
            // The first octet sits in the top byte, so 0x0A in bits 24 to 31 prints as 10. The
            // longest result is 15 characters and a NUL, within the 24 bytes.
            std::snprintf(holder, sizeof holder, "%u.%u.%u.%u", address >> 24, (address >> 16) & 255,
                          (address >> 8) & 255, address & 255);
            return sendCTLResponse(number, 400, holder, "busy");
        }
        // The member reads 550 as an unknown account, any other code as a controller fault.
        if (error == &VAccount::AccountNotFoundError) return sendCTLResponse(number, 550, error->cString());
        return sendCTLResponse(number, 500, error->cString());
    }
    if (verb == "UNLOCK") {
        ZTError error = VDomainClusterController::unlockForMember(domain, name, peer);
        if (error != nullptr) return sendCTLResponse(number, 500, error->cString());
        return sendCTLResponse(number, 200, name, "unlocked");
    }
    // Only PATH and EXISTS are left here, so anything but PATH means EXISTS. EXISTS fills neither
    // location nor extension, and its reply repeats the name instead.
    ZTError error = verb == "PATH" ? VDomainClusterController::pathForMember(domain, name, location, extension)
                                   : VDomainClusterController::existsForMember(domain, name);
    if (error == &VAccount::AccountNotFoundError) return sendCTLResponse(number, 550, error->cString());
    if (error != nullptr) return sendCTLResponse(number, 500, error->cString());
    if (verb == "PATH")
        return sendCTLResponse(number, 201, location.c_str(), accountTypeName(extension));
    return sendCTLResponse(number, 201, name, "exists");
}

// Builds the whole line first and sends it in one write. Number 0012 with code 201 and the texts
// "anna" and "exists" gives "CTL 0012 201 anna exists"; a null text is left out together with its
// blank.
bool VPWDInput::sendCTLResponse(const char* number, int code, const char* text1, const char* text2)
{
    std::string line = "CTL ";
    line += number;
    line += ' ';
    line += std::to_string(code);
    if (text1 != nullptr) line.append(" ").append(text1);
    if (text2 != nullptr) line.append(" ").append(text2);
    line += "\r\n";
    return writeData(line.data(), unsigned(line.size()), writeTimeout);
}

// Tried for every logged-in session right after clusterVerb. The commander is tested before its
// rights are asked for, and a false return passes the line on to the ordinary commands.
bool VPWDInput::testVerb(bool& goOn)
{
    if (!TestVerbsEnabled || !commander || !commander->hasServerAccessRight(VAccount::keyMonitoringRights))
        return false;
    // Kept in a variable because it also selects the allocator below: malloc for RAISEVIRT,
    // nothrow new for RAISENEW.
    bool virt = checkCommand("RAISEVIRT");
    if (virt || checkCommand("RAISENEW")) {
        // Neither allocation may end the process when it fails, so neither uses ZTAlloc.
        bool obtained = false;
        if (virt) {
            void* block = std::malloc(testAllocation);
            obtained = block != nullptr;
            // free and delete[] both accept null, so a failed allocation needs no branch of its
            // own.
            std::free(block);
        } else {
            char* block = new (std::nothrow) char[testAllocation];
            obtained = block != nullptr;
            delete[] block;
        }
        // Both outcomes answer 200; only the text tells whether the memory was obtained.
        goOn = sendResponse(200, obtained ? "hmm. passed" : "returned pointer is empty!");
        return true;
    }
    if (checkCommand("THROW")) throw "test exception";
    // The faults themselves are left out: the crash handler has its own tests.
    if (checkCommand("RAISEDIV") || checkCommand("RAISEMEM")) {
        goOn = sendResponse(200, "hmm. passed");
        return true;
    }
    return false;
}
