// The rule pages for every "RulesAllowed" mode, as the account pages will use them: what each
// mode may see and change, the vacation and redirect forms, the account's FingerNotify without
// an address, and submissions outside the mode refused whole.

// system
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

// foundation
#include "foundation/ZTArray.h"
#include "foundation/ZTString.h"

// web
#include "web/VRuleWeb.h"
#include "web/VWebForms.h"

// this folder
#include "WebTestSupport.h"

namespace {

// A rule set in the property-list text.
ZBRef<ZTArray> rules(const char* text)
{
    // The reader reports through error and hands back an array that adopt takes over, so the ZBRef
    // holds its reference and callers need not release it. A malformed set is reported here with
    // its text; the check does not stop the test, so whatever was read is still returned.
    ZTError error = nullptr;
    const char* cursor = text;
    ZBRef<ZTArray> read = ZBRef<ZTArray>::adopt(ZTArray::readFromCString(&cursor, error, ZTObject::plainObject));
    EXPECT_EQ(error, nullptr) << text;
    return read;
}

// A set written back compactly: (a,(b,c)).
std::string shown(const ZTObject* object)
{
    // A null object gives the same word that an unset ListPage::stored holds.
    if (object == nullptr) return "null";
    if (ZTArray::inClass(object)) {
        auto* array = static_cast<const ZTArray*>(object);
        std::string out = "(";
        // The comma goes before each element but the first, so an empty array comes out as "()".
        for (int i = 0; i < array->count(); i++) out += (i ? "," : "") + shown(array->objectAtIndex(i));
        return out + ")";
    }
    // Whatever is not an array is cast to a string without a check, so sets shown here may hold
    // only arrays and strings. Quotes are not written back: "Store in" reads Store in, as the
    // expected texts below have it.
    return static_cast<const ZTString*>(object)->cString();
}

// The brackets let a test tell an empty group, "[]", from a missing one. The words the tests
// search for, such as RNUM, View and Edit, are not in the template, so a match comes from what
// webRules put in.
constexpr VHTMLLiteral listTemplate{"[^c^E^C^c]<T>^U</T>[^V|^T|^L][^R^f^r^h:^F^R]"};
// Holds no "<b>", "<TEXTAREA" or "Update" of its own, so the editor test can search the page for
// them.
constexpr VHTMLLiteral ruleTemplate{"^N/^P<C>^U</C><A>^W</A>^B"};

// stored stays "null" when the call hands back no changed set, which differs from "()", an empty
// set to be stored.
struct ListPage {
    ZTError result = nullptr;
    std::string page;
    std::string stored = "null";
};

// Runs one request against the list page. account goes in twice: negated as the first argument,
// the place where rule() passes server, and as it is after the mode.
ListPage list(const char* set, const char* mode, bool account, const std::string& query = "")
{
    ZBRef<ZTArray> given = rules(set);
    TestRequest request;
    if (!query.empty()) request.query(query);
    // The template must be in the buffer before the call, since webRules fills the marks it finds
    // in the page it is given.
    VDataPtr page(1024);
    page->appendHTML(listTemplate);
    ZTArray* changed = nullptr;
    ListPage out;
    out.result = VRuleWeb::webRules(!account, given.get(), changed, mode, account, "Rule/^0.html", &request,
                                    page.get());
    out.page = text(*page);
    // The changed set belongs to the caller: it is written out first and released after that. The
    // release also runs when nothing changed and the pointer is null.
    if (changed != nullptr) out.stored = shown(changed);
    ZTObject::release(changed);
    return out;
}

// The same steps for the editor page of the rule called name; here the server flag is given
// directly, so an account's page passes false.
ListPage rule(const char* set, const char* name, const char* mode, bool server, const std::string& query = "")
{
    ZBRef<ZTArray> given = rules(set);
    TestRequest request;
    if (!query.empty()) request.query(query);
    VDataPtr page(1024);
    page->appendHTML(ruleTemplate);
    ZTArray* changed = nullptr;
    ListPage out;
    out.result = VRuleWeb::webRule(server, given.get(), changed, name, mode, &request, page.get());
    out.page = text(*page);
    if (changed != nullptr) out.stored = shown(changed);
    ZTObject::release(changed);
    return out;
}

// Each rule is (priority, name, conditions, actions). The order counts: tests address filter as 0
// and "run it" as 1, both by index and in the posted row fields. The blank in "run it" shows up as
// "+" in links.
const char* const set =
    "((5, filter, ((Subject, is, \"*spam*\")), ((\"Store in\", Junk))), "
    "(3, \"run it\", (), ((Execute, \"/bin/true\"))), "
    "(1, \"#Redirect\", ((\"Human Generated\", \"---\")), ((\"Redirect to\", \"x@example.test\"))))";

TEST(RuleModes, AllowedActionsAndWhatEachMayChange)
{
    // Entry 1 is where the lists part, so it identifies the list chosen. A null mode gives the
    // administrator's list, and "all but exec" in small letters shows that the mode's case is
    // ignored.
    EXPECT_STREQ(VRuleWeb::getAllowedActions(nullptr)[1], "Write To Log");
    EXPECT_STREQ(VRuleWeb::getAllowedActions("Any")[1], "Execute");
    EXPECT_STREQ(VRuleWeb::getAllowedActions("all but exec")[1], "Redirect to");
    EXPECT_STREQ(VRuleWeb::getAllowedActions("Filter Only")[1], "Store in");
    // An unknown or empty mode gets no more than "No" does, so a misspelt setting closes the page
    // instead of opening it.
    for (const char* nothing : {"No", "Bogus", ""}) EXPECT_EQ(VRuleWeb::getAllowedActions(nothing)[1], nullptr);
    ZBRef<ZTArray> given = rules(set);
    struct Case {
        const char* mode;
        bool filter, execute;
    };
    // The filter rule only stores, so every mode but "No" may change it. The other one executes a
    // program, which leaves it to the administrator and "Any".
    for (const Case& c : {Case{nullptr, true, true}, Case{"Any", true, true}, Case{"All But Exec", true, false},
                          Case{"Filter Only", true, false}, Case{"No", false, false}}) {
        const char* const* allowed = VRuleWeb::getAllowedActions(c.mode);
        EXPECT_EQ(VRuleWeb::canModify(given->arrayAtIndex(0), allowed), c.filter) << (c.mode ? c.mode : "admin");
        EXPECT_EQ(VRuleWeb::canModify(given->arrayAtIndex(1), allowed), c.execute) << (c.mode ? c.mode : "admin");
    }
    // The search ignores case and gives the rule's index, or -1 when no rule has the name.
    EXPECT_EQ(FindRuleByName(given.get(), "RUN IT"), 1);
    EXPECT_EQ(FindRuleByName(given.get(), "none"), -1);
}

TEST(RuleList, ModeNoShowsViewsAndStillSetsTheVacation)
{
    ListPage shownPage = list(set, "No", true);
    // Without RNUM fields the page posts no rows, which is why the update below must not take
    // missing rows for deleted rules.
    EXPECT_EQ(shownPage.page.find("RNUM"), std::string::npos);
    EXPECT_EQ(shownPage.page.find("Create"), std::string::npos);
    EXPECT_NE(shownPage.page.find("[]"), std::string::npos);
    EXPECT_NE(shownPage.page.find("<A HREF=\"Rule/run+it.html\">View</A>"), std::string::npos) << shownPage.page;
    EXPECT_EQ(shownPage.page.find(">Edit<"), std::string::npos);
    // The redirect form is read-only: signs, no boxes; it stays.
    EXPECT_NE(shownPage.page.find("[+++:x@example.test]"), std::string::npos) << shownPage.page;
    // A vacation text with the box unchecked stores a disabled rule; no rows are posted, none lost.
    ListPage vacation = list(set, "No", true, "Update=1&VacationText=Away");
    EXPECT_EQ(vacation.result, nullptr);
    // Priority 0 is the disabled state; the same form posted with Vacation=1 stores priority 1, as
    // the test of the large priority shows.
    EXPECT_NE(vacation.stored.find("(0,#Vacation,((Human Generated,---)),((Reply with,Away)))"), std::string::npos)
        << vacation.stored;
    EXPECT_NE(vacation.stored.find("run it"), std::string::npos);
    // Starts from a set holding just the vacation rule. An empty text removes that rule, and the
    // result is "()", a set to store, not "null".
    ListPage cleared = list(vacation.stored == "null" ? set : "((0, \"#Vacation\", (), ((\"Reply with\", Away))))",
                            "No", true, "Update=1&VacationText=");
    EXPECT_EQ(cleared.stored, "()");
    // Creating is not offered, and not taken.
    EXPECT_EQ(list(set, "No", true, "Create=1&NewName=new").stored, "null");
}

TEST(RuleList, FilterOnlyEditsFilterRulesAndKeepsTheRedirect)
{
    ListPage page = list(set, "Filter Only", true);
    // Edit or View is chosen for each rule by its actions: filter only stores, while "run it"
    // executes.
    EXPECT_NE(page.page.find("<A HREF=\"Rule/filter.html\">Edit</A>"), std::string::npos);
    EXPECT_NE(page.page.find("<A HREF=\"Rule/run+it.html\">View</A>"), std::string::npos);
    EXPECT_NE(page.page.find("[+++:x@example.test]"), std::string::npos) << page.page;
    // An update of the list keeps the redirect rule it may not change.
    ListPage update = list(set, "Filter Only", true,
                           "Update=1&RNUM=0&o000000=filter&p000000=2&n000000=filter&RNUM=1&o000001=run+it&p000001=3&n000001=run+it");
    // The post has rows for rules 0 and 1 but none for the redirect rule at index 2, which must
    // come through all the same.
    EXPECT_NE(update.stored.find("(1,#Redirect,((Human Generated,---)),((Redirect to,x@example.test)))"),
              std::string::npos) << update.stored;
    // The row's p field moved the rule from priority 5 to 2.
    EXPECT_NE(update.stored.find("(2,filter,"), std::string::npos);
}

TEST(RuleList, RedirectFormAndNamesAsATable)
{
    struct Case {
        const char* query;
        ZTError result;
        const char* stored;
    };
    // In the redirect rows Redirect=1 gives priority 1 and its absence 0, and RedirHuman adds the
    // condition. RedirDiscard works the other way round: ticked, it leaves the Discard action out,
    // so the first row has (Discard,---) and the second has not.
    const Case cases[] = {
        {"Update=1&RedirectText=a@b.test&RedirHuman=1&Redirect=1", nullptr,
         "((1,#Redirect,((Human Generated,---)),((Redirect to,a@b.test),(Discard,---))))"},
        {"Update=1&RedirectText=a@b.test&RedirDiscard=1", nullptr, "((0,#Redirect,(),((Redirect to,a@b.test))))"},
        {"Create=1&NewName=Other", &CreatedResultCode, "((5,spam,(),()),(5,Other,(),()))"},
        {"Create=1&NewName=SPAM", &VRuleWeb::RuleExistsError, "null"},
        {"Create=1&NewName=My%3CRule%3E", &VRuleWeb::BadRuleNameError, "null"},
        {"Create=1&NewName=+%09+", &VRuleWeb::BadRuleNameError, "null"},
        {"Update=1&RNUM=0&o000000=spam&p000000=5&n000000=a%5Cb", &VRuleWeb::BadRuleNameError, "null"},
    };
    // A created rule is appended with priority 5 and no conditions or actions. "SPAM" collides
    // with spam because case is ignored. "+%09+" decodes to blank, tab, blank and counts as no
    // name, and a backslash is refused in a renamed row as well.
    for (const Case& c : cases) {
        // Creating and renaming need a rule to collide with or to rename; the redirect rows start
        // from an empty set, so the whole stored text can be compared.
        const char* given = std::string(c.query).find("Create") != std::string::npos ||
                                    std::string(c.query).find("RNUM") != std::string::npos
                                ? "((5, spam, (), ()))"
                                : "()";
        // Only the redirect rows run as an account page; the others run as the server-wide one.
        ListPage page = list(given, nullptr, std::string(c.query).find("Redirect") != std::string::npos,
                             c.query);
        // Results are compared by address. Success is not always null: a created rule is reported
        // as CreatedResultCode.
        EXPECT_EQ(page.result, c.result) << c.query;
        EXPECT_EQ(page.stored, c.stored) << c.query;
    }
}

TEST(RuleList, APriorityStoredAboveTheMenuPostsBackUnchanged)
{
    const char* given = "((200, big, (), ()))";
    // The priority is left open at the end, so the two posts below differ in the row by that
    // number alone.
    const std::string row = "Update=1&RNUM=0&o000000=big&n000000=big&p000000=";
    ListPage kept = list(given, nullptr, true, row + "200&Vacation=1&VacationText=away");
    EXPECT_EQ(kept.result, nullptr);
    // 200 is accepted because the rule already has it; 300, posted for the same rule, is not.
    EXPECT_NE(kept.stored.find("(200,big,(),())"), std::string::npos) << kept.stored;
    EXPECT_NE(kept.stored.find("(1,#Vacation,"), std::string::npos) << kept.stored;
    // Another number outside the menu is still refused.
    ListPage forged = list(given, nullptr, true, row + "300");
    EXPECT_EQ(forged.result, &ParameterErrorCode);
    // One bad row refuses the whole submission.
    EXPECT_EQ(forged.stored, "null");
}

// Sets written by the CLI may hold names the page would not give: the same name twice, a name
// longer than the name field, a name with a character the page refuses. Posted back as shown,
// every rule stays as it was.
TEST(RuleList, RowsPostedBackAsShownKeepEveryRule)
{
    const std::string longName(120, 'L');
    struct Case {
        std::string set;
        std::vector<std::string> names;
    };
    // The two dup rules differ in condition and action, so a row matched by name alone would lose
    // One or Two and show in the comparison.
    const Case cases[] = {
        {"((5, dup, ((Subject, is, one)), ((\"Store in\", One))), (4, dup, ((Subject, is, two)), "
         "((\"Store in\", Two))))",
         {"dup", "dup"}},
        {"((5, " + longName + ", ((Subject, is, one)), ()), (4, short, (), ()))", {longName, "short"}},
        {"((5, \"a<b\", ((Subject, is, one)), ()))", {"a<b"}},
    };
    for (const Case& c : cases) {
        // The vacation text gives the post a real change, so a whole set comes back to compare.
        std::string query = "Update=1&VacationText=away";
        for (size_t i = 0; i < c.names.size(); i++) {
            char key[24];
            std::string value;
            for (char ch : c.names[i]) {
                char hex[4];
                // Every byte is escaped, so "<" goes as %3C and no character of a name can split
                // the query. The cast keeps a byte above 127 from being printed as a negative
                // number; hex has room for "%", two digits and the closing null.
                std::snprintf(hex, sizeof hex, "%%%02X", static_cast<unsigned char>(ch));
                value += hex;
            }
            int n = int(i);
            query += "&RNUM=" + std::to_string(n);
            // The three calls share one key buffer, so each statement copies the key into query
            // before the next call writes over it. Row 1 gives o000001, n000001 and p000001.
            query += std::string("&") + FormIndexedLetterKey(&key, n, 'o') + "=" + value;
            query += std::string("&") + FormIndexedLetterKey(&key, n, 'n') + "=" + value;
            // These must match the priorities in the cases above, 5 for the first rule and 4 for
            // the second.
            query += std::string("&") + FormIndexedLetterKey(&key, n, 'p') + "=" + (i == 0 ? "5" : "4");
        }
        ListPage page = list(c.set.c_str(), nullptr, true, query);
        EXPECT_EQ(page.result, nullptr) << c.set;
        std::string before = shown(rules(c.set.c_str()).get());
        // The set's closing parenthesis is cut off and put back after the new rule:
        // "((4,short,(),()))" would become "((4,short,(),()),(0,#Vacation,...))". The vacation
        // rule therefore comes last.
        std::string kept =
            before.substr(0, before.size() - 1) + ",(0,#Vacation,((Human Generated,---)),((Reply with,away))))";
        EXPECT_EQ(page.stored, kept) << c.set;
    }
}

TEST(RuleEditor, AccountRulesAndTheirModes)
{
    // The values of the second rule carry markup on purpose: its "</pre>" would end the block the
    // view page shows it in.
    const char* const account = "((5, tell, (), ((FingerNotify, \"10.1.2.3\"))), "
                                "(4, shown, ((Subject, is, \"<b>bold</b>\")), ((Mark, \"</pre><i>x\"))))";
    // An account's FingerNotify has no address field, and a posted one is not kept.
    ListPage page = rule(account, "tell", "Any", false);
    // Its row names the address it uses; the one text area is the empty row's.
    EXPECT_NE(page.page.find("(the account's last login address)"), std::string::npos) << page.page;
    // First and last match at the same place means there is no second text area.
    EXPECT_EQ(page.page.find("<TEXTAREA"), page.page.rfind("<TEXTAREA")) << page.page;
    EXPECT_EQ(page.page.find("10.1.2.3"), std::string::npos);
    EXPECT_EQ(page.page.find("Any Route"), std::string::npos);
    char index[16];
    // A posted action is its index in the mode's own list, so the number is looked up instead of
    // written out.
    std::snprintf(index, sizeof index, "%d", GetEnumIndex(VRuleWeb::getAllowedActions("Any"), "FingerNotify"));
    ListPage posted = rule(account, "tell", "Any", false,
                           std::string("Update=1&ANUM=0&a000000=") + index + "&r000000=192.0.2.1");
    EXPECT_EQ(posted.result, nullptr);
    EXPECT_NE(posted.stored.find("(5,tell,(),((FingerNotify)))"), std::string::npos) << posted.stored;
    // The server-wide page keeps the address and offers the routes.
    ListPage server = rule(account, "tell", nullptr, true);
    EXPECT_NE(server.page.find("10.1.2.3</TEXTAREA>"), std::string::npos) << server.page;
    EXPECT_NE(server.page.find("Any Route"), std::string::npos);
    // The action menu counts the mode's own actions: one past them is refused, nothing stored.
    int actions = 0;
    while (VRuleWeb::getAllowedActions("All But Exec")[actions] != nullptr) actions++;
    // With n actions the valid numbers are 0 to n-1, so the count itself is the first one outside.
    std::snprintf(index, sizeof index, "%d", actions);
    ListPage refused = rule(account, "shown", "All But Exec", false,
                            std::string("Update=1&ANUM=0&a000000=") + index + "&r000000=/bin/sh");
    EXPECT_EQ(refused.result, &VRuleWeb::RuleNotAllowedError);
    EXPECT_EQ(refused.stored, "null");
    // A route condition on an account rule is outside the account's menu.
    ListPage route = rule(account, "shown", "Any", false, "Update=1&CNUM=0&c000000=20&o000000=0&p000000=x");
    EXPECT_EQ(route.result, &VRuleWeb::RuleNotAllowedError);
    // View only: the values escaped, the caller's name too.
    ListPage view = rule(account, "shown", "No", false);
    EXPECT_NE(view.page.find("&lt;b&gt;bold&lt;/b&gt;"), std::string::npos) << view.page;
    EXPECT_NE(view.page.find("<PRE>&lt;/pre&gt;&lt;i&gt;x</PRE>"), std::string::npos) << view.page;
    EXPECT_EQ(view.page.find("<b>"), std::string::npos);
    // A page that can only be viewed has no button to submit.
    EXPECT_EQ(view.page.find("Update"), std::string::npos);
    // Even the server-wide page without a mode reports a name that is not in the set.
    EXPECT_EQ(rule(account, "none", nullptr, true).result, &VRuleWeb::RuleNotFoundError);
}

}  // namespace
