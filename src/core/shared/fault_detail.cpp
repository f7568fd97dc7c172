/*
 * Renders a FaultDetail as text. to_string gives the display line, debug_string gives a structured
 * form with quoted fields, and operator<< streams the to_string form. Each function tests for the
 * Internal alternative first and otherwise reads System, which is the variant's only other
 * alternative.
 */
#include "core/shared/fault_detail.hpp"

#include <ostream>

#include "client/errors.hpp"

namespace kivo::core {
namespace {

std::string where(const std::source_location& l) {
  return std::string(l.file_name()) + ":" + std::to_string(l.line()) + ":" + std::to_string(l.column());
}

}  // namespace

std::string to_string(const FaultDetail& f) {
  if (const auto* i = std::get_if<FaultDetail::Internal>(&f.value))
    return "internal kivo bug: " + i->message + " (at " + where(i->location) + ")";
  // The system form shows neither the location nor the error code; only debug_string includes the
  // location.
  return "system error: " + std::get<FaultDetail::System>(f.value).error;
}

std::string debug_string(const FaultDetail& f) {
  if (const auto* i = std::get_if<FaultDetail::Internal>(&f.value))
    return "Internal { message: " + client::quoted(i->message) + ", location: " + client::quoted(where(i->location)) +
           " }";
  const auto& s = std::get<FaultDetail::System>(f.value);
  return "System { error: " + client::quoted(s.error) + ", location: " + client::quoted(where(s.location)) + " }";
}

std::ostream& operator<<(std::ostream& os, const FaultDetail& f) { return os << to_string(f); }

}  // namespace kivo::core
