#pragma once
// The engine's exception family.
//
// Callers tell failures apart only by the dynamic type they catch, so the class
// names, their bases and the order of derivation are part of the interface.
// No class carries an HTTP status, a URI or a message: the status is the class,
// and the details are in the log lines written before the throw and in the
// error information attached by VOVERI_THROW (function, file, line, backtrace).

#include <curl/curl.h>

#include <boost/exception/error_info.hpp>

#include "voveri/exception.h"

namespace Sync {

// ---- HTTP status family -------------------------------------------------

class RestException : public Voveri::Exception {
public:
    /// Whether trying the same request later may succeed. Nobody decides by it
    /// (callers decide by class), but it documents the intent of each status.
    virtual bool recoverable() const { return false; }
};

class BadRequestException : public RestException {};
class UnauthorizedException : public RestException {};
class QuotaFullException : public RestException {
public:
    bool recoverable() const override { return true; }
};
class AccessDeniedException : public RestException {};
class NotFoundException : public RestException {};
class IncompatibleServerVersionException : public RestException {};
class ResourceConflictException : public RestException {};
class ResourceModifiedException : public RestException {
public:
    bool recoverable() const override { return true; }
};
class FileTooLargeException : public RestException {
public:
    bool recoverable() const override { return false; }
};
class ProtocolException : public RestException {};

class ServerErrorException : public RestException {
public:
    bool recoverable() const override { return true; }
};
class InternalServerErrorException : public ServerErrorException {};
class ServerStackOverflowException : public InternalServerErrorException {};
class ServiceUnavailableException : public ServerErrorException {};

/// Base of the proxy and gateway answers; a proxy authentication demand is a
/// server error too, so a handler for server errors also sees it.
class ProxyException : public ServerErrorException {};
class ProxyAuthReqException : public ProxyException {
public:
    bool recoverable() const override { return false; }
};
class BadGatewayException : public ProxyException {};
class GatewayTimeoutException : public ProxyException {};

// ---- Transport family ---------------------------------------------------

namespace Connection {

class HttpConnectionException : public Voveri::Exception {};

/// A nonzero libcurl result; the code is kept for diagnostics.
class CurlException : public HttpConnectionException {
public:
    explicit CurlException(CURLcode code) : m_code(code) {}
    CURLcode code() const { return m_code; }

private:
    CURLcode m_code;
};

/// A transfer that timed out or stalled, and the server's own request
/// time-out (408): the request may be tried again, nothing was "not found".
class TimedOutException : public HttpConnectionException {};

}  // namespace Connection

// ---- XML and engine family ----------------------------------------------

/// Text that XML cannot carry in a request document.
class InvalidValueException : public Voveri::Exception {};

/// Base of the XML parse failure and of the engine's file and volume errors.
class Exception : public virtual Voveri::Exception {};

/// The libxml2 parser code of a failed parse step.
typedef boost::error_info<struct tag_my_info, int> XmlParserCode;

class XmlParsingException : public Exception {};
class FileModifiedException : public virtual Exception {};
class HashMismatchException : public virtual Exception {};
class RootVolumeIsGoneException : public virtual Exception {};

}  // namespace Sync
