// The HTTP server framework in one include: server, routes and groups,
// context and binder, stock middleware, JSON and the static file handler.
#pragma once

#include "internal/pkg/httpx/context.hpp"
#include "internal/pkg/httpx/json.hpp"
#include "internal/pkg/httpx/middleware.hpp"
#include "internal/pkg/httpx/same_origin.hpp"
#include "internal/pkg/httpx/server.hpp"
#include "internal/pkg/httpx/static.hpp"
#include "internal/pkg/httpx/types.hpp"
