#include "Platform/Core/UUID.hpp"

#include <uuid/uuid.h>

namespace platform {

UUID UUID::random() {
  UUID out;
  uuid_generate_random(out.bytes.data());
  return out;
}

std::optional<UUID> UUID::parse(std::string_view text) {
  // uuid_parse reads a NUL-terminated string; copy exactly 36 characters so
  // that longer texts with a valid prefix are refused.
  if (text.size() != 36) return std::nullopt;
  char buffer[37];
  text.copy(buffer, 36);
  buffer[36] = '\0';
  UUID out;
  if (uuid_parse(buffer, out.bytes.data()) != 0) return std::nullopt;
  return out;
}

std::string UUID::uuidString() const {
  char text[37];
  uuid_unparse_upper(bytes.data(), text);
  return text;
}

}  // namespace platform
