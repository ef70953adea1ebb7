// The record layer and the server's hello handling over an in-memory connection, the session
// cache, and a full handshake whose client sends a bad pre-master secret.

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <thread>
#include <vector>

#include "crypto/BERPacker.h"
#include "crypto/CRYRandom.h"
#include "crypto/CRYSHA.h"
#include "crypto/CRYTLSHandshake.h"
#include "foundation/ZBLock.h"
#include "tests/crypto/TLSTestTools.h"
#include "tests/support/SteppedClock.h"

using namespace tlstest;

namespace {

// Builds SSL 3.0 messages byte by byte and feeds them to a VSecureStream through a MemoryOwner,
// which supplies the input and collects what the stream writes. Its input is fixed and cannot
// answer the server, so a hello the server accepts ends in a time-out: in the tables that error
// stands for success so far. Tests that need both ends use a socket pair, with the server on a
// second thread and the client driven step by step through a handshaker. The session cache is
// shared by the whole process, so tests empty it, compare counts before and after, or close what
// they hold.
std::string record(unsigned char type, const std::string& body, unsigned char minor = 0)
{
    std::string r;
    r += (char)type;
    r += (char)3;
    r += (char)minor;
    // The length goes high byte first: a body of 260 bytes gives 01 04.
    r += (char)(body.size() >> 8);
    r += (char)(body.size() & 0xFF);
    return r + body;
}

std::string handshake(unsigned char type, const std::string& body)
{
    std::string m;
    m += (char)type;
    // A handshake length has three bytes. The top one is fixed at 0, so bodies up to 65535 bytes
    // can be described.
    m += (char)0;
    m += (char)(body.size() >> 8);
    m += (char)(body.size() & 0xFF);
    return m + body;
}

// The minor version goes into the hello body only; the record header around it stays at 3.0. With
// no session id and one suite the body has 2 + 32 + 1 + 2 + 2 + 2 = 41 bytes, the message 45 and
// the record 50. Tests below cut and patch the result at fixed offsets, so the layout must not
// shift.
std::string clientHello(const std::string& sessionId, const std::string& suites, unsigned char minor = 0)
{
    std::string body;
    body += (char)3;
    body += (char)minor;
    body += std::string(32, 'r');
    // The id length is one byte and is not limited to the protocol's 32, which lets a test send an
    // id of 33 bytes.
    body += (char)sessionId.size();
    body += sessionId;
    body += (char)0;
    // This is the low byte of the list's length in bytes, not a count of suites: two suites give
    // 4.
    body += (char)suites.size();
    body += suites;
    // One compression method is offered, number 0, which means none.
    body += (char)1;
    body += (char)0;
    return record(22, handshake(1, body));
}

// The lengths are given because each code starts with a zero byte, at which a plain C string would
// end.
const std::string md5Suite("\x00\x04", 2), shaSuite("\x00\x05", 2), exportSuite("\x00\x03", 2);

std::string written(const MemoryOwner& owner) { return std::string(owner.written.begin(), owner.written.end()); }

struct ServerRun {
    ZTError error;
    std::string out;
    std::string log;
    // Stays -1 when the stream has no session at the end, that is, when the login failed before a
    // suite was chosen.
    int suite = -1;
};

// Runs the server handshake over the given input until it ends (the input running dry is a
// time-out).
ServerRun runServer(const std::string& input, KeyAndCertificate& pair,
                    const std::vector<unsigned char>* shown = nullptr)
{
    // The owner is declared before the stream and so is destroyed after it; the stream keeps its
    // address.
    MemoryOwner owner;
    owner.input = input;
    VSecureStream stream(&owner, nullptr, 0);
    // By default the server shows the certificate that belongs to its key. A caller may pass
    // another one to act as a server for a different domain.
    if (shown == nullptr) shown = &pair.certificate;
    ZBData certificate(shown->data(), shown->size());
    ServerRun run;
    run.error = stream.serverLogin(pair.key, certificate, 1);
    run.out = written(owner);
    run.log = owner.log.all();
    if (stream.getSession() != nullptr) run.suite = stream.getSession()->suite->code[1];
    return run;
}

class TLSRecordTest : public ::testing::Test {
protected:
    // The 1024-bit key fixes the size of an RSA block at 128 bytes, which the hand-made key
    // exchange messages below rely on.
    static void SetUpTestSuite() { ASSERT_TRUE(makeKeyAndCertificate(pair, 1024, "record")); }
    static KeyAndCertificate pair;
};
KeyAndCertificate TLSRecordTest::pair;

// SSL 3.0's own alerts: bad_record_mac for an overlong record, handshake_failure for a version.
const std::string badRecordAlert = record(21, std::string("\x02\x14", 2));
const std::string handshakeFailureAlert = record(21, std::string("\x02\x28", 2));
const std::string illegalParameterAlert = record(21, std::string("\x02\x2f", 2));

}  // namespace

TEST_F(TLSRecordTest, MalformedRecordsGetTheirAlert)
{
    // Errors are compared by address, so each case names the exact constant. An empty alert means
    // the stream must write nothing, as after an alert from the peer. The "too long" header
    // announces 0x4801 = 18433 bytes, one more than the 16384 + 2048 the protocol allows, and
    // brings no body, so the length alone must be enough to refuse it.
    struct { const char* what; std::string input; const ZTConstantString* error; std::string alert; } cases[] = {
        {"empty record", record(23, ""), &TLSRecordLengthError, badRecordAlert},
        {"too long", std::string("\x17\x03\x00\x48\x01", 5), &TLSRecordLengthError, badRecordAlert},
        {"major 2", std::string("\x17\x02\x00\x00\x01x", 6), &TLSRecordVersionError, handshakeFailureAlert},
        {"handshake after the handshake", record(22, "xxxx"), &TLSNotDataRecordError,
         record(21, std::string("\x02\x0a", 2))},
        {"fatal alert", record(21, std::string("\x02\x28", 2)), &TLSAlertReceivedError, ""},
        {"close notify", record(21, std::string("\x01\x00", 2)), &TLSClosedByPeerError, ""},
        {"odd alert", record(21, "\x05"), &TLSUnknownAlertError, ""},
    };
    for (auto& c : cases) {
        MemoryOwner owner;
        owner.input = c.input;
        VSecureStream stream(&owner, nullptr, 0);
        char buffer[16];
        unsigned int got = 0;
        EXPECT_EQ(stream.readApplicationData(buffer, sizeof buffer, 1, got), c.error) << c.what;
        EXPECT_EQ(written(owner), c.alert) << c.what;
    }
}

TEST_F(TLSRecordTest, RecordsAreAssembledAcrossReadsAndHandedOutInPieces)
{
    // One byte per socket read; a warning alert in between is skipped; two records that arrive
    // together need no further read.
    MemoryOwner owner;
    // Alert level 1 is a warning and 0x2a is 42, the number looked for in the log below.
    owner.input = record(23, "abcdef") + record(21, std::string("\x01\x2a", 2)) + record(23, "gh");
    owner.slice = 1;
    VSecureStream stream(&owner, nullptr, 0);
    std::string got;
    char buffer[4];
    unsigned int n = 0;
    // The three reads give "abcd", "ef" and "gh". A read hands out the rest of one record without
    // joining it to the next; otherwise the third read would find the input empty and fail.
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(stream.readApplicationData(buffer, 4, 1, n), nullptr);
        got.append(buffer, n);
    }
    EXPECT_EQ(got, "abcdefgh");
    EXPECT_NE(owner.log.all().find("unknown TLS warning alert: 42"), std::string::npos);

    MemoryOwner together;
    together.input = record(23, "one") + record(23, "two");
    VSecureStream second(&together, nullptr, 0);
    ASSERT_EQ(second.readApplicationData(buffer, 4, 1, n), nullptr);
    // The first read already fetched both records, so the second must be served from the stream's
    // buffer and leave the read count unchanged.
    int reads = together.reads;
    ASSERT_EQ(second.readApplicationData(buffer, 4, 1, n), nullptr);
    EXPECT_EQ(std::string(buffer, n), "two");
    EXPECT_EQ(together.reads, reads);
}

TEST_F(TLSRecordTest, AbortSendsOneAlertAndStopsWrites)
{
    MemoryOwner owner;
    VSecureStream stream(&owner, nullptr, 0);
    stream.sendAbortRecord(40);
    // The second abort must leave no trace: only the alert for 40 (0x28) appears in the output,
    // and later application writes are refused.
    stream.sendAbortRecord(10);
    EXPECT_EQ(written(owner), record(21, std::string("\x02\x28", 2)));
    EXPECT_EQ(stream.writeApplicationData("x", 1, 1), &TLSWriteAbortedError);
}

TEST_F(TLSRecordTest, LargeWritesAreCutIntoRecords)
{
    MemoryOwner owner;
    VSecureStream stream(&owner, nullptr, 0);
    std::string data(40000, 'z');
    ASSERT_EQ(stream.writeApplicationData(data.data(), (unsigned)data.size(), 1), nullptr);
    std::string out = written(owner);
    std::vector<unsigned int> lengths;
    // Walks the output record by record: five header bytes, with the length in the fourth and
    // fifth. The casts matter because char may be signed, and a byte such as 0x80 would otherwise
    // turn negative.
    for (size_t at = 0; at + 5 <= out.size();) {
        unsigned int length = (unsigned char)out[at + 3] << 8 | (unsigned char)out[at + 4];
        lengths.push_back(length);
        at += 5 + length;
    }
    // 40000 = 2 * 16384 + 7232. No keys are in use yet, so each length is that of the plain data,
    // with no MAC added.
    EXPECT_EQ(lengths, (std::vector<unsigned int>{16384, 16384, 7232}));
    // Cutting is the work of writeApplicationData; the record writer takes one record at most and
    // refuses 16385 bytes, one over the limit.
    EXPECT_EQ(stream.writeTLSRecord(23, reinterpret_cast<const unsigned char*>(data.data()), 16385, 1),
              &TLSRecordLengthError);
}

TEST_F(TLSRecordTest, PushedBytesComeOutOnceARecordIsWhole)
{
    MemoryOwner owner;
    VSecureStream stream(&owner, nullptr, 0);
    std::string r = record(23, "pushed");
    char buffer[32];
    unsigned int count = 3;
    std::memcpy(buffer, r.data(), 3);
    // Three bytes are less than the five-byte record header, so not even the length is known yet.
    ASSERT_EQ(stream.pushRawData(buffer, 3), nullptr);
    unsigned int got = 0;
    // The time-out must not throw away the three bytes already pushed, since the next push brings
    // only the remaining eight of eleven.
    EXPECT_EQ(stream.readApplicationData(buffer, sizeof buffer, 0, got), &ZTSocketReadingTimeoutError);
    (void)count;
    ASSERT_EQ(stream.pushRawData(r.data() + 3, (unsigned)r.size() - 3), nullptr);
    ASSERT_EQ(stream.readApplicationData(buffer, sizeof buffer, 0, got), nullptr);
    EXPECT_EQ(std::string(buffer, got), "pushed");
    // One byte more than the raw buffer can ever hold, so the push fails even though the earlier
    // record has been taken out.
    std::string huge(VSecureStream::rawBufferSize + 1, 'x');
    EXPECT_EQ(stream.pushRawData(huge.data(), (unsigned)huge.size()), &TLSPushFailedError);
}

TEST_F(TLSRecordTest, ServerHelloHandling)
{
    std::string ssl2Hello;
    {
        // SSL 2.0-format hello for 3.0 with cipher kinds 01 00 80 (RC4 MD5) and 00 00 05.
        std::string m = std::string("\x01\x03\x00\x00\x06\x00\x00\x00\x10", 9) +
                        std::string("\x01\x00\x80\x00\x00\x05", 6) + std::string(16, 'c');
        // The SSL 2.0 record header is two bytes with the top bit set, then the length: 9 + 6 + 16
        // = 31 here. The nine fixed bytes are the message type, the version 3.0 and the lengths of
        // the cipher list (6), session id (0) and challenge (16).
        ssl2Hello = std::string(1, (char)0x80) + (char)m.size() + m;
    }
    std::string ssl2OnlyHello = std::string("\x80\x0c\x01\x00\x02", 5) + std::string(11, 'x');
    // suite is -1 where no session comes about, and wrote tells whether the server sent anything,
    // be it its hello or an alert. The patched version case replaces byte 9, the major version,
    // which follows 5 record and 4 handshake header bytes. The split cases drop the record header
    // with substr(5) and wrap the pieces again; the second cuts after two of the four handshake
    // header bytes, so the length itself arrives in parts.
    struct { const char* what; std::string input; const ZTConstantString* error; int suite; bool wrote; } cases[] = {
        {"plain HTTP", "GET / HTTP/1.0\r\n\r\n", &TLSPlainHTTPError, -1, false},
        {"plain HEAD", "HEAD / HTTP/1.0\r\n\r\n", &TLSPlainHTTPError, -1, false},
        {"SSL 2.0 client", ssl2OnlyHello, &TLSSSL2NotSupportedError, -1, false},
        {"SSL 2.0 format for 3.0", ssl2Hello, &ZTSocketReadingTimeoutError, 4, true},
        {"client order decides", clientHello("", md5Suite + shaSuite), &ZTSocketReadingTimeoutError, 4, true},
        {"export suite is never taken", clientHello("", exportSuite + shaSuite), &ZTSocketReadingTimeoutError, 5, true},
        {"export suite only", clientHello("", exportSuite), &TLSNoCipherError, -1, true},
        {"16-byte id is a new session", clientHello(std::string(16, 'i'), shaSuite), &ZTSocketReadingTimeoutError, 5, true},
        // A client offering up to TLS 1.x is answered with 3.0.
        {"version 3.1", clientHello("", shaSuite, 1), &ZTSocketReadingTimeoutError, 5, true},
        {"version 3.2", clientHello("", shaSuite, 2), &ZTSocketReadingTimeoutError, 5, true},
        {"version 3.3", clientHello("", shaSuite, 3), &ZTSocketReadingTimeoutError, 5, true},
        {"version 2.0 in a 3.0 hello", clientHello("", shaSuite, 0).replace(9, 1, 1, '\x02'),
         &TLSHelloFormatError, -1, false},
        {"33-byte id", clientHello(std::string(33, 'i'), shaSuite), &TLSHelloFormatError, -1, true},
        // A handshake message may run over several records.
        {"hello in two records", record(22, clientHello("", shaSuite).substr(5, 20)) +
                                     record(22, clientHello("", shaSuite).substr(25)),
         &ZTSocketReadingTimeoutError, 5, true},
        {"hello header split", record(22, clientHello("", shaSuite).substr(5, 2)) +
                                   record(22, clientHello("", shaSuite).substr(7)),
         &ZTSocketReadingTimeoutError, 5, true},
    };
    for (auto& c : cases) {
        ServerRun run = runServer(c.input, pair);
        EXPECT_EQ(run.error, c.error) << c.what << ": " << (run.error ? run.error->cString() : "") << run.log;
        EXPECT_EQ(run.suite, c.suite) << c.what;
        EXPECT_EQ(!run.out.empty(), c.wrote) << c.what;
        if (c.suite > 0) {
            // The server hello: version 3.0, and the suite after the 32-byte id.
            ASSERT_GT(run.out.size(), 5u + 4 + 70);
            EXPECT_EQ(run.out.substr(9, 2), std::string("\x03\x00", 2)) << c.what;
            // The hello body has 2 version bytes, 32 random bytes, the id length and 32 id bytes,
            // so the suite is at 67 and 68 and its low byte at 68. The offset holds only for a
            // 32-byte id.
            EXPECT_EQ((int)run.out[5 + 4 + 68], c.suite) << c.what;
        }
    }
}

TEST_F(TLSRecordTest, ResumptionNeedsTheCachedSuiteListedAnywhere)
{
    auto* cached = new VTLSSession(&CRYCipherSuites[2], 0, nullptr);  // RC4-SHA
    // The session is tied to the certificate it was made under. The digest must match the one the
    // server shows, or the server will not continue the session.
    CRYSHA1String(pair.certificate.data(), (unsigned)pair.certificate.size(), cached->certificateDigest);
    cached->enterCache();
    std::string id(reinterpret_cast<const char*>(cached->sessionId), 32);
    // Taken after the test's own session was made, so an unchanged number below proves that the
    // server made no new one.
    int before = VTLSSession::lastNumber;

    // Listed second: resumed, so the server hello carries the cached id and the server's change
    // cipher spec follows at once.
    ServerRun resumed = runServer(clientHello(id, md5Suite + shaSuite), pair);
    EXPECT_EQ(resumed.suite, 5);
    EXPECT_EQ(VTLSSession::lastNumber.load(), before);
    EXPECT_NE(resumed.out.find(id), std::string::npos);
    // Record type 20 with the single byte 1 is the change cipher spec. In a full handshake the
    // server would first wait for the client's key exchange, which this input does not contain.
    EXPECT_NE(resumed.out.find(record(20, "\x01")), std::string::npos);

    // The id is known but its suite is not offered. The server ends the handshake with
    // handshake_failure instead of falling back to a full one.
    ServerRun refused = runServer(clientHello(id, md5Suite), pair);
    EXPECT_EQ(refused.error, &TLSResumeCipherError);
    EXPECT_NE(refused.out.find(record(21, std::string("\x02\x28", 2))), std::string::npos);

    // Where another certificate serves (another domain's address) the session is not
    // continued: a full handshake with a new id shows that certificate.
    std::vector<unsigned char> other = pair.certificate;
    // One changed bit gives another digest, and so another certificate as far as the cache is
    // concerned.
    other.back() ^= 1;
    ServerRun elsewhere = runServer(clientHello(id, md5Suite + shaSuite), pair, &other);
    EXPECT_EQ(elsewhere.error, &ZTSocketReadingTimeoutError) << elsewhere.log;
    EXPECT_EQ(elsewhere.out.find(id), std::string::npos);
    EXPECT_NE(elsewhere.out.find(std::string(other.begin(), other.end())), std::string::npos);
    // A full handshake takes the client's first suite, RC4-MD5, and not the RC4-SHA of the cached
    // session: further proof that nothing was resumed.
    EXPECT_EQ(elsewhere.suite, 4);
    // Gives up the test's own use of the session, which has counted as in use since it was made.
    cached->close(nullptr);
}

TEST(TLSSessionCacheTest, IdleEntriesExpireAndSharedOnesStay)
{
    unsigned int start = ZTMonotonicSeconds();
    auto* a = new VTLSSession(&CRYCipherSuites[1], 0, nullptr);
    auto* b = new VTLSSession(&CRYCipherSuites[1], 0, nullptr);
    a->enterCache();
    b->enterCache();
    EXPECT_NE(std::memcmp(a->sessionId, b->sessionId, 32), 0);
    // A cached id has 32 bytes, so a lookup with 16 finds nothing even though those bytes match.
    EXPECT_EQ(VTLSSession::findSession(a->sessionId, 16, nullptr), nullptr);

    // b is held by a second connection; it becomes idle only when both have closed.
    VTLSSession* shared = VTLSSession::findSession(b->sessionId, 32, nullptr);
    ASSERT_EQ(shared, b);
    a->close(nullptr);
    b->close(nullptr);
    // The value 0xFFFFFFFF marks a session in use. b has been closed once, but the lookup above
    // added a second user.
    EXPECT_EQ(b->idleSince, 0xFFFFFFFFu);
    // Setting the idle time 61 seconds back spares the test the wait; a is closed by now, so the
    // sweep may remove it.
    a->idleSince = start - 61;
    unsigned char expiredId[32];
    std::memcpy(expiredId, a->sessionId, sizeof expiredId);  // the sweep frees a
    VTLSSession::recycler();
    EXPECT_EQ(VTLSSession::findSession(expiredId, 32, nullptr), nullptr) << "expired entry kept";
    // A successful lookup counts as another use, so it needs a close of its own besides the one
    // for shared. Only after both does b become idle.
    VTLSSession* still = VTLSSession::findSession(b->sessionId, 32, nullptr);
    EXPECT_EQ(still, b);
    still->close(nullptr);
    shared->close(nullptr);
    EXPECT_NE(b->idleSince, 0xFFFFFFFFu);
    // Other tests may have left entries behind, so the count is only required to include b.
    int cached = VTLSSession::cachedCount();
    VTLSSession::retire();
    EXPECT_GE(cached, 1);
    EXPECT_EQ(VTLSSession::cachedCount(), 0);
}

// Idle time is a length of time: a step of the wall clock back, as NTP makes it, keeps the idle
// entries (the sweep used to see them idle for ages and emptied the cache).
TEST(TLSSessionCacheTest, AStepBackOfTheWallClockKeepsIdleEntries)
{
    // Starts from an empty cache, so entries left by other tests play no part.
    VTLSSession::retire();
    VTLSSession::init();
    auto* s = new VTLSSession(&CRYCipherSuites[1], 0, nullptr);
    s->enterCache();
    unsigned char id[32];
    // The id is copied because the session may be freed once it is closed, and the lookup below
    // must not read it then.
    std::memcpy(id, s->sessionId, sizeof id);
    s->close(nullptr);
    {
        // The clock stands two hours back only within this block, that is, during the sweep.
        testsupport::SteppedClock back(-7200, 0);
        VTLSSession::recycler();
    }
    VTLSSession* kept = VTLSSession::findSession(id, 32, nullptr);
    EXPECT_NE(kept, nullptr);
    if (kept != nullptr) kept->close(nullptr);
    VTLSSession::retire();
}

TEST(TLSSessionCacheTest, FullCacheDropsTheEntryIdleLongest)
{
    VTLSSession::retire();
    auto* held = new VTLSSession(&CRYCipherSuites[1], 0, nullptr);
    // This session is not closed until the end, so it is never idle and must survive although it
    // is the oldest.
    held->enterCache();
    std::vector<std::vector<unsigned char>> ids;
    // With the held session, maxCached + 6 sessions enter the cache, so six have to go: those with
    // index 0 to 5. Index 6 is the first to stay.
    for (int i = 0; i < VTLSSession::maxCached + 5; i++) {
        auto* s = new VTLSSession(&CRYCipherSuites[1], 0, nullptr);
        s->enterCache();
        ids.emplace_back(s->sessionId, s->sessionId + 32);
        // Each session is closed before the next is made, so they become idle in index order. Many
        // may share the same second, and the check of the first seven ids requires the older one
        // to go first even then.
        s->close(nullptr);
    }
    EXPECT_EQ(VTLSSession::cachedCount(), VTLSSession::maxCached);
    EXPECT_EQ(VTLSSession::entries.load(), VTLSSession::maxCached);
    // The entry in use stays; the six idle longest went, oldest first.
    for (size_t i = 0; i < 7; i++) {
        VTLSSession* found = VTLSSession::findSession(ids[i].data(), 32, nullptr);
        EXPECT_EQ(found != nullptr, i == 6) << i;
        // A lookup that succeeds takes a use of the session, which has to be given back.
        if (found != nullptr) found->close(nullptr);
    }
    VTLSSession* still = VTLSSession::findSession(held->sessionId, 32, nullptr);
    EXPECT_EQ(still, held);
    still->close(nullptr);
    held->close(nullptr);
    VTLSSession::retire();
    EXPECT_EQ(VTLSSession::entries.load(), 0);
}

TEST_F(TLSRecordTest, BadPremasterSecretFailsOnlyAtTheFinishedRecord)
{
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    SocketOwner serverOwner(fds[0]), clientOwner(fds[1]);
    ZTError serverError = nullptr;
    std::thread server([&] {
        VSecureStream stream(&serverOwner, nullptr, 0);
        ZBData certificate(pair.certificate.data(), pair.certificate.size());
        serverError = stream.serverLogin(pair.key, certificate, 5);
    });

    // A client that encrypts a pre-master secret with a wrong version byte.
    VSecureStream client(&clientOwner, nullptr, 0);
    ZTError error = nullptr;
    {
        handshaker shake(&client, 5);
        // The client random must be set before the hello, which carries it to the server; both
        // sides later derive their keys from it.
        VSecureStream::generateRandom(shake.clientRandom);
        ASSERT_EQ(shake.sendClientHello(), nullptr);
        ASSERT_EQ(shake.readServerHello(), nullptr);
        BERCertificate* certificate = nullptr;
        ASSERT_EQ(shake.readServerCertificate(certificate), nullptr);
        // readServerCertificate hands over a reference. The certificate is not needed here because
        // the test encrypts with the pair's own key.
        certificate->release();
        ASSERT_EQ(shake.readHelloDoneOrCertRequest(), nullptr);
        unsigned char premaster[48];
        CRYRandom::fillWithRandomData(premaster, 48);
        // The first byte of a pre-master secret is the major version and should be 3. The
        // encryption itself is correct, so the server can find the fault only after decrypting.
        premaster[0] = 9;
        // The first four bytes are room for the handshake header; the 128 after them take the RSA
        // block.
        std::vector<unsigned char> message(4 + 128);
        ASSERT_EQ(pair.key.encryptPublic(premaster, 48, message.data() + 4, 128, CRYRSA::PKCS1Padding), 128);
        // The client derives its master secret from the very bytes it sent, so its side is
        // consistent and the difference can arise only in the server.
        SSL3GenerateKeyMaterial(shake.clientRandom, shake.serverRandom, premaster, 48,
                                client.getSession()->masterSecret, 48);
        ASSERT_EQ(shake.sendHandShakeRecord(16, message.data(), (unsigned)message.size()), nullptr);
        // The keys must exist before the change cipher spec goes out, because the Finished record
        // after it is already protected with them.
        ASSERT_EQ(client.initiateSecurity(), nullptr);
        ASSERT_EQ(client.sendChangeCipher(5), nullptr);
        ASSERT_EQ(shake.sendFinished(), nullptr);
        error = client.readChangeCipher(5);
    }
    // serverError is written by the thread and may be read only after this join.
    server.join();
    // The keys differ from here on, so the client's protected Finished record is what fails;
    // the server answered the key exchange like any other (its change cipher spec came).
    EXPECT_EQ(serverError, &TLSBadMACError) << (serverError ? serverError->cString() : "") << serverOwner.log.all();
    EXPECT_EQ(error, nullptr);
    EXPECT_NE(serverOwner.log.all().find("TLS client key exhchange processed"), std::string::npos);
}

TEST(TLSSubjectNameTest, FirstCommonNameDecides)
{
    BERCertificate::init();
    const unsigned int cn[] = {2, 5, 4, 3}, o[] = {2, 5, 4, 10};
    // Builds a DER name: each inner list becomes one RDN, a set of attribute pairs. Putting
    // several pairs in one list makes an RDN with more than one attribute, which the "only the
    // first of each RDN" case needs.
    auto name = [&](std::vector<std::vector<std::pair<const unsigned int*, const char*>>> rdns) {
        BERPacker packer;
        packer.openSequence();
        for (auto& rdn : rdns) {
            packer.openSet();
            for (auto& [oid, value] : rdn) {
                packer.openSequence();
                packer.putObjectID(oid, 4);
                packer.putCString(value, 0x13);
                packer.closeSequence();
            }
            packer.closeSet();
        }
        packer.closeSequence();
        EXPECT_TRUE(packer.packData());
        // The bytes are copied out because the packer that owns them ends with this call. They
        // exist only once packData has run.
        return std::vector<unsigned char>(packer.getPackedUnsigned(), packer.getPackedUnsigned() + packer.getPackedLength());
    };
    // A name may match server or other, and a null error means it did. In the RDN case the common
    // name comes second in its set and is passed over, so the result is a mismatch. Tag 0x31 in
    // the last case is a set where a sequence (0x30) is required.
    struct { const char* what; std::vector<unsigned char> der; const char* server; const char* other;
             const ZTConstantString* error; } cases[] = {
        {"match ignoring case", name({{{o, "Org"}}, {{cn, "Mail.Example"}}}), "mail.example", nullptr, nullptr},
        {"other name", name({{{cn, "relay.example"}}}), "mail.example", "RELAY.example", nullptr},
        {"longer name", name({{{cn, "mail.example"}}}), "mail.exampl", nullptr, &TLSNameMismatchError},
        {"no common name", name({{{o, "Org"}}}), "Org", nullptr, &TLSNameMismatchError},
        {"only the first of each RDN", name({{{o, "Org"}, {cn, "mail.example"}}}), "mail.example", nullptr,
         &TLSNameMismatchError},
        {"only the first common name", name({{{cn, "a.example"}}, {{cn, "b.example"}}}), "b.example", nullptr,
         &TLSNameMismatchError},
        {"not a sequence", {0x31, 0x00}, "x", nullptr, &TLSSubjectFormatError},
    };
    for (auto& c : cases) {
        BERPackedData subject(c.der.data(), (unsigned)c.der.size());
        EXPECT_EQ(TLSCheckSubjectName(subject, c.server, c.other), c.error) << c.what;
    }
}

TEST_F(TLSRecordTest, OutOfOrderMessagesEndTheServerHandshake)
{
    // Everything after the hello the server expects in one order; any other message ends it.
    const std::string hello = clientHello("", shaSuite);
    // An SSL 3.0 Finished body has 36 bytes: an MD5 hash of 16 and a SHA-1 hash of 20.
    const std::string finished = record(22, handshake(20, std::string(36, 'f')));
    // This block was not made with the server's key, yet the cases that use it expect the server
    // to go on and wait for the change cipher spec. A bad key exchange is not reported at this
    // point.
    const std::string keyExchange = record(22, handshake(16, std::string(128, 'k')));
    const std::string changeCipher = record(20, "\x01");
    const std::string data = record(23, "early data");
    const std::string alert10 = record(21, std::string("\x02\x0a", 2));
    struct { const char* what; std::string input; const ZTConstantString* error; bool alert; } cases[] = {
        {"finished before the key exchange", hello + finished, &TLSNotKeyExchangeError, false},
        {"second client hello", hello + hello, &TLSNotKeyExchangeError, false},
        {"change cipher before the key exchange", hello + changeCipher, &TLSNotHandshakeError, true},
        {"data before the key exchange", hello + data, &TLSNotHandshakeError, true},
        {"data before change cipher", hello + keyExchange + data, &TLSNotChangeCipherError, false},
        {"plain finished before change cipher", hello + keyExchange + finished, &TLSNotChangeCipherError, false},
    };
    for (auto& c : cases) {
        // Compared again after the run: a handshake that breaks off must not leave a session that
        // a later client could resume.
        int cachedBefore = VTLSSession::cachedCount();
        ServerRun run = runServer(c.input, pair);
        EXPECT_EQ(run.error, c.error) << c.what << ": " << (run.error ? run.error->cString() : "") << run.log;
        EXPECT_EQ(VTLSSession::cachedCount(), cachedBefore) << c.what;
        // The size is tested first because the subtraction is unsigned and would wrap around for
        // an output shorter than the alert.
        EXPECT_EQ(run.out.size() >= alert10.size() &&
                      run.out.compare(run.out.size() - alert10.size(), alert10.size(), alert10) == 0,
                  c.alert)
            << c.what;
    }
}

TEST_F(TLSRecordTest, ProtectedRecordsOtherThanFinishedEndTheServerHandshake)
{
    // A client with the right keys that sends, after its change cipher spec, something other
    // than its Finished: the server must not take it as data nor enter the session in the cache.
    struct { const char* what; unsigned char type; std::string body; } cases[] = {
        {"data before finished", 23, "early data"},
        {"second change cipher", 20, "\x01"},
    };
    for (auto& c : cases) {
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        SocketOwner serverOwner(fds[0]), clientOwner(fds[1]);
        ZTError serverError = nullptr;
        int cachedBefore = VTLSSession::cachedCount();
        std::thread server([&] {
            VSecureStream stream(&serverOwner, nullptr, 0);
            ZBData certificate(pair.certificate.data(), pair.certificate.size());
            serverError = stream.serverLogin(pair.key, certificate, 10);
        });
        {
            // The client does all a correct one does up to the change cipher spec, in the order
            // the protocol needs: key exchange, then keys, then the switch to them. Only the
            // Finished message is replaced.
            VSecureStream client(&clientOwner, nullptr, 0);
            handshaker shake(&client, 10);
            VSecureStream::generateRandom(shake.clientRandom);
            ASSERT_EQ(shake.sendClientHello(), nullptr);
            ASSERT_EQ(shake.readServerHello(), nullptr);
            BERCertificate* certificate = nullptr;
            ASSERT_EQ(shake.readServerCertificate(certificate), nullptr);
            // Takes over the reference, so it is released even when one of the assertions below
            // leaves the test early.
            ZBRef<BERCertificate> held = ZBRef<BERCertificate>::adopt(certificate);
            // The public key can be taken from the certificate only after it has been parsed.
            ASSERT_EQ(certificate->parse(), nullptr);
            ASSERT_EQ(shake.readHelloDoneOrCertRequest(), nullptr);
            ASSERT_EQ(shake.sendClientKeyExchange(certificate->rsaKey()), nullptr);
            ASSERT_EQ(client.initiateSecurity(), nullptr);
            ASSERT_EQ(client.sendChangeCipher(10), nullptr);
            // The record is protected with the right keys, so its MAC is good and the server can
            // refuse it only for its type.
            ASSERT_EQ(client.writeTLSRecord(c.type, reinterpret_cast<const unsigned char*>(c.body.data()),
                                            (unsigned)c.body.size(), 10),
                      nullptr);
            // Joined inside the block, so the client's stream still exists while the server reads
            // its last record.
            server.join();
        }
        EXPECT_EQ(serverError, &TLSNotHandshakeError) << c.what << ": " << (serverError ? serverError->cString() : "")
                                                      << serverOwner.log.all();
        EXPECT_EQ(VTLSSession::cachedCount(), cachedBefore) << c.what;
    }
}
