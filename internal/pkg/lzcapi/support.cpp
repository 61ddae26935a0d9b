/*
 * Converts gRPC status codes between numbers, CamelCase names and protocol names through one table
 * indexed by code number, builds the core::Error a failed call becomes, and reads whole files.
 * StatusError takes its name from CodeName and its kind from KindOf, so the message text, Detail()
 * and the kind all come from the same code.
 */
#include "internal/pkg/lzcapi/support.hpp"

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>

namespace velkor::lzcapi {

namespace {

struct CodeNames {
  std::string_view text;  // as error messages write the code: "DeadlineExceeded"
  std::string_view wire;  // as the status header carries it: "DEADLINE_EXCEEDED"
};

// Indexed by code number, as gRPC numbers them.
constexpr std::array<CodeNames, 17> kCodes{{
    {"OK", "OK"},
    {"Canceled", "CANCELLED"},
    {"Unknown", "UNKNOWN"},
    {"InvalidArgument", "INVALID_ARGUMENT"},
    {"DeadlineExceeded", "DEADLINE_EXCEEDED"},
    {"NotFound", "NOT_FOUND"},
    {"AlreadyExists", "ALREADY_EXISTS"},
    {"PermissionDenied", "PERMISSION_DENIED"},
    {"ResourceExhausted", "RESOURCE_EXHAUSTED"},
    {"FailedPrecondition", "FAILED_PRECONDITION"},
    {"Aborted", "ABORTED"},
    {"OutOfRange", "OUT_OF_RANGE"},
    {"Unimplemented", "UNIMPLEMENTED"},
    {"Internal", "INTERNAL"},
    {"Unavailable", "UNAVAILABLE"},
    {"DataLoss", "DATA_LOSS"},
    {"Unauthenticated", "UNAUTHENTICATED"},
}};

// Only codes 1, 3, 4, 7 and 14 have a kind of their own. Any other code, such as 5 NotFound or 13
// Internal, is kGeneric.
core::ErrorKind KindOf(int code) {
  switch (code) {
    case 1:
      return core::ErrorKind::kCanceled;
    case 3:
      return core::ErrorKind::kInvalidArgument;
    case 4:
      return core::ErrorKind::kDeadlineExceeded;
    case 7:
      return core::ErrorKind::kPermissionDenied;
    case 14:
      return core::ErrorKind::kUnavailable;
    default:
      return core::ErrorKind::kGeneric;
  }
}

}  // namespace

std::string CodeName(int code) {
  // 14 gives "Unavailable". 17 and -1 fall outside the table and give "Code(17)" and "Code(-1)".
  if (code >= 0 && code < static_cast<int>(kCodes.size())) return std::string(kCodes[code].text);
  return "Code(" + std::to_string(code) + ")";
}

std::optional<int> ParseCode(std::string_view text) {
  int number = 0;
  // A number is accepted only if it consumes the whole text: "14" gives 14. "99" gives 99 although
  // it is outside the table. "14x" and "" fail here and then match no name, so they give nullopt.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (ec == std::errc() && end == text.data() + text.size()) return number;
  for (std::size_t i = 0; i < kCodes.size(); ++i) {
    // Both spellings are matched: "Unavailable" and "UNAVAILABLE" both give 14.
    if (text == kCodes[i].text || text == kCodes[i].wire) return static_cast<int>(i);
  }
  // This spelling is in neither table column, which holds "Canceled" and "CANCELLED".
  if (text == "Cancelled") return 1;
  return std::nullopt;
}

core::Error StatusError(int code, const std::string& message) {
  std::string name = CodeName(code);
  // StatusError(14, "boom") gives "rpc error: code = Unavailable desc = boom" with kind
  // kUnavailable and Detail() "Unavailable".
  return core::Error("rpc error: code = " + name + " desc = " + message, KindOf(code), name);
}

core::Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // errno still holds the reason the open failed, for example "No such file or directory" for a
  // missing file.
  if (!in) return core::Fail("open " + path + ": " + std::strerror(errno));
  std::ostringstream out;
  out << in.rdbuf();
  // Only bad(), a read failure, fails here; reaching the end of the file is the normal way the
  // copy stops.
  if (in.bad()) return core::Fail("read " + path + ": " + std::strerror(errno));
  return out.str();
}

}  // namespace velkor::lzcapi
