/*
 * Keeps header fields as an ordered list of name/value pairs and answers every lookup with a
 * linear scan that compares names through namesEqual, so "Content-Type" and "content-type" match.
 * set is remove followed by add, so the replacing field goes to the end of the list.
 */
#include "Platform/Net/HttpHeaders.hpp"

#include <algorithm>

namespace platform::net {

namespace {
char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

// Only the ASCII letters A–Z fold to lower case; every other byte must match exactly, and names of
// different length never match.
bool HttpHeaders::namesEqual(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lowerAscii(x) == lowerAscii(y); });
}

HttpHeaders::HttpHeaders(std::initializer_list<Field> fields) : fields_(fields) {}

void HttpHeaders::add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

void HttpHeaders::set(std::string name, std::string value) {
  remove(name);
  add(std::move(name), std::move(value));
}

void HttpHeaders::remove(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return namesEqual(f.first, name); });
}

std::optional<std::string> HttpHeaders::get(std::string_view name) const {
  for (const auto& f : fields_) {
    if (namesEqual(f.first, name)) return f.second;
  }
  return std::nullopt;
}

std::vector<std::string> HttpHeaders::getAll(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& f : fields_) {
    if (namesEqual(f.first, name)) out.push_back(f.second);
  }
  return out;
}

}  // namespace platform::net
