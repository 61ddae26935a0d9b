/*
 * Checks that AsUUID reads a UUID back from its text and from a blob of its 16 raw bytes, and
 * fails on an integer.
 */
#include "internal/pkg/entsql/value.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velkor::entsql {
namespace {

TEST(Value, UUIDReadsFromTextAndSixteenByteBlob) {
  const core::UUID id = core::UUID::New();
  const std::string raw(reinterpret_cast<const char*>(id.bytes.data()), id.bytes.size());
  EXPECT_EQ(Value::Bytes(raw).AsUUID().value(), id);
  EXPECT_EQ(Value(id.String()).AsUUID().value(), id);
  EXPECT_FALSE(Value(12).AsUUID().has_value());
}

}  // namespace
}  // namespace velkor::entsql
