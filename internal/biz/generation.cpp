/*
 * Wraps the store's SQL driver so that each write bumps a shared StoreGeneration after it has run.
 * CountWrites copies a client's configuration, swaps its driver for a CountingDriver, and builds a
 * new client from the copy. The driver bumps after Exec, and after Query and QueryEach unless
 * IsSelect sees a SELECT. It wraps each transaction in CountedTx, which bumps only on Commit, and
 * wraps dedicated connections with the same counter. BumpAfter bumps from its destructor, so the
 * bump follows the inner call.
 */
#include "internal/biz/generation.hpp"

#include <string_view>
#include <utility>

#include "internal/pkg/core/text.hpp"
#include "internal/pkg/entsql/driver.hpp"

namespace velkor::biz {
namespace {

using entsql::Args;

// Whether `query` is a SELECT, which cannot write; anything else that comes
// as a query (an INSERT ... RETURNING, a PRAGMA) is counted as a write. (A
// vertical tab, which SQLite does not take as a blank, fails to prepare.)
bool IsSelect(std::string_view query) {
  // Leading whitespace is skipped first, so " \n\tselect(1)" is checked from the "s".
  std::size_t i = 0;
  while (i < query.size() && core::IsASCIISpace(query[i])) ++i;
  constexpr std::string_view kSelect = "SELECT";
  if (!core::EqualFold(query.substr(i, kSelect.size()), kSelect)) return false;
  // The character after the keyword must end the word: "SELECT 1", "select(1)" and "SELECT*" pass,
  // while "SELECTED" does not and counts as a write.
  const std::size_t next = i + kSelect.size();
  return next == query.size() || core::IsASCIISpace(query[next]) || query[next] == '(' ||
         query[next] == '*';
}

// Bumps the generation when it goes out of scope: after the statement ran,
// whatever its outcome.
class BumpAfter {
 public:
  explicit BumpAfter(StoreGeneration* generation) : generation_(generation) {}
  // The destructor runs after the enclosing return value was built, so the count moves only once
  // the inner call has returned, failed or thrown; a null generation, given for SELECTs, makes it
  // a no-op.
  ~BumpAfter() {
    if (generation_ != nullptr) generation_->Bump();
  }
  BumpAfter(const BumpAfter&) = delete;
  BumpAfter& operator=(const BumpAfter&) = delete;

 private:
  StoreGeneration* generation_;
};

// A transaction whose commit is counted; its statements are not, as no other
// connection sees them before the commit.
class CountedTx final : public entsql::Tx {
 public:
  CountedTx(std::shared_ptr<entsql::Tx> inner, std::shared_ptr<StoreGeneration> generation)
      : inner_(std::move(inner)), generation_(std::move(generation)) {}

  core::Result<entsql::ExecResult> Exec(const core::Context& ctx, std::string_view query,
                                        const Args& args) override {
    return inner_->Exec(ctx, query, args);
  }
  core::Result<entsql::Rows> Query(const core::Context& ctx, std::string_view query,
                                   const Args& args) override {
    return inner_->Query(ctx, query, args);
  }
  core::Result<void> QueryEach(const core::Context& ctx, std::string_view query, const Args& args,
                               entsql::RowReceiver& receiver) override {
    return inner_->QueryEach(ctx, query, args, receiver);
  }
  core::Result<void> Commit() override {
    // A commit is counted even when it fails; Rollback is not counted, as nothing it discards was
    // visible to others.
    BumpAfter bump(generation_.get());
    return inner_->Commit();
  }
  core::Result<void> Rollback() override { return inner_->Rollback(); }

 private:
  std::shared_ptr<entsql::Tx> inner_;
  std::shared_ptr<StoreGeneration> generation_;
};

// The driver that counts writes; a dedicated connection it hands out counts
// them too.
class CountingDriver final : public entsql::Driver, public entsql::Connector {
 public:
  CountingDriver(std::shared_ptr<entsql::Driver> inner, std::shared_ptr<StoreGeneration> generation)
      : inner_(std::move(inner)), generation_(std::move(generation)) {}

  core::Result<entsql::ExecResult> Exec(const core::Context& ctx, std::string_view query,
                                        const Args& args) override {
    // Exec is always counted, a SELECT included, since its text is not inspected.
    BumpAfter bump(generation_.get());
    return inner_->Exec(ctx, query, args);
  }
  core::Result<entsql::Rows> Query(const core::Context& ctx, std::string_view query,
                                   const Args& args) override {
    BumpAfter bump(IsSelect(query) ? nullptr : generation_.get());
    return inner_->Query(ctx, query, args);
  }
  core::Result<void> QueryEach(const core::Context& ctx, std::string_view query, const Args& args,
                               entsql::RowReceiver& receiver) override {
    BumpAfter bump(IsSelect(query) ? nullptr : generation_.get());
    return inner_->QueryEach(ctx, query, args, receiver);
  }
  core::Result<std::shared_ptr<entsql::Tx>> BeginTx(const core::Context& ctx,
                                                    const entsql::TxOptions& opts) override {
    auto tx = inner_->BeginTx(ctx, opts);
    if (!tx) return core::Fail(tx.error());
    // The transaction shares this driver's generation, so its commit moves the same counter.
    return std::shared_ptr<entsql::Tx>(std::make_shared<CountedTx>(std::move(*tx), generation_));
  }
  core::Result<std::shared_ptr<entsql::Driver>> Conn(const core::Context& ctx) override {
    // Only an inner driver that also implements Connector can hand out a dedicated connection;
    // otherwise an error is returned, never an unwrapped connection whose writes would go
    // uncounted.
    auto* connector = dynamic_cast<entsql::Connector*>(inner_.get());
    if (connector == nullptr) {
      return core::Fail("sql: driver cannot hand out a dedicated connection");
    }
    auto conn = connector->Conn(ctx);
    if (!conn) return core::Fail(conn.error());
    return std::shared_ptr<entsql::Driver>(
        std::make_shared<CountingDriver>(std::move(*conn), generation_));
  }
  core::Result<void> Close() override { return inner_->Close(); }
  std::string Dialect() const override { return inner_->Dialect(); }

 private:
  std::shared_ptr<entsql::Driver> inner_;
  std::shared_ptr<StoreGeneration> generation_;
};

}  // namespace

std::unique_ptr<ent::Client> CountWrites(std::unique_ptr<ent::Client> client,
                                         std::shared_ptr<StoreGeneration> generation) {
  // The copied configuration keeps the hooks and interceptors; only its driver is replaced by the
  // counting wrapper around the original.
  ent::Config config = client->config();
  config.driver = std::make_shared<CountingDriver>(config.driver, std::move(generation));
  return std::make_unique<ent::Client>(std::move(config));
}

}  // namespace velkor::biz
