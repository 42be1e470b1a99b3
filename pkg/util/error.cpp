/*
 * Builds plain errors as immutable nodes joined by shared pointers, so wrapping shares the cause's
 * node instead of copying it, and Is can compare node addresses along the chain.
 */
#include "pkg/util/error.h"

#include "pkg/util/unexpected_eof.h"

namespace kelvane::util {
namespace {

class PlainError final : public ErrorNode {
 public:
  PlainError(std::string message, std::shared_ptr<const ErrorNode> cause)
      : message_(std::move(message)), cause_(std::move(cause)) {}
  std::string Message() const override { return message_; }
  std::shared_ptr<const ErrorNode> Unwrap() const override { return cause_; }

 private:
  std::string message_;
  std::shared_ptr<const ErrorNode> cause_;
};

}  // namespace

Error::Error(std::string message)
    : node_(std::make_shared<const PlainError>(std::move(message), nullptr)) {}

Error::Error(std::string message, Error cause)
    : node_(std::make_shared<const PlainError>(std::move(message), cause.node_)) {}

const Error& ErrUnexpectedEOF() {
  // One node lives for the whole process, so copies still match in Is; another Error with the same
  // text does not.
  static const Error err("unexpected EOF");
  return err;
}

bool Is(const Error& err, const Error& target) {
  // An unset target has no node for the loop to meet, so it matches only an unset err.
  if (!target) return !err;
  for (auto n = err.node(); n; n = n->Unwrap()) {
    if (n == target.node()) return true;
  }
  return false;
}

}  // namespace kelvane::util
