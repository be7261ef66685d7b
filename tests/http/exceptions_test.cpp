// The exception family: bases, recoverable(), and a round trip through
// boost::exception_ptr to another thread with type and throw information intact.
#include "daemon/http/exceptions.h"

#include <functional>
#include <thread>

#include <boost/exception_ptr.hpp>
#include <gtest/gtest.h>

namespace {

template <class E>
std::function<void()> thrower()
{
    return [] { VOVERI_THROW(E()); };
}

struct Row {
    const char* name;
    std::function<void()> raise;
    bool recoverable;
    bool serverError;  // caught by a ServerErrorException handler
    bool internal;     // caught by an InternalServerErrorException handler
    bool proxy;        // caught by a ProxyException handler
};

TEST(Exceptions, RestFamilyBasesAndRecoverable)
{
    using namespace Sync;
    const Row rows[] = {
        {"BadRequest", thrower<BadRequestException>(), false, false, false, false},
        {"Unauthorized", thrower<UnauthorizedException>(), false, false, false, false},
        {"QuotaFull", thrower<QuotaFullException>(), true, false, false, false},
        {"AccessDenied", thrower<AccessDeniedException>(), false, false, false, false},
        {"NotFound", thrower<NotFoundException>(), false, false, false, false},
        {"IncompatibleServerVersion", thrower<IncompatibleServerVersionException>(), false, false, false, false},
        {"ResourceConflict", thrower<ResourceConflictException>(), false, false, false, false},
        {"ResourceModified", thrower<ResourceModifiedException>(), true, false, false, false},
        {"FileTooLarge", thrower<FileTooLargeException>(), false, false, false, false},
        {"Protocol", thrower<ProtocolException>(), false, false, false, false},
        {"ServerError", thrower<ServerErrorException>(), true, true, false, false},
        {"InternalServerError", thrower<InternalServerErrorException>(), true, true, true, false},
        {"ServerStackOverflow", thrower<ServerStackOverflowException>(), true, true, true, false},
        {"ServiceUnavailable", thrower<ServiceUnavailableException>(), true, true, false, false},
        {"ProxyAuthReq", thrower<ProxyAuthReqException>(), false, true, false, true},
        {"BadGateway", thrower<BadGatewayException>(), true, true, false, true},
        {"GatewayTimeout", thrower<GatewayTimeoutException>(), true, true, false, true},
    };
    for (const Row& r : rows) {
        try {
            r.raise();
        } catch (const RestException& e) {
            EXPECT_EQ(r.recoverable, e.recoverable()) << r.name;
            EXPECT_EQ(r.serverError, dynamic_cast<const ServerErrorException*>(&e) != nullptr) << r.name;
            EXPECT_EQ(r.internal, dynamic_cast<const InternalServerErrorException*>(&e) != nullptr) << r.name;
            EXPECT_EQ(r.proxy, dynamic_cast<const ProxyException*>(&e) != nullptr) << r.name;
            EXPECT_NE(nullptr, dynamic_cast<const Voveri::Exception*>(&e)) << r.name;
            EXPECT_NE(nullptr, boost::get_error_info<boost::throw_line>(e)) << r.name;
            EXPECT_NE(nullptr, boost::get_error_info<Voveri::errinfo_backtrace>(e)) << r.name;
        }
    }
}

TEST(Exceptions, OtherFamiliesAreNotRestExceptions)
{
    using namespace Sync;
    const std::function<void()> others[] = {
        [] { VOVERI_THROW(Connection::CurlException(CURLE_COULDNT_CONNECT)); },
        thrower<Connection::TimedOutException>(),
        thrower<InvalidValueException>(),
        thrower<XmlParsingException>(),
        thrower<FileModifiedException>(),
        thrower<HashMismatchException>(),
        thrower<RootVolumeIsGoneException>(),
    };
    for (const auto& raise : others) {
        try {
            raise();
        } catch (const RestException&) {
            ADD_FAILURE() << "caught as a status exception";
        } catch (const Voveri::Exception& e) {
            const bool transport = dynamic_cast<const Connection::HttpConnectionException*>(&e) != nullptr;
            const bool engine = dynamic_cast<const Sync::Exception*>(&e) != nullptr;
            const bool invalid = dynamic_cast<const InvalidValueException*>(&e) != nullptr;
            EXPECT_EQ(1, transport + engine + invalid);
        }
    }
}

TEST(Exceptions, ExceptionPtrRoundTripKeepsTypeAndInformation)
{
    boost::exception_ptr stored;
    int line = 0;
    try {
        line = __LINE__ + 1;
        VOVERI_THROW(Sync::XmlParsingException() << Sync::XmlParserCode(76));
    } catch (...) {
        stored = boost::current_exception();
    }
    ASSERT_TRUE(stored);
    bool caught = false;
    std::thread other([&] {
        try {
            boost::rethrow_exception(stored);
        } catch (const Sync::Exception& e) {
            caught = dynamic_cast<const Sync::XmlParsingException*>(&e) != nullptr;
            const int* code = boost::get_error_info<Sync::XmlParserCode>(e);
            const int* thrownAt = boost::get_error_info<boost::throw_line>(e);
            caught = caught && code && *code == 76 && thrownAt && *thrownAt == line &&
                     boost::get_error_info<Voveri::errinfo_backtrace>(e);
        } catch (...) {
        }
    });
    other.join();
    EXPECT_TRUE(caught);

    try {
        VOVERI_THROW(Sync::Connection::CurlException(CURLE_SSL_CONNECT_ERROR));
    } catch (...) {
        stored = boost::current_exception();
    }
    try {
        boost::rethrow_exception(stored);
    } catch (const Sync::Connection::CurlException& e) {
        EXPECT_EQ(CURLE_SSL_CONNECT_ERROR, e.code());
    }
}

}  // namespace
