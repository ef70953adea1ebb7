// VRuleWeb: the two pages of a rule set, the list (priorities, names, removal, new rules, an
// account's vacation and redirect forms) and one rule's editor, shared by the server-wide and
// the account rules. The caller loads the template, passes the set and its "RulesAllowed"
// mode, stores the new set it gets back and shows the result; a refused submission leaves
// newRules null. Static members, constant menus, no lock. Errors: RuleNotFoundError,
// BadRuleNameError, RuleExistsError, RuleNotAllowedError, ParameterErrorCode.
#pragma once

// foundation
#include "foundation/ZTError.h"

// this folder
#include "web/VHTMLLiteral.h"

class ZBArray;
class ZTArray;
class VMutableData;
class VWebSettings;

class VRuleWeb {
public:
    static const ZTConstantString RuleNotFoundError;    // "Rule Not Found"
    static const ZTConstantString BadRuleNameError;     // "Bad Rule Name"
    static const ZTConstantString RuleExistsError;      // "Rule with this name already exists"
    // A condition or action the mode does not allow.
    static const ZTConstantString RuleNotAllowedError;

    // The modes of "RulesAllowed" ("No", "Filter Only", "All But Exec", "Any"); null stands
    // for an administrator with every right. Another text allows nothing.
    // The action keywords a mode allows: "---" first, null-terminated.
    static const char* const* getAllowedActions(const char* mode);
    static bool canModifyActions(const ZBArray* actions, const char* const* allowed);
    static bool canModifyConditions(const ZBArray* conditions, const char* const* allowed);
    static bool canModify(const ZBArray* rule, const char* const* allowed);
    // The mode of an administrator on an account's rules: null with every right (rights
    // null), "Any" with "RulesAllowed" among the domain rights, "No" without it.
    static const char* administratorMode(const ZTArray* rights);
    // A whole set given for an account: RuleNotAllowedError when a rule holds an action the
    // mode does not allow and is not kept unchanged from the stored set.
    [[nodiscard]] static ZTError checkRulesAllowed(const ZTArray* rules, const ZTArray* stored,
                                                   const char* mode);

    // The list page. newRules is null on entry and gets a new set (the caller stores and
    // releases it) when the submission changed something. ruleLink: a rule's page with "^0"
    // where its URL-escaped name goes. accountPage enables the vacation and redirect forms.
    // textsCharset: the single-byte charset of a page (WebAdmin's "ISO-8859-1"), whose posted
    // texts are stored in UTF-8, as the rules read them, and whose UTF-8 texts show by their
    // characters; null for a page whose texts come and go as they are.
    [[nodiscard]] static ZTError webRules(bool serverRules, ZTArray* rules, ZTArray*& newRules,
                                          const char* mode, bool accountPage, VHTMLLiteral ruleLink,
                                          VWebSettings* request, VMutableData* page,
                                          const char* textsCharset = nullptr);
    // One rule's page; newRules and textsCharset as above. serverRules offers the route
    // conditions and a FingerNotify address; an account's FingerNotify always notifies its last
    // login address.
    [[nodiscard]] static ZTError webRule(bool serverRules, ZTArray* rules, ZTArray*& newRules,
                                         const char* ruleName, const char* mode,
                                         VWebSettings* request, VMutableData* page,
                                         const char* textsCharset = nullptr);
};

// The first rule named so (no case), or -1.
int FindRuleByName(const ZTArray* rules, const char* name);
