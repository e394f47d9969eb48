#pragma once

#include "Platform/Core/Error.hpp"

namespace sonavek {

/// An HTTP status outside 200 to 299, as the underlying error of a failed
/// download: a platform error of the HTTP domain whose code is the status,
/// with no further information than the generic description
/// "The operation couldn’t be completed. (HTTP error 404.)".
class HTTPStatusError : public platform::SystemError {
 public:
  explicit HTTPStatusError(int statusCode);
  int statusCode() const { return code(); }
};

}  // namespace sonavek
