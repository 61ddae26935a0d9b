/*
 * Wraps a Driver so that each statement, query and transaction event is described as a
 * StatementLog and handed to a log function before the wrapped driver runs it. Debug logs with the
 * "driver" prefix and no transaction id. BeginTx wraps each transaction in a DebugTx carrying a
 * fresh UUID text, which prefixes that transaction's lines and fills tx_id. Dedicated connections
 * from Conn are wrapped in another Debug sharing the same log. Because logging comes first, a
 * statement that then fails is still logged.
 */
#include "internal/pkg/entsql/debug_driver.hpp"

#include <fmt/format.h>

#include "internal/pkg/core/uuid.hpp"

namespace velkor::entsql {
namespace {

// The text is formatted from op before op is moved into the entry, so swapping these lines would
// format an empty op. The query is copied into the entry because the view need not outlive the
// call.
StatementLog Statement(std::string prefix, std::string op, std::string tx_id,
                       std::string_view query, const Args& args) {
  StatementLog e;
  e.text = fmt::format("{}.{}: query={} args={}", prefix, op, query, ArgsString(args));
  e.op = std::move(op);
  e.tx_id = std::move(tx_id);
  e.query = std::string(query);
  e.args = args;
  return e;
}

StatementLog Event(std::string text, std::string op, std::string tx_id) {
  StatementLog e;
  e.text = std::move(text);
  e.op = std::move(op);
  e.tx_id = std::move(tx_id);
  return e;
}

// Transaction wrapper: id_ is set once by Debug::BeginTx and repeated in every line and in tx_id.
class DebugTx final : public Tx {
 public:
  DebugTx(std::shared_ptr<Tx> inner, std::string id, StatementLogFunc log)
      : inner_(std::move(inner)), id_(std::move(id)), log_(std::move(log)) {}

  core::Result<ExecResult> Exec(const core::Context& ctx, std::string_view query,
                                const Args& args) override {
    log_(Statement(fmt::format("Tx({})", id_), "Exec", id_, query, args));
    return inner_->Exec(ctx, query, args);
  }
  core::Result<Rows> Query(const core::Context& ctx, std::string_view query,
                           const Args& args) override {
    log_(Statement(fmt::format("Tx({})", id_), "Query", id_, query, args));
    return inner_->Query(ctx, query, args);
  }
  core::Result<void> QueryEach(const core::Context& ctx, std::string_view query, const Args& args,
                               RowReceiver& receiver) override {
    // QueryEach is logged under op "Query", the same as Query, so both read paths look alike in
    // the log.
    log_(Statement(fmt::format("Tx({})", id_), "Query", id_, query, args));
    return inner_->QueryEach(ctx, query, args, receiver);
  }
  core::Result<void> Commit() override {
    // Logged before delegating, so the line appears even when the commit then fails.
    log_(Event(fmt::format("Tx({}): committed", id_), "Commit", id_));
    return inner_->Commit();
  }
  core::Result<void> Rollback() override {
    log_(Event(fmt::format("Tx({}): rolled back", id_), "Rollback", id_));
    return inner_->Rollback();
  }

 private:
  std::shared_ptr<Tx> inner_;
  std::string id_;
  StatementLogFunc log_;
};

class Debug final : public Driver, public Connector {
 public:
  Debug(std::shared_ptr<Driver> inner, StatementLogFunc log)
      : inner_(std::move(inner)), log_(std::move(log)) {}

  core::Result<ExecResult> Exec(const core::Context& ctx, std::string_view query,
                                const Args& args) override {
    log_(Statement("driver", "Exec", "", query, args));
    return inner_->Exec(ctx, query, args);
  }
  core::Result<Rows> Query(const core::Context& ctx, std::string_view query,
                           const Args& args) override {
    log_(Statement("driver", "Query", "", query, args));
    return inner_->Query(ctx, query, args);
  }
  core::Result<void> QueryEach(const core::Context& ctx, std::string_view query, const Args& args,
                               RowReceiver& receiver) override {
    log_(Statement("driver", "Query", "", query, args));
    return inner_->QueryEach(ctx, query, args, receiver);
  }
  core::Result<std::shared_ptr<Tx>> BeginTx(const core::Context& ctx,
                                            const TxOptions& opts) override {
    // The inner transaction is begun first, so a failed begin returns its error and logs nothing.
    auto tx = inner_->BeginTx(ctx, opts);
    if (!tx) return core::Fail(tx.error());
    const std::string id = core::UUID::New().String();
    // Only default isolation with read_only false counts as plain. Begin therefore logs
    // "driver.Tx(<id>): started", while any other options log "driver.BeginTx(<id>): started".
    const bool plain = opts.isolation == TxOptions::Isolation::kDefault && !opts.read_only;
    log_(Event(fmt::format("driver.{}({}): started", plain ? "Tx" : "BeginTx", id),
               plain ? "Tx" : "BeginTx", id));
    return std::shared_ptr<Tx>(std::make_shared<DebugTx>(std::move(*tx), id, log_));
  }
  core::Result<std::shared_ptr<Driver>> Conn(const core::Context& ctx) override {
    // Connector is a separate interface, so the inner driver is probed at run time. A driver that
    // does not implement it yields the error below.
    auto* c = dynamic_cast<Connector*>(inner_.get());
    if (c == nullptr) return core::Fail("sql: driver cannot hand out a dedicated connection");
    auto conn = c->Conn(ctx);
    if (!conn) return core::Fail(conn.error());
    return std::shared_ptr<Driver>(std::make_shared<Debug>(std::move(*conn), log_));
  }
  // Close and Dialect pass straight through without logging.
  core::Result<void> Close() override { return inner_->Close(); }
  std::string Dialect() const override { return inner_->Dialect(); }

 private:
  std::shared_ptr<Driver> inner_;
  StatementLogFunc log_;
};

}  // namespace

// Adapts a text-only log function by passing it each entry's text, so both overloads end in the
// same Debug wrapper.
std::shared_ptr<Driver> DebugDriver(std::shared_ptr<Driver> inner, LogFunc log) {
  return DebugDriver(
      std::move(inner),
      StatementLogFunc([log = std::move(log)](const StatementLog& e) { log(e.text); }));
}

std::shared_ptr<Driver> DebugDriver(std::shared_ptr<Driver> inner, StatementLogFunc log) {
  return std::make_shared<Debug>(std::move(inner), std::move(log));
}

}  // namespace velkor::entsql
