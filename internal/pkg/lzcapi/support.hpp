// Helpers shared by the client and the fake platform, free of gRPC headers:
// gRPC status codes by number and name, the error a failed call becomes, and
// reading the certificate files.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/pkg/core/result.hpp"

namespace velkor::lzcapi {

/// The CamelCase name of a gRPC code ("Unavailable", "DeadlineExceeded"), or
/// "Code(<n>)" for a number outside the table.
std::string CodeName(int code);

/// A code from its number ("14"), CamelCase name ("Unavailable") or protocol name
/// ("UNAVAILABLE"); nullopt when none fits.
std::optional<int> ParseCode(std::string_view text);

/// "rpc error: code = <name> desc = <message>", Detail() = the name, the
/// kind derived from the code (see gateway.hpp).
core::Error StatusError(int code, const std::string& message);

/// The whole file; "open <path>: <reason>" when it cannot be read.
core::Result<std::string> ReadFile(const std::string& path);

}  // namespace velkor::lzcapi
