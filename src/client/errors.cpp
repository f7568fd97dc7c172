/*
 * Builds the display and debug texts of the client's errors. code_text indexes one table of names
 * and descriptions by gRPC number, and quoted escapes strings for both forms. The to_string and
 * debug_string overloads visit the REST and joint variants. The debug form adds quoting and the
 * variant names around the same parts.
 */
#include "client/errors.hpp"

#include <array>
#include <cstdio>
#include <ostream>

namespace kivo::client {
namespace {

struct CodeText {
  std::string_view name;
  std::string_view description;
};

// Row i must describe code i in StatusCode's numbering; moving a row would mislabel every code
// after it.
constexpr std::array<CodeText, 17> kCodes = {{
    {"Ok", "The operation completed successfully"},
    {"Cancelled", "The operation was cancelled"},
    {"Unknown", "Unknown error"},
    {"InvalidArgument", "Client specified an invalid argument"},
    {"DeadlineExceeded", "Deadline expired before operation could complete"},
    {"NotFound", "Some requested entity was not found"},
    {"AlreadyExists", "Some entity that we attempted to create already exists"},
    {"PermissionDenied", "The caller does not have permission to execute the specified operation"},
    {"ResourceExhausted", "Some resource has been exhausted"},
    {"FailedPrecondition", "The system is not in a state required for the operation's execution"},
    {"Aborted", "The operation was aborted"},
    {"OutOfRange", "Operation was attempted past the valid range"},
    {"Unimplemented", "Operation is not implemented or not supported"},
    {"Internal", "Internal error"},
    {"Unavailable", "The service is currently unavailable"},
    {"DataLoss", "Unrecoverable data loss or corruption"},
    {"Unauthenticated", "The request does not have valid authentication credentials"},
}};

const CodeText& code_text(StatusCode code) {
  auto i = static_cast<int>(code);
  // Values outside 0..16, say 42 or -1, fall back to index 2, the "Unknown" row, the same fallback
  // status_code_from_int uses.
  return kCodes[(i >= 0 && i <= 16) ? i : 2];
}

void append_escaped_unicode(std::uint32_t cp, std::string& out) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "\\u{%x}", cp);
  out += buf;
}

}  // namespace

std::string_view code_description(StatusCode code) { return code_text(code).description; }
std::string_view code_name(StatusCode code) { return code_text(code).name; }

StatusCode status_code_from_int(int value) {
  return (value >= 0 && value <= 16) ? static_cast<StatusCode>(value) : StatusCode::kUnknown;
}

std::string quoted(std::string_view s) {
  std::string out = "\"";
  // Walks bytes, not characters: multibyte UTF-8 passes through unchanged except for the two-byte
  // C1 form handled below.
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto b = static_cast<unsigned char>(s[i]);
    switch (b) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\0':
        out += "\\0";
        continue;
      default:
        break;
    }
    if (b < 0x20 || b == 0x7F) {
      append_escaped_unicode(b, out);
    } else if (b == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
      // C1 control characters (U+0080..U+009F) are escaped as well.
      append_escaped_unicode(static_cast<unsigned char>(s[i + 1]), out);
      ++i;
    } else {
      // Every other byte is copied as is, including those of longer UTF-8 sequences and bytes that
      // form no valid sequence.
      out.push_back(static_cast<char>(b));
    }
  }
  out += '"';
  return out;
}

// Shows the description, not the name, and omits an empty message; kUnavailable with message
// "down" gives: code: 'The service is currently unavailable', message: "down". Details and
// metadata never appear here.
std::string to_string(const GrpcStatus& s) {
  std::string out = "code: '";
  out += code_description(s.code);
  out += "'";
  if (!s.message.empty()) {
    out += ", message: ";
    out += quoted(s.message);
  }
  if (s.source) {
    out += ", source: ";
    out += *s.source;
  }
  return out;
}

std::string to_string(const VcsError& e) { return to_string(e.status); }

// Unlike to_string, this always shows the message and the details, quoted even when empty,
// followed by the metadata pairs in their stored order.
std::string debug_string(const VcsError& e) {
  const auto& s = e.status;
  std::string out = "Grpc(Status { code: ";
  out += code_name(s.code);
  out += ", message: " + quoted(s.message);
  out += ", details: " + quoted(s.details);
  out += ", metadata: {";
  bool first = true;
  for (const auto& [k, v] : s.metadata) {
    if (!first) out += ", ";
    first = false;
    out += quoted(k) + ": " + quoted(v);
  }
  out += "}, source: ";
  // The source text is shown unquoted inside Some(...), or as None when absent.
  out += s.source ? "Some(" + *s.source + ")" : std::string("None");
  out += " })";
  return out;
}

RestError RestError::from_response(std::uint16_t status, std::string body) {
  // Only 500..599 counts as a server error; 404, 499 and 600 all become ClientError.
  if (status >= 500 && status <= 599) return RestError{RestServerError{status, std::move(body)}};
  return RestError{RestClientError{status, std::move(body)}};
}

std::string to_string(const HttpError& e) {
  if (!e.url) return e.message;
  return e.message + " for url (" + *e.url + ")";
}

std::string to_string(const MiddlewareError& e) {
  // Any inner value that is not an HttpError is the middleware's own text, returned unchanged.
  if (const auto* http = std::get_if<HttpError>(&e.inner)) return to_string(*http);
  return std::get<std::string>(e.inner);
}

std::string to_string(const JsonError& e) {
  if (e.line == 0) return e.message;
  return e.message + " at line " + std::to_string(e.line) + " column " + std::to_string(e.column);
}

std::string to_string(const RestError& e) {
  struct Visitor {
    std::string operator()(const RestClientError& c) const {
      // Client and server answers print alike here, "http 404: body" with the body unquoted; only
      // debug_string tells the two apart.
      return "http " + std::to_string(c.status) + ": " + c.body;
    }
    std::string operator()(const RestServerError& c) const {
      return "http " + std::to_string(c.status) + ": " + c.body;
    }
    std::string operator()(const HttpError& h) const { return to_string(h); }
    std::string operator()(const MiddlewareError& m) const { return to_string(m); }
    std::string operator()(const JsonError& j) const { return to_string(j); }
    std::string operator()(const IoError& i) const { return i.text; }
  };
  return std::visit(Visitor{}, e.detail);
}

std::string debug_string(const RestError& e) {
  struct Visitor {
    std::string operator()(const RestClientError& c) const {
      return "ClientError { status: " + std::to_string(c.status) + ", body: " + quoted(c.body) + " }";
    }
    std::string operator()(const RestServerError& c) const {
      return "ServerError { status: " + std::to_string(c.status) + ", body: " + quoted(c.body) + " }";
    }
    std::string operator()(const HttpError& h) const {
      // The transport's source text appears only in this debug form, and only when it is not
      // empty.
      if (h.source.empty()) return "Http(" + quoted(to_string(h)) + ")";
      return "Http(" + quoted(to_string(h)) + ", source: " + quoted(h.source) + ")";
    }
    std::string operator()(const MiddlewareError& m) const {
      return "HttpMiddleware(" + quoted(to_string(m)) + ")";
    }
    std::string operator()(const JsonError& j) const { return "Json(" + quoted(to_string(j)) + ")"; }
    std::string operator()(const IoError& i) const { return "Io(" + quoted(i.text) + ")"; }
  };
  return std::visit(Visitor{}, e.detail);
}

std::string to_string(const SdkError& e) {
  if (const auto* v = e.vcs()) return to_string(*v);
  return to_string(*e.rest());
}

std::string debug_string(const SdkError& e) {
  // The debug form names the arm around the inner debug text, as in Vcs(Grpc(Status { ... })).
  if (const auto* v = e.vcs()) return "Vcs(" + debug_string(*v) + ")";
  return "Rest(" + debug_string(*e.rest()) + ")";
}

std::ostream& operator<<(std::ostream& os, const VcsError& e) { return os << to_string(e); }
std::ostream& operator<<(std::ostream& os, const RestError& e) { return os << to_string(e); }
std::ostream& operator<<(std::ostream& os, const SdkError& e) { return os << to_string(e); }

}  // namespace kivo::client
