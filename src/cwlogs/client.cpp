// Placeholder until the HTTP client lands: every call fails, so nothing is
// ever reported as delivered.
#include "cwlogs/client.hpp"

#include "cwlogs/service_error.hpp"

namespace cwlogs {
namespace {

class UnavailableClient final : public Client {
 public:
  base::Error PutLogEvents(const PutLogEventsRequest&, PutLogEventsResult*) override { return Fail(); }
  base::Error CreateLogGroup(const CreateLogGroupRequest&) override { return Fail(); }
  base::Error CreateLogStream(const CreateLogStreamRequest&) override { return Fail(); }

 private:
  static base::Error Fail() {
    return ServiceError::Make("RequestError", "send request failed",
                              base::Error::New("client not available"));
  }
};

}  // namespace

std::unique_ptr<Client> NewClient(const Config&, const std::string&) {
  return std::make_unique<UnavailableClient>();
}

}  // namespace cwlogs
