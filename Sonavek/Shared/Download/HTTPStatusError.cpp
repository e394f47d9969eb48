/*
 * Builds the HTTP-domain platform error whose code is the status itself; 503 reads "(HTTP error
 * 503.)".
 */
#include "Sonavek/Shared/Download/HTTPStatusError.hpp"

#include <string>

namespace sonavek {

HTTPStatusError::HTTPStatusError(int statusCode)
    : platform::SystemError(std::string(platform::domain::http), statusCode,
                            "The operation couldn’t be completed. (HTTP error " + std::to_string(statusCode) +
                                ".)") {}

}  // namespace sonavek
