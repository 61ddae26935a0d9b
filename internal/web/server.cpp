#include "internal/web/server.hpp"

#include <nlohmann/json.hpp>

#include "internal/pkg/httpx/json.hpp"
#include "internal/pkg/zlog/zlog.hpp"
#include "internal/version/version.hpp"
#include "internal/web/public_content.hpp"

namespace velkor::web {
namespace {

// Every method the framework knows by name, for the "/mcp" mount.
const std::vector<std::string> kAllMethods = {"CONNECT", "DELETE", "GET",   "HEAD",
                                              "OPTIONS", "PATCH",  "POST",  "PROPFIND",
                                              "PUT",     "TRACE",  "REPORT"};

// A built-in page, read anew from the tree on every request.
httpx::Handler ServeFile(const httpx::FileTree* tree, std::string name) {
  return [tree, name = std::move(name)](httpx::Context& c) -> core::Result<void> {
    auto page = tree->ReadFile(name);
    if (!page) return core::Fail(httpx::NewHTTPError(404, "Page not found"));
    return c.HTML(200, std::string(*page));
  };
}

// The version record never changes while the program runs: its two JSON
// texts (plain and "?pretty") are encoded once.
httpx::Handler GetVersion() {
  nlohmann::ordered_json record = version::ToJson(version::Get());
  return [plain = std::make_shared<const std::string>(httpx::EncodeJSON(record, false)),
          pretty = std::make_shared<const std::string>(httpx::EncodeJSON(record, true))](
             httpx::Context& c) -> core::Result<void> {
    return c.JSONBlob(200, c.HasQueryParam("pretty") ? pretty : plain);
  };
}

// The framework's own reports go where the access log goes.
httpx::Options WithLog(httpx::Options options, const httpx::LogSink& out) {
  options.log = out;
  return options;
}

}  // namespace

std::unique_ptr<Server> Server::NewServer(ServerDeps deps) {
  return std::unique_ptr<Server>(new Server(std::move(deps)));
}

Server::Server(ServerDeps deps)
    : deps_(std::move(deps)),
      out_(deps_.out ? deps_.out : httpx::StdoutSink()),
      session_key_(deps_.session_key ? deps_.session_key : auth::SessionKey::Generate()),
      public_content_(&PublicContent()),
      engine_(std::make_unique<httpx::Server>(WithLog(deps_.http, out_))) {
  auto provider = auth::NewOIDCProvider(session_key_);
  if (provider) {
    oidc_provider_ = std::move(*provider);
  } else {
    zlog::Warn().Err(provider.error()).Msg("OIDC not configured, using header-based auth only");
  }
  SetupMiddleware();
  SetupRoutes();
}

Server::~Server() = default;

void Server::SetupMiddleware() {
  engine_->Use(httpx::Recover(out_));
  engine_->Use(httpx::RequestID());
  engine_->Use(httpx::AccessLog(out_));
  engine_->Use(httpx::SameOrigin());
  engine_->Use(auth::SessionMiddleware(session_key_));
}

void Server::SetupRoutes() {
  httpx::Server& e = *engine_;
  // The built-in files and the version record are answered from memory: they
  // run on the I/O thread (the global chain above never blocks either).
  e.GETInline("/static/*", httpx::StaticHandler(public_content_, "/static/"));
  e.GET("/login", ServeFile(public_content_, "login.html"));
  e.GET("/logout", auth::HandleLogout);
  if (deps_.mcp_handler) {
    e.Match(kAllMethods, "/mcp", deps_.mcp_handler, {}, httpx::RouteOptions{.inline_first = true});
  }
  if (oidc_provider_) {
    const auth::OIDCProvider* provider = oidc_provider_.get();
    e.GET(auth::GetOIDCBasePath() + "/login",
          [provider](httpx::Context& c) { return provider->HandleLogin(c); });
    e.GET(auth::GetOIDCCallbackPath(),
          [provider](httpx::Context& c) { return provider->HandleCallback(c); });
  }

  // The pages and the REST API behind the sign-in gate; the group's
  // catch-all answers every request that no route takes, after the gate,
  // with 404 "Not Found".
  httpx::Group& gated = e.MakeGroup("");
  gated.Use(auth::AuthMiddleware(oidc_provider_.get()));
  gated.GET("/", ServeFile(public_content_, "index.html"));
  gated.GET("/settings", ServeFile(public_content_, "settings.html"));
  if (deps_.register_api) deps_.register_api(gated);
  gated.Any("", httpx::NotFoundHandler());
  gated.Any("/*", httpx::NotFoundHandler());

  e.GETInline("/api/version", GetVersion());
}

core::Result<void> Server::Start(const std::string& addr) {
  zlog::Info().Str("addr", addr).Msg("Starting HTTP server");
  if (auto listened = engine_->Listen(addr); !listened) return listened;
  out_("⇨ http server started on " + engine_->Addr() + "\n");
  return engine_->Serve();
}

core::Result<void> Server::Shutdown() {
  engine_->Shutdown();
  return {};
}

std::string Server::Addr() const { return engine_->Addr(); }

}  // namespace velkor::web
