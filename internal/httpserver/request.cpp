/*
 * Implements the header and query lookups of Request and Response. Header names match without
 * regard to case through SameName, while query names match exactly.
 */
#include "internal/httpserver/request.h"

#include <algorithm>
#include <cctype>

namespace pylar::httpserver {
namespace {

bool SameName(std::string_view a, std::string_view b) {
  // The size check comes first, so names of different lengths never reach the per-character
  // comparison.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string FirstHeader(const std::vector<Field>& fields, std::string_view name) {
  for (const Field& f : fields) {
    // Later fields with the same name are ignored.
    if (SameName(f.Name, name)) return f.Value;
  }
  return {};
}

}  // namespace

std::string Request::Header(std::string_view name) const { return FirstHeader(Headers, name); }

std::optional<std::string> Request::QueryValue(std::string_view name) const {
  for (const Field& f : Query) {
    if (f.Name == name) return f.Value;
  }
  return std::nullopt;
}

void Response::SetHeader(std::string_view name, std::string value) {
  // After the old fields are removed, the new one goes at the end, so a replaced header moves to
  // the last place.
  std::erase_if(Headers, [&](const Field& f) { return SameName(f.Name, name); });
  Headers.push_back({std::string(name), std::move(value)});
}

std::string Response::Header(std::string_view name) const { return FirstHeader(Headers, name); }

void Response::SetText(int status, std::string text) {
  Status = status;
  Body = std::move(text);
  // Sets Content-Type after the body, replacing any type set before.
  SetHeader("Content-Type", "text/plain; charset=utf-8");
}

}  // namespace pylar::httpserver
