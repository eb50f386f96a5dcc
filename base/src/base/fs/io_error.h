// IoError: the record of a failed file or folder operation. Every call of the file-system layer
// returns one instead of throwing; nothing stops on an I/O failure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace base::fs {

enum class IoErrorKind : uint8_t {
  Os,             // the operating system refused the call; `code` holds its errno
  UnexpectedEof,  // the input ended before the bytes asked for
  InvalidInput,   // the arguments cannot name a valid operation (a seek before the start, a NUL in a path)
};

class IoError {
 public:
  // An empty record (kind Os, code 0); only as a placeholder.
  IoError() = default;
  // The operating system's refusal of `op` ("open", "pread", "fsync", ...) on `path`.
  static IoError os(std::string_view op, std::string path, int code);
  // The input ended early; `message` says what was read (for example "failed to fill whole buffer").
  static IoError unexpected_eof(std::string message, std::string path = {});
  static IoError invalid_input(std::string_view op, std::string path, std::string message);

  IoErrorKind kind() const noexcept { return kind_; }
  const std::string& op() const noexcept { return op_; }
  const std::string& path() const noexcept { return path_; }
  // errno for kind Os, 0 otherwise.
  int code() const noexcept { return code_; }
  // The system's text for kind Os, the given message otherwise.
  const std::string& message() const noexcept { return message_; }
  bool is_unexpected_eof() const noexcept { return kind_ == IoErrorKind::UnexpectedEof; }

  // "open /db/lock: No such file or directory (os error 2)"; "failed to fill whole buffer".
  std::string to_string() const;
  // Structure dump: Os { op: "open", path: "/db/lock", code: 2, message: "No such file or directory" },
  // UnexpectedEof { path: "/t/1", message: "failed to fill whole buffer" }.
  std::string debug() const;

  friend bool operator==(const IoError&, const IoError&) = default;

 private:
  IoError(IoErrorKind kind, std::string op, std::string path, int code, std::string message)
      : kind_(kind), op_(std::move(op)), path_(std::move(path)), code_(code), message_(std::move(message)) {}

  IoErrorKind kind_ = IoErrorKind::Os;
  std::string op_;
  std::string path_;
  int code_ = 0;
  std::string message_;
};

// `s` in double quotes with backslash, quote and non-printable bytes escaped; used by debug forms.
std::string quoted(std::string_view s);

}  // namespace base::fs
