/*
 * Builds the user-facing and debug texts of DataError and the resource strings that go into an Sdk
 * error's context. The sdk_resource helpers compose "org/repo" and "what in org/repo" pieces,
 * which SdkContext's to_string joins to the call name. to_string visits the error variant with
 * Display and debug_string with Debug, so each alternative has one text of each kind. operator<<
 * writes the display form.
 */
#include "core/kivo_data/error.hpp"

#include <ostream>

namespace kivo::core {

namespace sdk_resource {

// Names are joined exactly as given, with no quoting: repo("org1", "site") gives "org1/site".
std::string repo(std::string_view org, std::string_view repo) {
  std::string s(org);
  s += '/';
  s += repo;
  return s;
}

// For example in_repo("abc", "org1", "site") gives "abc in org1/site".
std::string in_repo(std::string_view what, std::string_view org, std::string_view r) {
  std::string s(what);
  s += " in ";
  s += repo(org, r);
  return s;
}

// The start commit is shown as hex after "from=", giving "from=<hex> in org1/site".
std::string changes_from(const client::CommitId& start, std::string_view org, std::string_view r) {
  return in_repo("from=" + client::to_hex(start), org, r);
}

std::string revision(const client::Revision& rev) { return client::debug_string(rev); }

std::string revision_in(const client::Revision& rev, std::string_view org, std::string_view r) {
  return in_repo(revision(rev), org, r);
}

// Change ids are written with to_reverse_hex, unlike commit and object ids, which use to_hex.
std::string change_in(const client::ChangeId& id, std::string_view org, std::string_view r) {
  return in_repo(client::to_reverse_hex(id), org, r);
}

}  // namespace sdk_resource

// For example op "get_blob" with resource "abc in org1/site" gives "get_blob on abc in org1/site".
std::string to_string(const SdkContext& c) {
  std::string s(c.op);
  s += " on ";
  s += c.resource;
  return s;
}

namespace {

// One overload per variant alternative: std::visit does not compile unless every alternative is
// covered, so a new DataError alternative needs an overload here and in Debug.
struct Display {
  std::string operator()(const DataError::OrgNotFound& e) const { return "org '" + e.org + "' not found"; }
  std::string operator()(const DataError::RepoNotFound& e) const {
    return "repo '" + e.org + "/" + e.repo + "' not found";
  }
  std::string operator()(const DataError::ReadOnly&) const { return "mount is read-only"; }
  std::string operator()(const DataError::MountModeMismatch& e) const {
    return "org '" + e.org + "' is in 'mount all' mode; explicit mode required";
  }
  std::string operator()(const DataError::CommitHasConflicts& e) const {
    return "commit '" + client::to_hex(e.commit) + "' has conflicts";
  }
  // The context text, then the client's display text of the underlying failure.
  std::string operator()(const DataError::Sdk& e) const {
    return to_string(e.inner.context) + ": " + client::to_string(e.inner.source);
  }
  std::string operator()(const DataError::Fault& e) const { return to_string(e.detail); }
};

// Names are quoted with client::quoted here, while Display wraps them in single quotes.
struct Debug {
  std::string operator()(const DataError::OrgNotFound& e) const { return "OrgNotFound(" + client::quoted(e.org) + ")"; }
  std::string operator()(const DataError::RepoNotFound& e) const {
    return "RepoNotFound(" + client::quoted(e.org) + ", " + client::quoted(e.repo) + ")";
  }
  std::string operator()(const DataError::ReadOnly&) const { return "ReadOnly"; }
  std::string operator()(const DataError::MountModeMismatch& e) const {
    return "MountModeMismatch(" + client::quoted(e.org) + ")";
  }
  std::string operator()(const DataError::CommitHasConflicts& e) const {
    return "CommitHasConflicts(" + client::debug_string(e.commit) + ")";
  }
  std::string operator()(const DataError::Sdk& e) const { return "Sdk(" + debug_string(e.inner) + ")"; }
  std::string operator()(const DataError::Fault& e) const { return "Fault(" + debug_string(e.detail) + ")"; }
};

}  // namespace

std::string to_string(const DataError& e) { return std::visit(Display{}, e.value); }

std::string debug_string(const SdkContext& c) {
  return "SdkContext { op: " + client::quoted(c.op) + ", resource: " + client::quoted(c.resource) + " }";
}

// Nests the context's debug form and the client's debug form of the source.
std::string debug_string(const ErrorWithContext& e) {
  return "ErrorWithContext { context: " + debug_string(e.context) + ", source: " + client::debug_string(e.source) +
         " }";
}

std::string debug_string(const DataError& e) { return std::visit(Debug{}, e.value); }

// Streams the display text, not the debug form.
std::ostream& operator<<(std::ostream& os, const DataError& e) { return os << to_string(e); }

}  // namespace kivo::core
