// Sign-in records.
#include <gtest/gtest.h>

#include "daemon/core/credentials.h"

namespace {

TEST(Credentials, UserIsLowerCasedByteByByteInTheClassicLocale)
{
    struct {
        const char* user;
        const char* lower;
    } cases[] = {
        {"Alice.Smith@Example.COM", "alice.smith@example.com"},
        // "ÄNNE": the UTF-8 bytes of Ä stay as they are, the ASCII capitals change.
        {"\xC3\x84NNE", "\xC3\x84nne"},
        {"", ""},
    };
    for (const auto& c : cases) {
        Sync::Credentials cred;
        cred.setUser(c.user);
        EXPECT_EQ(c.user, cred.user());
        EXPECT_EQ(c.lower, cred.userLowercase());
    }
}

TEST(Credentials, CertificatesKeepOrderWithoutEmptiesOrDuplicates)
{
    Sync::LumoraSuiteCredentials cred;
    cred.addCertificate("PEM-A");
    cred.addCertificate("");
    cred.addCertificate("PEM-B");
    cred.addCertificate("PEM-A");
    cred.addCertificate("PEM-a");  // differs in one byte: a new text
    ASSERT_EQ(3u, cred.certificates().size());
    EXPECT_EQ("PEM-A", cred.certificates()[0]);
    EXPECT_EQ("PEM-B", cred.certificates()[1]);
    EXPECT_EQ("PEM-a", cred.certificates()[2]);
    // Plain values: a copy is independent.
    Sync::LumoraSuiteCredentials copy = cred;
    copy.addCertificate("PEM-C");
    EXPECT_EQ(3u, cred.certificates().size());
}

}  // namespace
