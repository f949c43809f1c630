#include "cwlogs/validate.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace cwlogs {
namespace {

std::vector<EventPtr> Events(std::initializer_list<const char*> messages) {
  std::vector<EventPtr> out;
  int64_t t = 1;
  for (const char* m : messages) out.push_back(InputLogEvent::Make(m, t++));
  return out;
}

TEST(Validate, WellFormedRequestsPass) {
  auto events = Events({"a", "b"});
  EXPECT_TRUE(ValidatePutLogEvents({events, "g", "s", std::nullopt}).ok());
  EXPECT_TRUE(ValidatePutLogEvents({events, "g", "s", "token"}).ok());
  EXPECT_TRUE(ValidateCreateLogGroup({"g"}).ok());
  EXPECT_TRUE(ValidateCreateLogStream({"g", "s"}).ok());
}

TEST(Validate, EveryBrokenRuleIsListedInOrderWithItsPath) {
  auto events = Events({"a", "", "c", ""});
  base::Error err = ValidatePutLogEvents({events, std::nullopt, "", ""});
  ASSERT_TRUE(err);
  const auto* se = err.As<ServiceError>();
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(se->code(), "InvalidParameter");
  EXPECT_EQ(se->message(), "5 validation error(s) found.");
  EXPECT_FALSE(se->statusCode());
  // The error's own text: one "- " line per rule, ending in a line end.
  EXPECT_EQ(err.Text(),
            "InvalidParameter: 5 validation error(s) found.\n"
            "- missing required field, PutLogEventsInput.LogGroupName.\n"
            "- minimum field size of 1, PutLogEventsInput.LogStreamName.\n"
            "- minimum field size of 1, PutLogEventsInput.SequenceToken.\n"
            "- minimum field size of 1, PutLogEventsInput.LogEvents[1].Message.\n"
            "- minimum field size of 1, PutLogEventsInput.LogEvents[3].Message.\n");
  // The cause is a coded error of its own whose cause lists the rules with
  // their codes, one per line, as the pipeline's error line shows them.
  const auto* cause = se->cause().As<ServiceError>();
  ASSERT_NE(cause, nullptr);
  EXPECT_EQ(cause->code(), "InvalidParameter");
  EXPECT_EQ(se->cause().Text(),
            "InvalidParameter: 5 validation error(s) found.\n"
            "caused by: ParamRequiredError: missing required field, "
            "PutLogEventsInput.LogGroupName.\n"
            "ParamMinValueError: minimum field size of 1, PutLogEventsInput.LogStreamName.\n"
            "ParamMinValueError: minimum field size of 1, PutLogEventsInput.SequenceToken.\n"
            "ParamMinValueError: minimum field size of 1, PutLogEventsInput.LogEvents[1].Message.\n"
            "ParamMinValueError: minimum field size of 1, PutLogEventsInput.LogEvents[3].Message.");
}

struct Case {
  const char* name;
  base::Error err;
  std::string want;
};

TEST(Validate, EachOperationChecksItsOwnMembers) {
  auto some = Events({"x"});
  const EventPtr* no_data = nullptr;
  std::vector<Case> cases = {
      {"events missing", ValidatePutLogEvents({std::span(no_data, 0), "g", "s", std::nullopt}),
       "InvalidParameter: 1 validation error(s) found.\n"
       "- missing required field, PutLogEventsInput.LogEvents.\n"},
      {"events empty", ValidatePutLogEvents({std::span(some.data(), 0), "g", "s", std::nullopt}),
       "InvalidParameter: 1 validation error(s) found.\n"
       "- minimum field size of 1, PutLogEventsInput.LogEvents.\n"},
      {"group missing", ValidateCreateLogGroup({std::nullopt}),
       "InvalidParameter: 1 validation error(s) found.\n"
       "- missing required field, CreateLogGroupInput.LogGroupName.\n"},
      {"group empty", ValidateCreateLogGroup({""}),
       "InvalidParameter: 1 validation error(s) found.\n"
       "- minimum field size of 1, CreateLogGroupInput.LogGroupName.\n"},
      {"stream both", ValidateCreateLogStream({"", std::nullopt}),
       "InvalidParameter: 2 validation error(s) found.\n"
       "- minimum field size of 1, CreateLogStreamInput.LogGroupName.\n"
       "- missing required field, CreateLogStreamInput.LogStreamName.\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.err.Text(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace cwlogs
