// The identity-provider form scanner on page fixtures: which form a page
// submits by itself, and the url-encoded fields it posts.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "api/transport.h"

namespace {

// Runs the scanner over a table of pages and compares the form it returns with the action and
// field string each row expects. Two builders write the pages that would be too long to spell out,
// one nesting a form deeply and one holding many forms. The loop gives every row a fresh session
// and form state, so no row sees what an earlier one left behind, and clears both once the checks
// have read the result.
struct Case {
    const char* name;
    const char* clientId;
    std::string page;
    const char* action;  // nullptr: nothing is submitted
    const char* fields;
};

// The divs are opened but not closed, so the form sits inside all of them when the scanner reaches
// it. With 50 levels the form must still be found; with 5000 the expected result is no form at
// all. The attribute values of the input are unquoted, which the scanner has to accept as well.
std::string deep(int levels)
{
    std::string s = "<body onload=\"document.forms[0].submit()\">";
    for (int i = 0; i < levels; ++i)
        s += "<div>";
    s += "<form action=\"https://deep/\"><input name=a value=b></form>";
    return s + "</body>";
}

std::string forms(int n)
{
    std::string s = "<body onload=\"document.forms[9].submit()\">";
    for (int i = 0; i < n; ++i)
        s += "<form id=\"f" + std::to_string(i) + "\" action=\"https://h/" + std::to_string(i) +
             "\"><input name=i value=" + std::to_string(i) + "></form>";
    return s + "</body>";
}

TEST(FormScanner, Pages)
{
    // The two rows with an empty first form differ in the client id: without one nothing is
    // returned, with "c 1" the second form is, and its fields start with client=c%201. In the
    // eleventh-form row the script names f10, yet the form expected is f9, the one the onload
    // index picks.
    const Case cases[] = {
        {"onload, hidden input escaped", "c1",
         "<html><body onload=\"document.forms[0].submit()\"><form id=\"f\" action=\"https://idp/a\">"
         "<input type=\"hidden\" name=\"SAMLResponse\" value=\"a+b\"></form></body></html>",
         "https://idp/a", "client=c1&SAMLResponse=a%2Bb"},
        {"two digits are not read", nullptr,
         "<body onload=\"document.forms[12].submit()\"><form action=\"https://x/\"><input name=a value=b></form></body>",
         nullptr, nullptr},
        {"index past the forms", nullptr,
         "<body onload=\"document.forms[3].submit()\"><form action=\"https://x/\"><input name=a value=b></form></body>",
         nullptr, nullptr},
        {"getElementById with submit()", nullptr,
         "<body><form id=\"other\" action=\"https://x/o\"><input name=o value=1></form>"
         "<form id=\"login\" action=\"https://x/l\"><input name=u value=me></form>"
         "<script>document.getElementById('login').submit();</script></body>",
         "https://x/l", "u=me"},
        {"getElementById without submit()", nullptr,
         "<body><form id=\"login\" action=\"https://x/l\"><input name=u value=me></form>"
         "<script>var f = document.getElementById('login');</script></body>",
         nullptr, nullptr},
        {"jQuery ready handler", nullptr,
         "<body><form id=\"relay\" action=\"https://x/r\"><input name=r value=1></form>"
         "<script>$(document).ready(function(){ $('#relay').submit(); });</script></body>",
         "https://x/r", "r=1"},
        {"textarea text", nullptr,
         "<body onload=\"document.forms[0].submit()\"><form action=\"https://x/t\"><input name=k value=v>"
         "<textarea name=\"note\">x y</textarea></form></body>",
         "https://x/t", "k=v&note=x%20y"},
        {"input without value adds nothing", nullptr,
         "<body onload=\"document.forms[0].submit()\"><form action=\"https://x/n\"><input name=k value=v>"
         "<input name=\"empty\"></form></body>",
         "https://x/n", "k=v"},
        {"form without fields stops the scan", nullptr,
         "<body onload=\"document.forms[1].submit()\"><form action=\"https://x/0\"></form>"
         "<form action=\"https://x/1\"><input name=a value=b></form></body>",
         nullptr, nullptr},
        {"form without fields but with a client", "c 1",
         "<body onload=\"document.forms[1].submit()\"><form action=\"https://x/0\"></form>"
         "<form action=\"https://x/1\"><input name=a value=b></form></body>",
         "https://x/1", "client=c%201&a=b"},
        {"chosen form without action", nullptr,
         "<body onload=\"document.forms[0].submit()\"><form><input name=a value=b></form></body>", nullptr, nullptr},
        {"tenth form is collected", nullptr, forms(10), "https://h/9", "i=9"},
        {"eleventh form is ignored", nullptr,
         forms(11) + "<script>document.getElementById('f10').submit()</script>", "https://h/9", "i=9"},
        {"JSON is no page", nullptr, "{\"sessionToken\":\"<form>\"}", nullptr, nullptr},
        {"empty", nullptr, "", nullptr, nullptr},
        {"moderately deep page", nullptr, deep(50), "https://deep/", "a=b"},
        {"very deep page is not walked to the end", nullptr, deep(5000), nullptr, nullptr},
    };
    for (const Case& c : cases) {
        LMRUserSession session;
        LMRUserSession_init(&session);
        // A null id must not reach strdup, whose behaviour on null is undefined; such rows expect
        // no client field.
        session.clientId = c.clientId ? strdup(c.clientId) : nullptr;
        LMRFormState st;
        const LMRForm* f = lmrScanPage(c.page.data(), c.page.size(), &st, &session);
        if (!c.action) {
            EXPECT_EQ(nullptr, f) << c.name;
        } else {
            // Ends the test on a null form, because the next two checks dereference it.
            ASSERT_NE(nullptr, f) << c.name;
            EXPECT_STREQ(c.action, f->action) << c.name;
            EXPECT_STREQ(c.fields, f->fields) << c.name;
        }
        lmrFormStateClear(&st);
        LMRUserSession_clear(&session);
    }
}

}  // namespace
