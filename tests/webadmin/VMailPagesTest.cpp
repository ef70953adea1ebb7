// What the mail pages share: the error texts of the queue monitors, and a settings form's text
// read trimmed and checked, a refused one kept as posted.

// system
#include <gtest/gtest.h>

#include <string>

// foundation
#include "foundation/ZBAutoreleasePool.h"
#include "foundation/ZTString.h"

// kernel
#include "kernel/VSettings.h"

// web
#include "web/VWebForms.h"

// webadmin
#include "webadmin/VMailPages.h"

// this folder
#include "tests/web/WebTestSupport.h"

namespace {

constinit const ZTConstantString keyText{"Text"};
constinit const ZTConstantString keyNumber{"Number"};
constinit const ZTConstantString keyBox{"Box"};

TEST(VMailPages, ErrorTextsAreCutMarkedAndEscaped)
{
    struct Case {
        std::string given, shown;
    };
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
    for (auto [given, trimmed] : {std::pair{" \tx y\t ", "x y"}, std::pair{"  ", ""}, std::pair{"\nx", "\nx"}}) {
        std::string value = given;
        TrimBlanks(value);
        EXPECT_EQ(value, trimmed);
    }
}

TEST(VMailPages, AFormTextIsTrimmedCheckedAndKeptAsPosted)
{
    ZBAutoreleasePool pool;
    struct Case {
        const char* query;
        ZTError refusal;
        const char* text;
        const char* number;
    };
    const Case cases[] = {
        {"Update=1&Text=+posted+&Number=7&Box=1", nullptr, "posted", "7"},
        // A refused text stays as posted for the page; the number still goes into the values.
        {"Update=1&Text=a%01b&Number=7", &ControlCharactersError, "a\x01" "b", "7"},
        {"Update=1&Text=toolongtext&Number=7", &ParameterErrorCode, "toolongtext", "7"},
        {"Update=1&Text=ok&Number=70", &ParameterErrorCode, "ok", "3"},
        // An absent text keeps its value.
        {"Update=1&Number=7", nullptr, "kept", "7"},
        {"Text=ignored&Number=9", nullptr, "kept", "3"},
    };
    for (const Case& c : cases) {
        TestRequest request;
        request.query(c.query);
        ZBRef<VSettings> current = ZBRef<VSettings>::adopt(new VSettings(ZTObject::plainObject));
        current->addString("kept", &keyText);
        current->addInt(3, &keyNumber);
        current->addBoolean(true, &keyBox);
        ZBRef<VMutableData> page = ZBRef<VMutableData>::adopt(new VMutableData(64, ZTObject::plainObject));
        page->appendHTML("^M");
        VSettingsForm form(&request, page.get(), current.get());
        ReadFormText(form, &keyText, 10, true);
        form.readNumber(&keyNumber, 0, 50);
        form.readCheckBox(&keyBox);
        EXPECT_EQ(form.refusal(), c.refusal) << c.query;
        EXPECT_STREQ(form.values().cStringForKey(&keyText), c.text) << c.query;
        EXPECT_STREQ(form.values().cStringForKey(&keyNumber), c.number) << c.query;
        // A check box left out of a posted form is off.
        EXPECT_EQ(form.flag(&keyBox), !form.isUpdate() || std::string(c.query).find("Box=1") != std::string::npos)
            << c.query;

        SubstituteFormResult(form);
        if (!form.isUpdate()) EXPECT_EQ(text(*page), "");
        else if (c.refusal == nullptr) EXPECT_NE(text(*page).find("Updated"), std::string::npos);
        else EXPECT_NE(text(*page).find(c.refusal->cString()), std::string::npos) << c.query;
    }
}

}  // namespace
