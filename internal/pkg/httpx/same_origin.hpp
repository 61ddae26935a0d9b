// Refuses state-changing requests that a browser sends on behalf of another
// site or origin, so that a session cookie cannot be used from elsewhere.
#pragma once

#include "internal/pkg/httpx/types.hpp"

namespace velkor::httpx {

/// Whether `request` is a write (POST, PUT, PATCH, DELETE) that a browser sent
/// from another origin: its "Sec-Fetch-Site" is "cross-site" or "same-site",
/// or, when that header is absent or holds another value, its "Origin" is not
/// the request's own origin. "Sec-Fetch-Site" "same-origin" or "none" lets it
/// pass, and so does a request with neither header (not from a browser's page:
/// curl, agents, the gateway's own calls). The own origin is the scheme (the
/// first "X-Forwarded-Proto" value when it is "http" or "https", else "http",
/// as the server speaks no TLS) with the "Host" header's host and port; an
/// absent port is the scheme's default. Thread-safe; reads only `request`.
bool IsCrossOriginWrite(const Request& request);

/// Answers a cross-origin write (see IsCrossOriginWrite) with the framework
/// error 403 "Forbidden" before the rest of the chain runs.
Middleware SameOrigin();

}  // namespace velkor::httpx
