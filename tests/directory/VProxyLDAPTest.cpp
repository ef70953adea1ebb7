// The LDAP client connection against a real slapd (bind, every request, result codes, both
// versions, the pool's reuse and ageing) and against a scripted hostile server.

// system
#include <atomic>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <poll.h>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

// foundation
#include "foundation/ZBRef.h"
#include "foundation/ZTArray.h"
#include "foundation/ZTDictionary.h"
#include "foundation/ZTNumber.h"
#include "foundation/ZTSockets.h"
#include "foundation/ZTString.h"
#include "foundation/ZTTime.h"

// crypto
#include "crypto/BERPackedData.h"
#include "crypto/BERPacker.h"

// directory
#include "directory/VDirectory.h"
#include "directory/VDirectorySearch.h"
#include "directory/VProxyLDAP.h"

// this folder
#include "DataTestSupport.h"
#include "FileDirectorySupport.h"
#include "SlapdSupport.h"

namespace {

constexpr unsigned loopback = 0x7F000001;

// Seconds added to clockBase. Atomic, so that a thread other than the test's may read the clock
// while the test moves it.
std::atomic<unsigned> clockOffset{0};
// Taken once, so the shifted clock stands still between changes of the offset and a test decides
// the age of a connection to the second, however slowly it runs.
const unsigned clockBase = unsigned(::time(nullptr));
void shiftedClock(unsigned* seconds, unsigned* microseconds)
{
    // Either pointer may be null when the caller wants just one of the two values.
    if (seconds) *seconds = clockBase + clockOffset.load();
    if (microseconds) *microseconds = 0;
}

// Owns one dispatcher and so the idle connections it keeps. A test gives its connection back with
// free() before the Pool goes; a healthy one then becomes idle in the dispatcher instead of being
// closed.
struct Pool {
    Pool(unsigned short port, const char* name, const char* password, int version = 3)
    {
        dispatcher = new VProxyLDAPDispatcher("LDAPTEST");
        dispatcher->setPort(port);
        dispatcher->setBinding({name, password, version});
    }
    ~Pool() { dispatcher->release(); }
    // Connects and, when a name is set, also binds, so a refused or unanswered bind shows up here
    // as a null connection with the reason in error.
    VProxyLDAP* take(ZTError& error) { return static_cast<VProxyLDAP*>(dispatcher->getStream(loopback, error)); }
    VProxyLDAPDispatcher* dispatcher;
};

ZBRef<ZTArray> names(std::initializer_list<const char*> list)
{
    auto array = ZBRef<ZTArray>::adopt(new ZTArray(int(list.size()), ZTObject::plainObject));
    for (const char* name : list) {
        auto* text = new ZTString(name, ZTObject::plainObject);
        // The array takes over the reference made by new, so there is nothing to release here; an
        // add that retained would leave one reference too many.
        array->addObjectNoRetain(text);
    }
    return array;
}

// Every entry of a search, DN to record, with the end's error.
std::map<std::string, ZBRef<ZTDictionary>> readAll(VProxyLDAP* connection, ZTError& error,
                                                   const ZBArray* attributes = nullptr)
{
    // Keyed by the DN exactly as the server wrote it, so lookups by a test are case-sensitive. A
    // repeated DN would replace the earlier record.
    std::map<std::string, ZBRef<ZTDictionary>> found;
    // Room for 255 characters and the terminator; the 256-byte DN of the hostile server is meant
    // to exceed it.
    char dn[256];
    // The bound keeps a search that never ends from hanging the test.
    for (int i = 0; i < 100; i++) {
        ZTDictionary* record = connection->readSearchResult(error, attributes, dn, sizeof dn);
        // Null ends the search in both cases, normal or failed, and error tells which. Records
        // read before a failure stay in the map, which the size limit test relies on.
        if (record == nullptr) break;
        found[dn] = ZBRef<ZTDictionary>::adopt(record);
    }
    return found;
}

class VProxyLDAPSlapd : public ::testing::Test {
protected:
    // Skipping in SetUp() also skips the test body, so the tests may use slapd without checking
    // it. The server is shared, so entries a test adds must be deleted again before it ends.
    void SetUp() override
    {
        slapd = slapdtest::shared();
        if (slapd == nullptr) GTEST_SKIP() << "slapd is not installed";
    }
    slapdtest::Slapd* slapd = nullptr;
};

// After each write, a separate client asks the server what it stored. An error in the connection's
// own reading therefore cannot hide an error in its writing.
TEST_F(VProxyLDAPSlapd, EveryRequestIsSeenByAnotherClient)
{
    Pool pool(slapd->port, "cn=writer,o=test", "writerpw");
    ZTError error = nullptr;
    VProxyLDAP* connection = pool.take(error);
    ASSERT_NE(connection, nullptr) << error->cString();
    // The bind took message ID 1. getMessageID() tells the last ID used, so the add that follows
    // brings it to 2.
    EXPECT_EQ(connection->getMessageID(), 1);

    auto person = dict("{objectClass = (top, person); cn = alice; sn = (Smith, Jones); description = first;}");
    ASSERT_EQ(connection->addRecordForDN("cn=alice,ou=people,o=test", person.get()), nullptr);
    EXPECT_EQ(connection->getMessageID(), 2);
    EXPECT_NE(slapd->search("cn=alice,ou=people,o=test", "sn").find("sn: Jones"), std::string::npos);

    auto added = dict("{telephoneNumber = \"123\";}");
    auto replaced = dict("{sn = Brown;}");
    auto removed = names({"description"});
    // The three arguments are values to add, values to replace and names to remove. Replacing sn
    // sets it to Brown alone, so both earlier values go, which the search for "Jones" confirms.
    ASSERT_EQ(connection->updateRecordForDN("cn=alice,ou=people,o=test", added.get(), replaced.get(), removed.get()),
              nullptr);
    std::string seen = slapd->search("cn=alice,ou=people,o=test", "*");
    EXPECT_NE(seen.find("telephoneNumber: 123"), std::string::npos) << seen;
    EXPECT_NE(seen.find("sn: Brown"), std::string::npos) << seen;
    EXPECT_EQ(seen.find("Jones"), std::string::npos) << seen;
    EXPECT_EQ(seen.find("description"), std::string::npos) << seen;

    // Same parent (any case), a new parent, a bare RDN.
    ASSERT_EQ(connection->renameRecordForDN("cn=alice,ou=people,o=test", "cn=alicia,OU=People,O=Test", true), nullptr);
    EXPECT_NE(slapd->search("cn=alicia,ou=people,o=test", "cn").find("cn: alicia"), std::string::npos);
    // The text after the first RDN names another parent, so the entry moves out of ou=people as
    // well as changing its name.
    ASSERT_EQ(connection->renameRecordForDN("cn=alicia,ou=people,o=test", "cn=alicia,o=test", true), nullptr);
    EXPECT_NE(slapd->search("cn=alicia,o=test", "cn").find("dn: cn=alicia,o=test"), std::string::npos);
    // With no parent given the entry stays where it is, and it is found under o=test.
    ASSERT_EQ(connection->renameRecordForDN("cn=alicia,o=test", "cn=ali", true), nullptr);
    EXPECT_NE(slapd->search("cn=ali,o=test", "cn").find("cn: ali"), std::string::npos);

    // Entries read back through the client: one search level, service fields left out.
    ASSERT_EQ(connection->sendSearchRequest("o=test", nullptr, names({"*", "+"}).get(), LDAP::singleLevel, 0, 60),
              nullptr);
    // No attribute list is passed to the reader, so modifyTimestamp is dropped even though "+"
    // made the server send the operational attributes. entryUUID is not among the dropped fields.
    auto found = readAll(connection, error);
    EXPECT_EQ(error, nullptr);
    ASSERT_EQ(found.count("cn=ali,o=test"), 1u);
    ZTDictionary* ali = found["cn=ali,o=test"].get();
    // The record finds its fields in any case, whatever spelling the server sent.
    EXPECT_STREQ(ali->cStringForKey("SN"), "Brown");
    EXPECT_EQ(ali->objectForKey("modifyTimestamp"), nullptr);
    EXPECT_NE(ali->objectForKey("entryUUID"), nullptr);
    ZTArray* classes = ali->arrayForKey("objectclass");
    ASSERT_NE(classes, nullptr);
    // Two values come back as an array; the single surname above is read as a plain string.
    EXPECT_EQ(classes->count(), 2);
    EXPECT_EQ(found.count("ou=people,o=test"), 1u);
    // One level below the base leaves out the base entry itself.
    EXPECT_EQ(found.count("o=test"), 0u);

    // Named in any case, a service field is kept.
    auto withStamp = names({"cn", "ModifyTimestamp"});
    ASSERT_EQ(connection->sendSearchRequest("cn=ali,o=test", nullptr, withStamp.get(), LDAP::baseObject, 1, 60), nullptr);
    // The reader gets the same list as the request, since it is the reader that decides which
    // service fields to keep.
    found = readAll(connection, error, withStamp.get());
    EXPECT_EQ(error, nullptr);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_NE(found.begin()->second->objectForKey("modifytimestamp"), nullptr);

    // A filter tree goes out whole: cn starting with "a" and not "alpha".
    VDirectorySearchPtr filter(new VDirectorySearch(VDirectorySearch::searchAnd));
    auto* initial = new VDirectorySearch(VDirectorySearch::searchInitial);
    initial->setName("cn", 2);
    initial->setData("a", 1);
    auto* equal = new VDirectorySearch(VDirectorySearch::searchEqual);
    equal->setName("cn", 2);
    equal->setData("alpha", 5);
    auto* negation = new VDirectorySearch(VDirectorySearch::searchNot);
    // A node belongs to its parent once added, so the root alone is held by a smart pointer and
    // releases the whole tree.
    negation->addChild(equal);
    filter.get()->addChild(initial);
    filter.get()->addChild(negation);
    ASSERT_EQ(connection->sendSearchRequest("o=test", filter.get(), nullptr, LDAP::wholeSubtree, 0, 60), nullptr);
    found = readAll(connection, error);
    EXPECT_EQ(error, nullptr);
    // "ali" starts with "a" and is not "alpha". If the NOT were lost on the way, the equality
    // would exclude it and nothing would be found.
    EXPECT_EQ(found.size(), 1u);
    EXPECT_EQ(found.count("cn=ali,o=test"), 1u);

    ASSERT_EQ(connection->deleteRecordByDN("cn=ali,o=test"), nullptr);
    // An empty answer from the other client means that the entry is gone.
    EXPECT_EQ(slapd->search("cn=ali,o=test", "cn"), "");
    connection->free();
}

// Maps codes from real answers back to the directory's errors, the reverse of
// VLDAPMessage::resultCodeFor(). Codes without an error of their own end up as LDAPServerError.
TEST_F(VProxyLDAPSlapd, ResultCodesOfRealAnswers)
{
    ZTError error = nullptr;
    {
        Pool wrong(slapd->port, "cn=writer,o=test", "nope");
        // A wrong password gives no connection at all, so there is nothing to free.
        EXPECT_EQ(wrong.take(error), nullptr);
        EXPECT_EQ(error, &LDAPInvalidCredentialsError);
    }
    Pool pool(slapd->port, "cn=writer,o=test", "writerpw");
    VProxyLDAP* connection = pool.take(error);
    ASSERT_NE(connection, nullptr);
    auto person = dict("{objectClass = person; cn = bob; sn = b;}");
    EXPECT_EQ(connection->addRecordForDN("cn=bob,ou=locked,o=test", person.get()), &VDirectory::AccessDeniedError);
    EXPECT_EQ(connection->deleteRecordByDN("cn=nobody,o=test"), &VDirectory::RecordDNNotFoundError);
    auto noSurname = dict("{objectClass = person; cn = carol;}");
    // The class person requires sn, so leaving it out is a schema violation and not an unknown
    // attribute, which the next request provokes.
    EXPECT_EQ(connection->addRecordForDN("cn=carol,o=test", noSurname.get()), &VDirectory::SchemaCheckError);
    auto unknown = dict("{objectClass = person; cn = dave; sn = d; noSuchAttribute = x;}");
    EXPECT_EQ(connection->addRecordForDN("cn=dave,o=test", unknown.get()), &VDirectory::UnknownAttributeError);
    auto duplicate = dict("{objectClass = organizationalUnit; ou = people;}");
    // The entry is already there. LDAP has a code for this, but the client reports it with the
    // general server error.
    EXPECT_EQ(connection->addRecordForDN("ou=people,o=test", duplicate.get()), &LDAPServerError);

    // The server's size limit (5) ends the search after what it sent.
    for (int i = 0; i < 7; i++) {
        // Seven entries go in, two more than the limit, so the search must be cut short.
        std::string dn = "cn=p" + std::to_string(i) + ",ou=people,o=test";
        auto entry = dict(("{objectClass = person; cn = p" + std::to_string(i) + "; sn = p;}").c_str());
        ASSERT_EQ(connection->addRecordForDN(dn.c_str(), entry.get()), nullptr);
    }
    ASSERT_EQ(connection->sendSearchRequest("ou=people,o=test", nullptr, nullptr, LDAP::singleLevel, 0, 60), nullptr);
    auto found = readAll(connection, error);
    EXPECT_EQ(error, &VDirectory::RecordLimitExceededError);
    // The five entries sent before the limit struck are delivered, and the error comes with the
    // end of the search.
    EXPECT_EQ(found.size(), 5u);
    // An error code is a proper answer: the messages are still in step, so the connection stays
    // usable. A broken one has lost its place in the stream.
    EXPECT_FALSE(connection->isBroken());
    // A missing base.
    ASSERT_EQ(connection->sendSearchRequest("ou=none,o=test", nullptr, nullptr, LDAP::baseObject, 1, 60), nullptr);
    found = readAll(connection, error);
    EXPECT_EQ(error, &VDirectory::RecordDNNotFoundError);
    // The same connection carries on.
    for (int i = 0; i < 7; i++) {
        std::string dn = "cn=p" + std::to_string(i) + ",ou=people,o=test";
        // Tidies the shared directory and at the same time shows that the connection still pairs
        // requests with answers after two failed searches.
        EXPECT_EQ(connection->deleteRecordByDN(dn.c_str()), nullptr);
    }
    connection->free();
}

TEST_F(VProxyLDAPSlapd, VersionTwoAndAnonymousUse)
{
    ZTError error = nullptr;
    Pool two(slapd->port, "cn=admin,o=test", "secret", 2);
    VProxyLDAP* connection = two.take(error);
    ASSERT_NE(connection, nullptr) << error->cString();
    // Version 2 knows no "*": the whole record comes.
    ASSERT_EQ(connection->sendSearchRequest("cn=writer,o=test", nullptr, names({"cn", "*"}).get(), LDAP::baseObject,
                                            1, 60),
              nullptr);
    auto found = readAll(connection, error);
    EXPECT_EQ(error, nullptr);
    ASSERT_EQ(found.size(), 1u);
    // sn was not named in the request, so its presence proves that all attributes were asked for.
    EXPECT_NE(found.begin()->second->objectForKey("sn"), nullptr);
    connection->free();

    // With no name there is no bind, so no message has been sent when the connection is handed
    // out; the ID is still 0 and the search below takes 1.
    Pool anonymous(slapd->port, "", "");
    connection = anonymous.take(error);
    ASSERT_NE(connection, nullptr);
    EXPECT_EQ(connection->getMessageID(), 0);
    ASSERT_EQ(connection->sendSearchRequest("o=test", nullptr, names({"o"}).get(), LDAP::baseObject, 1, 60), nullptr);
    EXPECT_EQ(connection->getMessageID(), 1);
    found = readAll(connection, error);
    EXPECT_EQ(error, nullptr);
    EXPECT_EQ(found.size(), 1u);
    // Anonymous users may not write (8, stronger authentication required).
    EXPECT_EQ(connection->deleteRecordByDN("cn=writer,o=test"), &LDAPServerError);
    connection->free();
}

// A connection given back is reused for up to 30 seconds. Its number tells whether it is the same
// one, and the message ID whether it was bound again.
TEST_F(VProxyLDAPSlapd, KeptConnectionsAgeAndPortChangesDropThem)
{
    ZTError error = nullptr;
    Pool pool(slapd->port, "cn=writer,o=test", "writerpw");
    VProxyLDAP* connection = pool.take(error);
    ASSERT_NE(connection, nullptr);
    int number = connection->getConnectionNumber();
    // Deleting an entry that does not exist is a full request and answer that changes nothing on
    // the server.
    ASSERT_EQ(connection->deleteRecordByDN("cn=none,o=test"), &VDirectory::RecordDNNotFoundError);
    connection->free();
    EXPECT_EQ(pool.dispatcher->idleCount(), 1);

    // Reused within 30 s: the next message ID on the same connection.
    clockOffset = 0;
    ZTSetClockSource(shiftedClock);
    // The offset is moved first and the tick on the next line then takes it over; without the
    // tick, the coarse time could still be the old one.
    clockOffset = 30;
    (void)ZTNonExactTimeTick();
    connection = pool.take(error);
    ASSERT_NE(connection, nullptr);
    EXPECT_EQ(connection->getConnectionNumber(), number);
    // The bind was 1 and the delete 2. A still 2 here shows that nothing was sent on reuse, not
    // even a bind.
    EXPECT_EQ(connection->getMessageID(), 2);
    ASSERT_EQ(connection->deleteRecordByDN("cn=none,o=test"), &VDirectory::RecordDNNotFoundError);
    EXPECT_EQ(connection->getMessageID(), 3);
    // Given back at offset 30, so the idle time counts from here: at 61 it is 31 seconds, just
    // past the limit.
    connection->free();

    // After 31 s: a new connection, bound again.
    clockOffset = 61;
    (void)ZTNonExactTimeTick();
    connection = pool.take(error);
    // The real clock is put back before the next ASSERT, whose failure would leave the function
    // and let later tests run on a clock that stands still.
    ZTSetClockSource(nullptr);
    (void)ZTNonExactTimeTick();
    ASSERT_NE(connection, nullptr);
    EXPECT_NE(connection->getConnectionNumber(), number);
    // Numbering starts afresh on a new connection, and 1 is its bind.
    EXPECT_EQ(connection->getMessageID(), 1);
    connection->free();

    // The aged connection is gone and not merely passed over, so the new one is the single idle
    // one.
    EXPECT_EQ(pool.dispatcher->idleCount(), 1);
    // Nothing connects to this port. Changing it is enough to drop the idle connections, since
    // they lead to the old one.
    pool.dispatcher->setPort(slapd->port + 1);
    EXPECT_EQ(pool.dispatcher->idleCount(), 0);
    pool.dispatcher->setPort(slapd->port);
    // With nothing to keep, free() closes even a healthy connection.
    pool.dispatcher->setMaxToKeep(0);
    connection = pool.take(error);
    ASSERT_NE(connection, nullptr);
    connection->free();
    EXPECT_EQ(pool.dispatcher->idleCount(), 0);
}

// ---- A scripted server: each request is answered by the script with the bytes it returns.

std::string element(unsigned char tag, const std::string& content)
{
    // Like tlv() in the message tests but with a three-byte length as well, which the answers
    // around 100 KB need: 102,399 is 01 8F FF, so its header is the tag, 83 and these three bytes.
    // The char() casts keep the low eight bits of each shift.
    std::string out(1, char(tag));
    size_t n = content.size();
    if (n < 0x80) {
        out.push_back(char(n));
    } else if (n < 0x100) {
        out += "\x81";
        out.push_back(char(n));
    } else if (n < 0x10000) {
        out += "\x82";
        out.push_back(char(n >> 8));
        out.push_back(char(n));
    } else {
        out += "\x83";
        out.push_back(char(n >> 16));
        out.push_back(char(n >> 8));
        out.push_back(char(n));
    }
    return out + content;
}
// Writes a single content byte, so the value must lie between 0 and 127; from 128 on, BER would
// read it as negative. Tag 0x0A makes it the ENUMERATED of a result code.
std::string integer(int value, unsigned char tag = 0x02)
{
    return element(tag, std::string(1, char(value)));
}
// The envelope of an LDAP message: a sequence with the message ID first and then the operation,
// whose tag tells its kind.
std::string message(int id, unsigned char operation, const std::string& content)
{
    return element(0x30, integer(id) + element(operation, content));
}
// 0x60 adds the application class and the constructed bit to the operation number: 1 becomes 0x61,
// a bind response, and 11 becomes 0x6B, a delete response. The body is the code, an empty matched
// DN and the text.
std::string result(int id, int operation, int code, const std::string& text = "")
{
    return message(id, (unsigned char)(0x60 | operation), integer(code, 0x0A) + element(0x04, "") + element(0x04, text));
}
// A search entry with one attribute, cn, whose set of values holds just "x".
std::string entry(int id, const std::string& dn)
{
    return message(id, 0x64, element(0x04, dn) +
                                 element(0x30, element(0x30, element(0x04, "cn") + element(0x31, element(0x04, "x")))));
}

using Script = std::function<std::string(int id, int operation)>;

// Accepts on a thread of its own and serves one connection at a time, so a second client is
// answered after the first has hung up. Declare it after whatever its script refers to and before
// the Pool. The Pool then goes first and closes its connections, which ends serve() and lets the
// destructor's join() return without waiting for the read timeout.
class ScriptedServer {
public:
    explicit ScriptedServer(Script answer) : script(std::move(answer))
    {
        port = kerneltest::freePort();
        // EXPECT and not ASSERT, because ASSERT returns from the function and gtest does not allow
        // that in a constructor.
        EXPECT_EQ(ZTCreateListenerSocket(&listener, port, 0), nullptr);
        worker = std::thread([this] {
            for (;;) {
                unsigned address = 0;
                int fd = -1;
                // An error here is the way out of the loop: the destructor aborts the listener and
                // the waiting accept fails.
                if (ZTAcceptConnectionOnSocket(listener, &address, &fd) != nullptr) return;
                accepted++;
                serve(fd);
                ::close(fd);
            }
        });
    }
    ~ScriptedServer()
    {
        // The order matters: the abort wakes the accept, join() waits for the thread, and then the
        // descriptor is closed. Closing it earlier would take it from under a thread still using
        // it.
        ZTAsyncAbortSocketConnection(&listener);
        worker.join();
        ZTCloseListenerSocket(&listener);
    }
    unsigned short port = 0;
    std::atomic<int> accepted{0};

private:
    // Reads a request, asks the script and sends what it returns, until either side ends the
    // connection.
    void serve(int fd)
    {
        for (;;) {
            unsigned char header[2];
            if (!readAll(fd, header, 2)) return;
            std::string content(header[1], 0);
            // Requests must use the one-byte length, so they stay below 128 bytes; anything longer
            // ends the connection. The tests use short names for this reason.
            if (header[1] >= 0x80 || !readAll(fd, content.data(), header[1])) return;
            // The content starts 02 01 id, then the operation. With an ID of one byte, content[1]
            // is 1 and the operation's tag is at index 3.
            int id = (unsigned char)content[2];
            // The mask removes the class and constructed bits, leaving the operation number: 0x60
            // gives 0 for a bind, 0x63 gives 3 for a search, 0x4A gives 10 for a delete.
            int operation = (unsigned char)content[2 + (unsigned char)content[1]] & 0x1F;
            std::string reply = script(id, operation);
            // "close" at the end of a reply is an order to the server and is cut off before
            // sending, so bytes before it still go out. An empty reply sends nothing and leaves
            // the connection open, which makes the client wait.
            bool hangUp = reply.size() >= 5 && reply.compare(reply.size() - 5, 5, "close") == 0;
            if (hangUp) reply.resize(reply.size() - 5);
            if (!reply.empty()) (void)ZTWriteToSocket(fd, reply.data(), unsigned(reply.size()), 5);
            if (hangUp) return;
        }
    }
    static bool readAll(int fd, void* bytes, unsigned length)
    {
        unsigned done = 0;
        // A read may bring fewer bytes than asked for, so it is repeated until the length is
        // reached. The end of the stream or ten seconds of silence gives false.
        while (done < length) {
            unsigned got = 0;
            if (ZTReadFromSocket(fd, (char*)bytes + done, length - done, 10, &got) != nullptr) return false;
            done += got;
        }
        return true;
    }
    Script script;
    int listener = -1;
    std::thread worker;
};

TEST(VProxyLDAPHostile, EachFaultIsReportedAndTheConnectionIsNotKept)
{
    // The largest answer: its error text fills 102,399 bytes of content.
    auto largest = [](int id) { return result(id, 11, 0, std::string(102399 - 18, 'x')); };
    // The 18 bytes around the text are 3 for the ID, 5 for the operation's header, 3 for the code,
    // 2 for the empty DN and 5 for the text's header. The other 5 are the outer header.
    ASSERT_EQ(largest(2).size(), 102399u + 5);
    // One byte more than the largest answer accepted, so the limit is tested from both sides.
    std::string tooLarge = result(2, 11, 0, std::string(102400 - 18, 'x'));
    // The bind uses message ID 1, so the request that meets the fault has 2 and a reply must carry
    // 2 to be taken as its answer. In the rows with a bare header the announced length alone must
    // be refused: 01 90 00 is 102,400, and no content follows.
    struct Case {
        const char* name;
        std::string reply; // "" : silent, "close": hang up
        ZTError expected;
        bool search = false;
    } cases[] = {
        {"silent", "", &ZTSocketReadingTimeoutError},
        {"another message ID", result(7, 11, 0), &LDAPResponseFormatError},
        {"wrong reply type", result(2, 9, 0), &LDAPWrongResponseTypeError},
        {"primitive operation", message(2, 0x0B, ""), &LDAPResponseFormatError},
        {"indefinite length", std::string("\x30\x80\x02\x01\x02", 5), &LDAPResponseFormatError},
        {"five length bytes", std::string("\x30\x85\x00\x00\x00\x00\x10", 7), &LDAPResponseFormatError},
        {"zero length", std::string("\x30\x00", 2), &LDAPResponseFormatError},
        {"oversized length", std::string("\x30\x83\x01\x90\x00", 5), &LDAPResponseFormatError},
        {"102,400 bytes", tooLarge, &LDAPResponseFormatError},
        {"4 GB length", std::string("\x30\x84\xFF\xFF\xFF\xFF", 6), &LDAPResponseFormatError},
        {"not a sequence", std::string("\x31\x03\x02\x01\x02", 5), &LDAPResponseFormatError},
        {"hang up", "close", &ZTSocketReadingEndError},
        {"DN of 256 bytes", entry(2, std::string(256, 'd')), &LDAPLongDNError, true},
        {"stops mid-search", entry(2, "cn=a") + "close", &ZTSocketReadingEndError, true},
        {"reference in a search", message(2, 0x73, element(0x04, "ldap://x")), &LDAPWrongResponseTypeError, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Counts requests after the bind, over both connections. Atomic because the script runs on
        // the server's thread.
        std::atomic<int> requests{0};
        ScriptedServer server([&](int id, int operation) -> std::string {
            // Binds succeed on both connections and are not counted, so the fault falls on the
            // request that follows.
            if (operation == 0) return result(id, 1, 0);
            // The first request of the first connection meets the fault.
            if (requests++ == 0) return c.reply;
            if (operation == 3) return result(id, 5, 0);
            return result(id, 11, 0);
        });
        Pool pool(server.port, "cn=x", "pw");
        // The silent row waits this timeout out in full, so it is kept to one second.
        pool.dispatcher->setReadTimeout(1);
        ZTError error = nullptr;
        VProxyLDAP* connection = pool.take(error);
        ASSERT_NE(connection, nullptr);
        if (c.search) {
            // Sending succeeds in any case; the fault is met when the answer is read.
            ASSERT_EQ(connection->sendSearchRequest("", nullptr, nullptr, LDAP::wholeSubtree, 0, 60), nullptr);
            auto found = readAll(connection, error);
            EXPECT_EQ(error, c.expected) << (error ? error->cString() : "none");
        } else {
            EXPECT_EQ(connection->deleteRecordByDN("cn=a"), c.expected);
        }
        // After a fault the position in the stream is unknown, and a late answer could be taken
        // for that of the next request. So the connection is marked broken and free() does not
        // keep it.
        EXPECT_TRUE(connection->isBroken());
        connection->free();
        EXPECT_EQ(pool.dispatcher->idleCount(), 0);
        // The next request works on a fresh connection.
        connection = pool.take(error);
        ASSERT_NE(connection, nullptr);
        EXPECT_EQ(connection->deleteRecordByDN("cn=a"), nullptr);
        connection->free();
        // One connection for the fault and one for the good request. More would mean a hidden
        // retry, fewer that the broken one was used again.
        EXPECT_EQ(server.accepted.load(), 2);
        EXPECT_EQ(pool.dispatcher->idleCount(), 1);
    }
    {
        ScriptedServer server([&](int id, int operation) -> std::string {
            return operation == 0 ? result(id, 1, 0) : largest(id);
        });
        Pool pool(server.port, "cn=x", "pw");
        ZTError error = nullptr;
        VProxyLDAP* connection = pool.take(error);
        ASSERT_NE(connection, nullptr);
        EXPECT_EQ(connection->deleteRecordByDN("cn=a"), nullptr);
        // The largest answer is accepted and leaves the connection usable.
        EXPECT_FALSE(connection->isBroken());
        connection->free();
    }
    {
        // No answer to the bind.
        ScriptedServer server([](int, int) -> std::string { return ""; });
        Pool pool(server.port, "cn=x", "pw");
        pool.dispatcher->setReadTimeout(1);
        ZTError error = nullptr;
        // A bind that gets no answer gives no connection, just as a refused one does, but with the
        // timeout as its error.
        EXPECT_EQ(pool.take(error), nullptr);
        EXPECT_EQ(error, &ZTSocketReadingTimeoutError);
    }
}

TEST(VProxyLDAPHostile, KeptConnectionClosedByTheServerIsNotReused)
{
    // A server that restarted or timed the idle connection out: plain hang-up, or the notice of
    // disconnection (unsolicited, message ID 0) first.
    std::string notice = message(0, 0x78, integer(52, 0x0A) + element(0x04, "") + element(0x04, "") +
                                              element(0x8A, "1.3.6.1.4.1.1466.20036"));
    for (const std::string& farewell : {std::string("close"), notice + "close"}) {
        SCOPED_TRACE(farewell.size());
        // Shared by both connections, so the farewell follows the first delete and the second one
        // gets a plain answer.
        std::atomic<int> requests{0};
        ScriptedServer server([&](int id, int operation) -> std::string {
            if (operation == 0) return result(id, 1, 0);
            // The farewell is sent right behind a good answer. The client reads its result, gives
            // the connection back as healthy, and the end arrives when it is already idle.
            return result(id, 11, 0) + (requests++ == 0 ? farewell : "");
        });
        Pool pool(server.port, "cn=x", "pw");
        pool.dispatcher->setReadTimeout(2);
        ZTError error = nullptr;
        VProxyLDAP* connection = pool.take(error);
        ASSERT_NE(connection, nullptr);
        EXPECT_EQ(connection->deleteRecordByDN("cn=a"), nullptr);
        connection->free();
        ASSERT_EQ(pool.dispatcher->idleCount(), 1);
        // The kept connection (still held by the pool) until the server's end has closed.
        pollfd closed{connection->getSocket(), POLLIN, 0};
        // Waits until the socket has something to read, be it the notice or the end of the stream.
        // Without this, the connection could be taken again before the server's farewell has
        // arrived, and the test would depend on timing.
        ASSERT_EQ(::poll(&closed, 1, 5000), 1);
        connection = pool.take(error);
        ASSERT_NE(connection, nullptr) << error->cString();
        EXPECT_EQ(connection->deleteRecordByDN("cn=a"), nullptr);
        // The new connection spent 1 on its bind and 2 on this delete. The old one would have
        // reached 3.
        EXPECT_EQ(connection->getMessageID(), 2);
        connection->free();
        EXPECT_EQ(server.accepted.load(), 2);
    }
}

// A hand-written peer keeps the raw bytes of each request, and the checks at the end look for
// single fields in them. It answers with success so that the client goes on to the next request.
TEST(VProxyLDAP, RequestsAsSentOnTheWire)
{
    // What a peer receives for each request form: the fields the peer parses.
    std::vector<std::string> seen;
    std::mutex seenLock;
    int port = kerneltest::freePort();
    int listener = -1;
    ASSERT_EQ(ZTCreateListenerSocket(&listener, (unsigned short)port, 0), nullptr);
    std::thread worker([&] {
        unsigned address = 0;
        int fd = -1;
        // One connection is all this peer serves, so the requests of the test must share it.
        if (ZTAcceptConnectionOnSocket(listener, &address, &fd) != nullptr) return;
        for (;;) {
            unsigned char buffer[4096];
            unsigned got = 0;
            if (ZTReadFromSocket(fd, buffer, 2, 5, &got) != nullptr) break;
            unsigned length = buffer[1], done = 0;
            // The header of two bytes may arrive in two reads; then the second byte is fetched
            // before it is used as the length.
            if (got == 1 && ZTReadFromSocket(fd, buffer + 1, 1, 5, &got) != nullptr) break;
            length = buffer[1];
            while (done < length) {
                if (ZTReadFromSocket(fd, buffer + 2 + done, length - done, 5, &got) != nullptr) break;
                done += got;
            }
            {
                std::lock_guard<std::mutex> hold(seenLock);
                // Keeps the message with its two header bytes, so the message ID is at index 4,
                // after 30, the length, 02 and 01.
                seen.emplace_back((const char*)buffer, length + 2);
            }
            int id = buffer[4];
            int operation = buffer[5] & 0x1F;
            // A search is answered with its end, 5. For the other requests sent here the response
            // number follows the request's: an add is 8 and 9, a rename 12 and 13.
            std::string reply = operation == 3 ? result(id, 5, 0) : result(id, operation + 1, 0);
            (void)ZTWriteToSocket(fd, reply.data(), unsigned(reply.size()), 5);
        }
        ::close(fd);
    });
    // Every request is traced, but a password written stays out of the trace.
    KeptLog* kept = new KeptLog();
    // The log is global, so it is taken out again below before this object is released.
    SystemLog.store(kept);
    {
        Pool pool((unsigned short)port, "", "", 2);
        pool.dispatcher->setLogLevel(5);
        ZTError error = nullptr;
        VProxyLDAP* connection = pool.take(error);
        ASSERT_NE(connection, nullptr);
        auto values = dict("{cn = (a, 7); userPassword = pw-Unit-5r;}");
        // A number in a value array goes out as "[?]".
        auto number = ZBRef<ZTNumber>::adopt(new ZTNumber(7, ZTObject::plainObject));
        // dict() made a string of the 7, so the real number is put in its place.
        values->arrayForKey("cn")->setObjectForIndex(number.get(), 1);
        EXPECT_EQ(connection->addRecordForDN("cn=a,o=x", values.get()), nullptr);
        // The last argument tells whether the old name's value is removed from the entry; it goes
        // out as the byte 00 for false and FF for true.
        EXPECT_EQ(connection->renameRecordForDN("cn=a,o=x", "cn=b,O=X", false), nullptr);
        EXPECT_EQ(connection->renameRecordForDN("cn=a,o=x", "cn=b,o=y", true), nullptr);
        EXPECT_EQ(connection->renameRecordForDN("cn=a,o=x", "cn=b", true), nullptr);
        ASSERT_EQ(connection->sendSearchRequest("o=x", nullptr, names({"cn", "*"}).get(), LDAP::baseObject, 1, 60),
                  nullptr);
        (void)readAll(connection, error);
        // The Pool ends right after this and closes the connection, which ends the peer's read
        // loop; the join() below depends on that.
        connection->free();
    }
    ZTAsyncAbortSocketConnection(&listener);
    worker.join();
    ZTCloseListenerSocket(&listener);
    // Taken out before release(), so nothing can write to a log that is gone; its text is copied
    // in between.
    SystemLog.store(nullptr);
    std::string logged = kept->all();
    kept->release();
    // The trace shows bytes in hex, so the password is looked for in that form. The check for
    // "out:" makes sure that there was a trace at all, and seen[0] that the password really was
    // sent.
    EXPECT_EQ(logged.find(" 70 77 2D 55 6E 69 74 2D 35 72"), std::string::npos) << logged;
    EXPECT_NE(logged.find("out:"), std::string::npos) << logged;
    // One add, three renames and one search. Anonymous use sends no bind, and closing adds no
    // request.
    ASSERT_EQ(seen.size(), 5u);
    // The literal is split because "\x01a" would be read as the single byte 0x1A.
    EXPECT_NE(seen[0].find(std::string("\x04\x01" "a", 3)), std::string::npos);
    EXPECT_NE(seen[0].find("pw-Unit-5r"), std::string::npos);
    EXPECT_NE(seen[0].find(std::string("\x04\x03[?]", 5)), std::string::npos);
    // Same parent: only the new RDN; another parent: newSuperior [0]; a bare RDN: none.
    EXPECT_NE(seen[1].find(std::string("\x04\x04" "cn=b\x01\x01\x00", 9)), std::string::npos);
    // The new parent has the tag 0x80. The rest of this short request is ASCII text, low tags and
    // small lengths, so finding no 0x80 anywhere proves that the field is absent.
    EXPECT_EQ(seen[1].find('\x80'), std::string::npos);
    EXPECT_NE(seen[2].find(std::string("\x01\x01\xFF\x80\x03o=y", 8)), std::string::npos);
    EXPECT_EQ(seen[3].find('\x80'), std::string::npos);
    // Version 2 and "*": an empty attribute list ends the request.
    EXPECT_EQ(seen[4].substr(seen[4].size() - 2), std::string("\x30\x00", 2));
    // Message IDs from 1 without a bind.
    EXPECT_EQ(seen[0][4], 1);
    // Five requests, numbered 1 to 5 without a gap.
    EXPECT_EQ(seen[4][4], 5);
}

} // namespace
