#include "base/error.hpp"

namespace base {
namespace {

class PlainError final : public ErrorInfo {
 public:
  explicit PlainError(std::string text) : text_(std::move(text)) {}
  std::string Text() const override { return text_; }

 private:
  std::string text_;
};

}  // namespace

Error Error::New(std::string text) { return Error(std::make_shared<PlainError>(std::move(text))); }

std::string Error::Text() const { return info_ ? info_->Text() : std::string("<nil>"); }

}  // namespace base
