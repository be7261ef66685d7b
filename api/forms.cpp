// Identity-provider pages that post a form back by themselves: the scanner
// collects the page's forms and notes which one the page would submit.

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include <libxml/HTMLparser.h>
#include <libxml/tree.h>

#include "api/transport.h"

namespace {

// The first two bits drive the scan itself. The others record which elements enclose the current
// node, so a text node can tell that it sits inside a textarea or script.
enum : unsigned short {
    kReady = 1,
    kScanning = 2,
    kInBody = 4,
    kInForm = 8,
    kInInput = 16,
    kInTextarea = 32,
    kInScript = 64,
};

// Deeper pages are not walked further: the HTML parser bounds its own tree
// depth, but a hostile page must not be able to exhaust the stack here.
constexpr int kMaxScanDepth = 128;

// The compare is case-sensitive because libxml2's HTML parser stores element names in lower case.
// Other nodes give 0, which leaves the flags untouched when it is set and later restored.
unsigned short kindOf(const xmlNode* n)
{
    if (n->type != XML_ELEMENT_NODE || !n->name)
        return 0;
    const char* name = reinterpret_cast<const char*>(n->name);
    if (strcmp(name, "body") == 0)
        return kInBody;
    if (strcmp(name, "form") == 0)
        return kInForm;
    if (strcmp(name, "input") == 0)
        return kInInput;
    if (strcmp(name, "textarea") == 0)
        return kInTextarea;
    if (strcmp(name, "script") == 0)
        return kInScript;
    return 0;
}

bool isTextLike(const xmlNode* n)
{
    return n && (n->type == XML_TEXT_NODE || n->type == XML_CDATA_SECTION_NODE);
}

std::string nodeText(const xmlNode* n)
{
    return n && n->content ? std::string(reinterpret_cast<const char*>(n->content)) : std::string();
}

// libxml2 keeps an attribute's value as child nodes, possibly several, so the pieces are joined.
// An attribute without a value gives an empty string.
std::string attributeValue(const xmlAttr* a)
{
    std::string out;
    for (const xmlNode* c = a->children; c; c = c->next)
        if (c->content)
            out += reinterpret_cast<const char*>(c->content);
    return out;
}

// The field owns malloc memory and may be NULL beforehand. The value is a separate std::string, so
// freeing the old text first cannot destroy the new one.
void replace(char*& field, const std::string& value)
{
    free(field);
    field = strdup(value.c_str());
}

// The id after `marker`: leading characters of `skip` dropped, then up to
// the next character of `stop`.
std::string idAfter(const std::string& text, size_t at, const char* skip, const char* stop)
{
    // With "('f1').submit()" after the marker, the skip set drops "('" and the stop set ends at
    // the next quote, giving "f1". If nothing is left after skipping, the result is empty and
    // callers keep the id they had.
    size_t i = at;
    while (i < text.size() && strchr(skip, text[i]))
        ++i;
    size_t end = i;
    while (end < text.size() && !strchr(stop, text[end]))
        ++end;
    return text.substr(i, end - i);
}

// Both script styles are tried for one script element. The call for the element itself looks at
// its first child for the jQuery ready handler; the later call for the CDATA child looks for
// getElementById together with submit(). A later match replaces an earlier one.
void scanScript(const xmlNode* n, const xmlNode* first, LMRFormState* st)
{
    static const char kQuotes[] = "()'\" ";
    if (first && first->type == XML_CDATA_SECTION_NODE && isTextLike(n)) {
        const std::string code = nodeText(n);
        if (code.find("submit()") != std::string::npos) {
            const char* marker = "document.getElementById";
            const size_t at = code.find(marker);
            if (at != std::string::npos) {
                const std::string id = idAfter(code, at + strlen(marker), kQuotes, kQuotes);
                if (!id.empty())
                    replace(st->scriptFormId, id);
            }
        }
        return;
    }
    if (isTextLike(n->children)) {
        const std::string code = nodeText(n->children);
        const char* marker = "$(document).ready(function(){";
        const size_t at = code.find(marker);
        if (at != std::string::npos) {
            const std::string id = idAfter(code, at + strlen(marker), "$()'# \t\r\n", kQuotes);
            if (!id.empty())
                replace(st->scriptFormId, id);
        }
    }
}

// While a skipped form is open this gives NULL, so its inputs are not added to the last form that
// was collected.
LMRForm* currentForm(LMRFormState* st)
{
    if (st->formCount == 0 || st->skippedForms > 0)
        return nullptr;
    return &st->forms[st->formCount - 1];
}

// The value must arrive already escaped. Adding "user" and "x" to "client=abc" gives
// "client=abc&user=x".
void appendField(LMRForm* form, const std::string& name, const std::string& value)
{
    std::string fields = form->fields ? form->fields : "";
    if (!fields.empty())
        fields += "&";
    fields += name + "=" + value;
    replace(form->fields, fields);
}

}  // namespace

// Old contents are overwritten without being freed, so a state that was used before must go
// through lmrFormStateClear first. The index starts at -1 because 0 would mean the page's first
// form.
void lmrFormStateInit(LMRFormState* st, LMRUserSession* session)
{
    if (!st)
        return;
    memset(st, 0, sizeof(*st));
    st->autoSubmitIndex = -1;
    st->session = session;
}

// Frees the copied strings but not the session, which is only borrowed. Because everything is
// zeroed afterwards, a second call is harmless.
void lmrFormStateClear(LMRFormState* st)
{
    if (!st)
        return;
    for (int i = 0; i < st->formCount && i < LMR_MAX_FORMS; ++i) {
        free(st->forms[i].action);
        free(st->forms[i].fields);
        free(st->forms[i].id);
    }
    free(st->scriptFormId);
    memset(st, 0, sizeof(*st));
    st->autoSubmitIndex = -1;
}

void lmrScanHtmlForms(xmlNode* node, LMRFormState* st, const char* parentFieldName)
{
    if (!st)
        return;
    // Sets up a state that was only zeroed. kReady stays set, so nested calls neither reset the
    // index nor restart a scan that has been stopped.
    if (!(st->flags & kReady)) {
        st->autoSubmitIndex = -1;
        st->flags |= kReady | kScanning;
    }
    if (st->depth >= kMaxScanDepth)
        return;
    ++st->depth;
    xmlNode* first = node;
    // Testing kScanning here lets a stop requested deep in the tree end the loops of all outer
    // levels too.
    for (xmlNode* n = node; n && (st->flags & kScanning); n = n->next) {
        const unsigned short kind = kindOf(n);
        const unsigned short before = st->flags;
        bool collectedForm = false;
        bool skippedForm = false;
        if (kind == kInForm) {
            // skippedForms counts the skipped forms currently open, so a form nested inside a
            // skipped one is skipped as well.
            if (st->formCount < LMR_MAX_FORMS && st->skippedForms == 0) {
                LMRForm& f = st->forms[st->formCount++];
                memset(&f, 0, sizeof(f));
                if (st->session && st->session->clientId)
                    f.fields = strdup(("client=" + lmrEscape(st->session->clientId)).c_str());
                collectedForm = true;
            } else {
                skippedForm = true;
                ++st->skippedForms;
            }
        }
        st->flags |= kind;

        std::string fieldName, fieldValue;
        bool hasName = false, hasValue = false;
        if (n->type == XML_ELEMENT_NODE && !skippedForm) {
            for (const xmlAttr* a = n->properties; a; a = a->next) {
                if (!a->name)
                    continue;
                const char* an = reinterpret_cast<const char*>(a->name);
                const std::string v = attributeValue(a);
                if (kind == kInBody && strcmp(an, "onload") == 0) {
                    static const char kPrefix[] = "document.forms[";
                    const size_t p = sizeof(kPrefix) - 1;
                    // For "document.forms[2].submit()" the digit sits right after the prefix and
                    // gives index 2. Only one digit is accepted, as "]" must follow it; text after
                    // the call, such as a semicolon, is allowed.
                    if (v.compare(0, p, kPrefix) == 0 && v.size() > p && v[p] >= '0' && v[p] <= '9' &&
                        v.compare(p + 1, 10, "].submit()") == 0)
                        st->autoSubmitIndex = v[p] - '0';
                } else if (kind == kInForm && collectedForm) {
                    if (strcmp(an, "id") == 0)
                        replace(st->forms[st->formCount - 1].id, v);
                    else if (strcmp(an, "action") == 0)
                        replace(st->forms[st->formCount - 1].action, v);
                } else if ((kind == kInInput || kind == kInTextarea) && strcmp(an, "name") == 0) {
                    fieldName = v;
                    hasName = true;
                } else if (kind == kInInput && strcmp(an, "value") == 0) {
                    fieldValue = lmrEscape(v.c_str());
                    hasValue = true;
                }
            }
        }
        // A textarea's value is its first text child, while its name was read one level up and
        // arrives as parentFieldName. The textarea element has a name but no value, so it appends
        // nothing itself.
        if ((st->flags & kInTextarea) && parentFieldName && n == first && n->type == XML_TEXT_NODE) {
            fieldName = parentFieldName;
            hasName = true;
            fieldValue = lmrEscape(nodeText(n).c_str());
            hasValue = true;
        }
        if (st->flags & kInScript)
            scanScript(n, first, st);
        if ((kind == kInInput || (st->flags & kInTextarea)) && hasName && hasValue)
            if (LMRForm* f = currentForm(st))
                appendField(f, fieldName, fieldValue);

        // fieldName outlives the nested call, so passing its buffer down is valid.
        if ((st->flags & kScanning) && n->children)
            lmrScanHtmlForms(n->children, st, hasName ? fieldName.c_str() : nullptr);

        // A collected form that ends with no fields stops the whole scan. With a client id in the
        // session, fields starts as "client=..." and is not empty.
        if (collectedForm) {
            const LMRForm& f = st->forms[st->formCount - 1];
            if (!f.fields || !*f.fields)
                st->flags &= static_cast<unsigned short>(~kScanning);
        }
        if (skippedForm)
            --st->skippedForms;
        // Restore the kind bit as it was outside this element (nested
        // elements of one kind keep the outer one's bit).
        st->flags = static_cast<unsigned short>((st->flags & ~kind) | (before & kind));
    }
    --st->depth;
}

// An onload index takes precedence over a script id. If it is out of range, say 2 with two forms,
// nothing is chosen and the id is not tried. The result points into the state and is valid until
// that is cleared.
const LMRForm* lmrChooseForm(const LMRFormState* st)
{
    if (!st)
        return nullptr;
    const LMRForm* chosen = nullptr;
    if (st->autoSubmitIndex >= 0) {
        if (st->autoSubmitIndex < st->formCount)
            chosen = &st->forms[st->autoSubmitIndex];
    } else if (st->scriptFormId && st->formCount > 0) {
        for (int i = 0; i < st->formCount; ++i)
            if (st->forms[i].id && strcmp(st->forms[i].id, st->scriptFormId) == 0) {
                chosen = &st->forms[i];
                break;
            }
    }
    if (chosen && !chosen->action)
        return nullptr;
    return chosen;
}

namespace {
bool containsFormTag(const char* body, size_t length)
{
    static const char kTag[] = "<form";
    const size_t n = sizeof(kTag) - 1;
    const char* p = body;
    const char* end = body + length;
    while (p + n <= end) {
        const char* lt = static_cast<const char*>(memchr(p, '<', static_cast<size_t>(end - p)));
        // A "<" too close to the end for the whole tag means later ones are too, and this keeps
        // the compare within the buffer.
        if (!lt || lt + n > end)
            return false;
        if (strncasecmp(lt, kTag, n) == 0)
            return true;
        p = lt + 1;
    }
    return false;
}
}  // namespace

// The state is initialised even when no form is found, so callers can always clear it afterwards.
const LMRForm* lmrScanPage(const char* body, size_t length, LMRFormState* st, LMRUserSession* session)
{
    lmrFormStateInit(st, session);
    // Only form elements can be submitted: a reply without one (every JSON
    // reply) needs no HTML parse.
    if (!body || length == 0 || !containsFormTag(body, length))
        return nullptr;
    const int size = length > 0x7fffffffu ? 0x7fffffff : static_cast<int>(length);
    htmlDocPtr doc = htmlReadMemory(body, size, nullptr, "UTF-8",
                                    HTML_PARSE_NOBLANKS | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING |
                                        HTML_PARSE_NONET);
    if (!doc)
        return nullptr;
    lmrScanHtmlForms(xmlDocGetRootElement(doc), st, nullptr);
    // The document can be freed before choosing because the scan copied every string it kept.
    xmlFreeDoc(doc);
    return lmrChooseForm(st);
}
