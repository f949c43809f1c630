#include "cwlogs/credentials.hpp"

namespace cwlogs {
namespace {

class StaticCredentials final : public CredentialsProvider {
 public:
  explicit StaticCredentials(Credentials c) : creds_(std::move(c)) {}
  base::Error Get(Credentials* out) override {
    *out = creds_;
    return {};
  }
  void Expire() override {}

 private:
  Credentials creds_;
};

}  // namespace

std::shared_ptr<CredentialsProvider> NewStaticCredentials(Credentials credentials) {
  return std::make_shared<StaticCredentials>(std::move(credentials));
}

}  // namespace cwlogs
