// Header facts kept for FETCH and SEARCH: made once from the stored header and then served
// without reading the message again, equal to what the header itself gives; a header too large
// to keep still gives its envelope; a renumbered mailbox gets fresh facts.

// system
#include <optional>

// access
#include "access/VIMAPFetchWriter.h"
#include "access/VIMAPMessageFacts.h"

// mailformats
#include "mailformats/MessageTextReader.h"
#include "mailformats/RFC822Headers.h"

// tests
#include "tests/accounts/MailboxTestSupport.h"

namespace {

// A source that counts its reads.
class CountingSource : public ZTReadableSource {
public:
    // The wrapped source is held by reference, so it has to outlive this object; the size, line
    // ending and class identifier come straight from it.
    explicit CountingSource(ZTReadableSource& inner) : inner(inner) {}
    ZTError read(unsigned int at, ZBMutableData& data, unsigned int from, unsigned int n) const override
    {
        // Counts calls, not bytes, and counts a call before its outcome is known, so a read that
        // fails is included.
        reads++;
        return inner.read(at, data, from, n);
    }
    unsigned int size() const override { return inner.size(); }
    const char* eolString() const override { return inner.eolString(); }
    const ZTString* classID() const override { return inner.classID(); }
    ZTReadableSource& inner;
    mutable int reads = 0;
};

// Builds the expected envelope straight from header text without going through VIMAPMessageFacts,
// which gives the test an independent value to compare the kept one with.
std::string envelopeOf(const std::string& header)
{
    ZBMutableData block(header.data(), header.size());
    ZBMutableData out;
    appendEnvelopeForm(out, &block);
    return std::string(out.bytes(), out.length());
}

}  // namespace

// One stored message, its mailbox parsed (as under a session's view) and held shared.
class MessageFactsTest : public MailboxTest {
protected:
    // Has to run before a test touches box, view or message. The view, the memo hold and the
    // shared lock are taken in that order and stay in place until TearDown, because message is
    // built as sharedHeld and relies on the lock already being there.
    VMailboxMessageID store(const std::string& text)
    {
        box = open(owner, "INBOX", "mdir");
        VMailboxMessageID uid = append(box.get(), text);
        view = box->createView(false);
        hold.emplace(box->messageMemos());
        box->Slock();
        message.emplace(box.get(), uid, ReadableMailboxMessage::sharedHeld);
        return uid;
    }
    void TearDown() override
    {
        // A test that never called store has a null box and nothing to undo. Otherwise the steps
        // run opposite to store: the message goes while the lock is still held, then the lock, the
        // hold and finally the view.
        if (box) {
            message.reset();
            box->Sunlock();
            hold.reset();
            box->releaseView(view);
        }
        MailboxTest::TearDown();
    }

    TestOwner owner;
    ZBRef<VMailboxLocal> box;
    mailboxView* view = nullptr;
    std::optional<VMailboxMemos::ReadHold> hold;
    std::optional<ReadableMailboxMessage> message;
};

TEST_F(MessageFactsTest, FactsAreMadeOnceAndMatchTheHeader)
{
    // The To field is folded over two lines and the Subject holds an encoded word, so unfolding
    // matters to the comparisons below.
    VMailboxMessageID uid = store(
        "From: Ann Example <ann@example.com>\nTo: bob@example.org,\n carol@example.net\n"
        "Subject: =?UTF-8?Q?caf=C3=A9?= plans\nMessage-Id: <1@example.com>\n\nbody\n");
    const int validity = box->getUIDValidity();
    CountingSource counted(*message);
    const VIMAPMessageFacts* first = VIMAPMessageFacts::of(box.get(), &counted, uid, validity);
    ASSERT_NE(first, nullptr);
    const int reads = counted.reads;
    // Without this check the later comparison of counts would also pass if the counter never saw a
    // read.
    EXPECT_GT(reads, 0);
    // Compares addresses: a second request and a plain lookup must both return the very same
    // object, and the count must not have moved.
    EXPECT_EQ(VIMAPMessageFacts::of(box.get(), &counted, uid, validity), first);
    EXPECT_EQ(VIMAPMessageFacts::known(box.get(), uid, validity), first);
    EXPECT_EQ(counted.reads, reads);
    EXPECT_EQ(first->crlfSize(), box->getMessageCRLFSize(uid));

    ZBMutableData header;
    // Reads the header afresh from the message, unfolded and with bare line feeds, as the
    // reference for the kept text. A null result means the read had no error.
    ASSERT_EQ(ReadMessageHeaders(header, &*message, 0, unfoldedHeaders, "\n"), nullptr);
    ASSERT_TRUE(first->hasHeader());
    EXPECT_EQ(first->header(), std::string(header.bytes(), header.length()));
    const std::string envelope(first->envelope());
    EXPECT_EQ(envelope, envelopeOf(std::string(header.bytes(), header.length())));
    // These two addresses guard against both sides being wrong in the same way; carol stands on
    // the continuation line of To, so she shows up only if the folded part was kept.
    EXPECT_NE(envelope.find("\"ann\" \"example.com\""), std::string::npos) << envelope;
    EXPECT_NE(envelope.find("\"carol\" \"example.net\""), std::string::npos) << envelope;

    // New UIDs for the mailbox: the old facts no longer serve.
    EXPECT_EQ(VIMAPMessageFacts::known(box.get(), uid, validity + 1), nullptr);
    // The message is the same and only the validity differs, so a higher read count shows that the
    // facts were made again and not copied from the old ones.
    const VIMAPMessageFacts* renumbered = VIMAPMessageFacts::of(box.get(), &counted, uid, validity + 1);
    ASSERT_NE(renumbered, nullptr);
    EXPECT_NE(renumbered, first);
    EXPECT_GT(counted.reads, reads);
}

TEST_F(MessageFactsTest, AHugeHeaderKeepsOnlyItsEnvelope)
{
    std::string text = "Subject: big\n";
    // Each line is 10 + 60 + 1 = 71 bytes, so 400 of them make 28,400 bytes of header.
    for (int i = 0; i < 400; i++) text += "X-Filler: " + std::string(60, 'a' + i % 26) + "\n";
    VMailboxMessageID uid = store(text + "\nbody\n");
    const VIMAPMessageFacts* facts = VIMAPMessageFacts::of(box.get(), &*message, uid, box->getUIDValidity());
    ASSERT_NE(facts, nullptr);
    EXPECT_FALSE(facts->hasHeader());
    // An IMAP envelope has ten places and the subject is the second, so the other nine are NIL.
    EXPECT_EQ(facts->envelope(), "(NIL \"big\" NIL NIL NIL NIL NIL NIL NIL NIL)");
}

TEST_F(MessageFactsTest, TheFieldIndexFindsWhatTheHeaderScanFinds)
{
    // Awkward fields on purpose: a space before the colon, upper case with a tab, a second colon,
    // a name that begins with another name, a folded value and an empty one. The last Subject
    // comes after the blank line and is body text.
    VMailboxMessageID uid = store(
        "Received: one\nFrom : Ann <ann@example.com>\nSUBJECT:\tfirst\nX-A:B: odd\n"
        "Subject: second\nFromage: cheese\nTo: x@y.z,\n  w@y.z\nX-Empty:\n\nSubject: body\n");
    const VIMAPMessageFacts* facts = VIMAPMessageFacts::of(box.get(), &*message, uid, box->getUIDValidity());
    ASSERT_NE(facts, nullptr);
    ASSERT_TRUE(facts->hasHeader());
    const std::string kept(facts->header());
    const char* names[] = {"From", "from", "From ", "Subject", "subject", "To", "Received", "Fromage",
                           "X-Empty", "Missing", "Fr", "X-A"};
    for (const char* name : names) {
        ASSERT_TRUE(VIMAPMessageFacts::usesIndex(name)) << name;
        // Subject stands twice in the header, so the third round asks for one more than there is
        // and both lookups have to agree on that as well.
        for (int i = 0; i < 3; i++) {
            unsigned int wantLength = 0, gotLength = 0;
            const char* want = FindRFCField(kept.data(), unsigned(kept.size()), name, i, &wantLength);
            const char* got = facts->findField(name, i, &gotLength);
            EXPECT_EQ(want == nullptr, got == nullptr) << name << " " << i;
            if (want != nullptr && got != nullptr) {
                // The texts are compared and not the pointers, since kept is a copy of the header
                // and its addresses differ.
                EXPECT_EQ(std::string(want, wantLength), std::string(got, gotLength)) << name << " " << i;
            }
        }
    }
    EXPECT_FALSE(VIMAPMessageFacts::usesIndex("X-A:B"));
    EXPECT_FALSE(VIMAPMessageFacts::usesIndex(""));
}
