// What the mail pages share: the error texts of the queue monitors, and the settings form read
// all or nothing, a refused text kept as posted.

// system
#include <gtest/gtest.h>

#include <string>

// foundation
#include "foundation/ZBAutoreleasePool.h"
#include "foundation/ZTString.h"

// kernel
#include "kernel/VSettings.h"

// web
#include "web/VMailPages.h"
#include "web/VWebForms.h"

// this folder
#include "WebTestSupport.h"

namespace {

// Checks the two things the mail pages share, error text substitution and settings forms, through
// small tables of inputs and expected results. The form test seeds a settings object, lets the
// form read the posted fields into it only when the request is an update, then compares the
// verdict, the first error, the stored values and the result text put into the page. These three
// keys serve both as field names in the query and as keys in the settings object.
constinit const ZTConstantString keyText{"Text"};
constinit const ZTConstantString keyNumber{"Number"};
constinit const ZTConstantString keyBox{"Box"};

TEST(VMailPages, ErrorTextsAreCutMarkedAndEscaped)
{
    struct Case {
        std::string given, shown;
    };
    // The cut is at 59 shown characters and comes before escaping, so an entity counts as one. In
    // the last case 57 letters leave room for two of the three characters of "<?>", hence "&lt;?"
    // with no "&gt;". A "^1" shows nothing, while "^9" is ordinary text whose caret is escaped.
    const Case cases[] = {
        {"", ""},
        {"host ^0 said ^1no", "host &lt;?&gt; said no"},
        {"<b>\"x\"</b> ^9", "&lt;b&gt;&quot;x&quot;&lt;/b&gt; &#94;9"},
        {std::string(80, 'a'), std::string(59, 'a')},
        // "^0" counts as the three characters it shows.
        {std::string(57, 'a') + "^0tail", std::string(57, 'a') + "&lt;?"},
    };
    for (const Case& c : cases) {
        VBMutableData page(64);
        page.appendHTML("[^X]");
        SubstituteErrorText(page, c.given, 'X');
        EXPECT_EQ(text(page), "[" + c.shown + "]") << c.given;
    }
}

TEST(VMailPages, TrimBlanksCutsBlanksAndTabsOnly)
{
    // A line feed is not a blank here, so "\nx" stays whole.
    for (auto [given, trimmed] : {std::pair{" \tx y\t ", "x y"}, std::pair{"  ", ""}, std::pair{"\nx", "\nx"}}) {
        std::string value = given;
        TrimBlanks(value);
        EXPECT_EQ(value, trimmed);
    }
}

TEST(VMailPages, AFormIsTakenWholeOrRefusedWithItsFirstError)
{
    ZBAutoreleasePool pool;
    struct Case {
        const char* query;
        bool accepted;
        ZTError error;
        const char* text;
        const char* number;
    };
    // "toolongtext" has 11 characters against a limit of 10, and 70 is above the maximum of 50, so
    // the seeded 3 stays. A posted form without Text is refused, but a request without Update
    // reads nothing and counts as accepted. The literal "a\x01" "b" is split because the hex
    // escape would otherwise take in the b.
    const Case cases[] = {
        {"Update=1&Text=+posted+&Number=7&Box=1", true, nullptr, "posted", "7"},
        // The refused text stays as posted for the page; the number still goes into the copy.
        {"Update=1&Text=a%01b&Number=7", false, &ControlCharactersError, "a\x01" "b", "7"},
        {"Update=1&Text=toolongtext&Number=7", false, nullptr, "toolongtext", "7"},
        {"Update=1&Text=ok&Number=70", false, nullptr, "ok", "3"},
        {"Update=1&Number=7", false, nullptr, "kept", "7"},
        {"Text=ignored&Number=9", true, nullptr, "kept", "3"},
    };
    for (const Case& c : cases) {
        TestRequest request;
        request.query(c.query);
        // Fresh seeds for each case: "kept", 3 and true differ from what the queries post, so an
        // untouched value can be told from a stored one.
        ZBRef<VSettings> shown = ZBRef<VSettings>::adopt(new VSettings(ZTObject::plainObject));
        shown->addString("kept", &keyText);
        shown->addInt(3, &keyNumber);
        shown->addBoolean(true, &keyBox);
        VModuleSettingsForm form(&request, shown.get());
        if (form.updating()) {
            form.readText(&keyText, &keyText, 10, true);
            form.readNumber(&keyNumber, &keyNumber, 0, 50);
            form.readCheckBox(&keyBox, &keyBox);
        }
        EXPECT_EQ(form.accepted(), c.accepted) << c.query;
        EXPECT_EQ(form.firstError(), c.error) << c.query;
        EXPECT_STREQ(shown->cStringForKey(&keyText), c.text) << c.query;
        EXPECT_STREQ(shown->cStringForKey(&keyNumber), c.number) << c.query;
        bool box = false;
        (void)shown->getBoolean(&box, &keyBox);
        // A check box left out of a posted form is off.
        EXPECT_EQ(box, !form.updating() || std::string(c.query).find("Box=1") != std::string::npos) << c.query;

        // The page is the marker alone, so a request that is no update must leave it empty. A
        // refusal with no error of its own shows the general text.
        VBMutableData page(64);
        page.appendHTML("^M");
        SubstituteFormResult(page, form);
        if (!form.updating()) EXPECT_EQ(text(page), "");
        else if (c.accepted) EXPECT_NE(text(page).find("Updated"), std::string::npos);
        else EXPECT_NE(text(page).find(c.error != nullptr ? c.error->cString() : "Illegal Parameter Value"), std::string::npos);
    }
}

}  // namespace
