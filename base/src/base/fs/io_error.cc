#include "base/fs/io_error.h"

#include <cstring>

#include <fmt/format.h>

namespace base::fs {

IoError IoError::os(std::string_view op, std::string path, int code) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in `buf`.
  const char* text = strerror_r(code, buf, sizeof buf);
  return IoError(IoErrorKind::Os, std::string(op), std::move(path), code, text);
}

IoError IoError::unexpected_eof(std::string message, std::string path) {
  return IoError(IoErrorKind::UnexpectedEof, "read", std::move(path), 0, std::move(message));
}

IoError IoError::invalid_input(std::string_view op, std::string path, std::string message) {
  return IoError(IoErrorKind::InvalidInput, std::string(op), std::move(path), 0, std::move(message));
}

std::string IoError::to_string() const {
  if (kind_ == IoErrorKind::Os) return fmt::format("{} {}: {} (os error {})", op_, path_, message_, code_);
  if (path_.empty()) return message_;
  return fmt::format("{} {}: {}", op_, path_, message_);
}

// The quoting below is named in full: a bare call on a std::string would also find std::quoted
// wherever <iomanip> or <filesystem> has been included before.
std::string IoError::debug() const {
  switch (kind_) {
    case IoErrorKind::Os:
      return fmt::format("Os {{ op: {}, path: {}, code: {}, message: {} }}", fs::quoted(op_), fs::quoted(path_), code_,
                         fs::quoted(message_));
    case IoErrorKind::UnexpectedEof:
      return fmt::format("UnexpectedEof {{ path: {}, message: {} }}", fs::quoted(path_), fs::quoted(message_));
    case IoErrorKind::InvalidInput:
      break;
  }
  return fmt::format("InvalidInput {{ op: {}, path: {}, message: {} }}", fs::quoted(op_), fs::quoted(path_),
                     fs::quoted(message_));
}

std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += char(c);
    }
  }
  return out + "\"";
}

}  // namespace base::fs
