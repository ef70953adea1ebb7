// Access-mode sets: the stored forms they read and write.

// system
#include <gtest/gtest.h>

// foundation
#include "foundation/ZTArray.h"
#include "foundation/ZTString.h"

// this folder
#include "accounts/VAccessMode.h"

namespace {

// Reads settings in their stored forms (array, string, null) into a VAccessMode and compares its
// flag word, then writes sets out and reads them back. The helper list builds the stored array,
// which the caller must adopt, and bit gives the flag of one service.
ZTArray* list(std::initializer_list<const char*> texts)
{
    ZTArray* a = new ZTArray(int(texts.size()) + 1, ZTObject::plainObject);
    for (const char* t : texts) a->addCString(t);
    return a;
}

uint32_t bit(VAccessMode::service s) { return 1u << s; }

TEST(VAccessMode, StoredForms)
{
    using S = VAccessMode;
    // The flag word keeps the bits from serviceCount upward set even when no service is enabled,
    // so each expected value has them added.
    const uint32_t high = ~0u << S::serviceCount;
    // A list led by "9" gives just the services it names. Without it, Mobile is added, and Relay
    // too when Mobile is listed: {"POP"} reads as POP and Mobile. An unknown name returns false
    // and enables nothing.
    struct Case {
        std::initializer_list<const char*> stored;
        uint32_t services;
        bool understood;
    } cases[] = {
        {{"9", "POP", "IMAP"}, bit(S::POP) | bit(S::IMAP), true},
        {{"9"}, 0, true},
        {{"9", "Nonsense"}, 0, false},
        {{"POP", "Mobile"}, bit(S::POP) | bit(S::Mobile) | bit(S::Relay), true},
        {{"POP"}, bit(S::POP) | bit(S::Mobile), true},
        {{"9", "imap"}, bit(S::IMAP), true},
    };
    for (const Case& c : cases) {
        ZBRef<ZTArray> stored = ZBRef<ZTArray>::adopt(list(c.stored));
        VAccessMode modes;
        EXPECT_EQ(modes.setSettings(stored.get()), c.understood);
        EXPECT_EQ(modes.getFlag(), c.services | high) << stored->count();
    }
    VAccessMode modes;
    // A string is not searched for service names: this text turns everything on.
    ZBRef<ZTString> text = ZBRef<ZTString>::adopt(new ZTString("whatever", ZTObject::plainObject));
    EXPECT_TRUE(modes.setSettings(text.get()));
    EXPECT_TRUE(modes.allEnabled());
    EXPECT_TRUE(modes.setSettings(nullptr));
    EXPECT_TRUE(modes.allEnabled());

    // Every service enabled one by one on a cleared set is the "All" form again.
    modes.disableAll();
    EXPECT_FALSE(modes.allEnabled());
    ZBRef<ZTObject> empty = modes.getSettings();
    ASSERT_TRUE(ZTArray::inClass(empty.get()));
    // A cleared set is still written as an array, with one element, and not as a string or null.
    EXPECT_EQ(static_cast<ZTArray*>(empty.get())->count(), 1);
    for (int s = 0; s < S::serviceCount; s++) modes.enable(static_cast<S::service>(s));
    EXPECT_TRUE(modes.allEnabled());
    ZBRef<ZTObject> all = modes.getSettings();
    ASSERT_TRUE(ZTString::inClass(all.get()));
    EXPECT_STREQ(static_cast<ZTString*>(all.get())->cString(), "All");

    // A written list reads back as the same set.
    modes.enable(S::WebSite, false);
    // With one service off, the set no longer has the string form. Comparing whole flag words
    // covers the high bits too.
    ZBRef<ZTObject> written = modes.getSettings();
    VAccessMode again;
    EXPECT_TRUE(again.setSettings(written.get()));
    EXPECT_EQ(again.getFlag(), modes.getFlag());
    // Keys match without regard to case, and -1 means no such service.
    EXPECT_EQ(VAccessMode::findKey("mobile"), S::Mobile);
    EXPECT_EQ(VAccessMode::findKey("none"), -1);
}

}  // namespace
