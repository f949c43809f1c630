/*
 * Checks how a profile of the shared config and credentials files is turned into a plan for
 * assuming roles, without assuming any. SharedProfiles::FromText parses the two texts below,
 * PlanProfileRole follows source_profile from the profile asked for down to the first credentials,
 * and DescribePlan renders the result as one string, which the table compares in full.
 * CheckProfileCredentials runs on the same texts for what is refused at start. SplitCommand is
 * held against botocore's own splitter, run through python3.
 */
#include "aws/profile_credentials.hpp"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "aws/auth_test_util.hpp"
#include "aws/process_credentials.hpp"

namespace aws {
namespace {

using Table = std::map<std::string, std::string>;

// Several sections serve only as the source of another one, and some are broken on purpose. loop1
// leads into a loop it is not part of, since loop2 and loop3 name each other. self and selfloop
// both name themselves, but only self has keys to end on. The profile nowhere is in neither text,
// so conflict can succeed only if its section in kCredentials is used instead of this one.
constexpr char kConfig[] = R"(
[profile src]
role_arn = arn:aws:iam::1:role/A
source_profile = base
external_id = ext-7
role_session_name = shop
duration_seconds = 1800
[profile two]
role_arn = arn:aws:iam::1:role/Two
source_profile = src
[profile self]
role_arn = arn:aws:iam::1:role/Self
source_profile = self
aws_access_key_id = AKIDSELF
aws_secret_access_key = s
[profile named]
role_arn = arn:aws:iam::1:role/N
credential_source = EcsContainer
[profile viaweb]
role_arn = arn:aws:iam::1:role/V
source_profile = web
[profile web]
role_arn = arn:aws:iam::1:role/W
web_identity_token_file = /run/token
[profile viaproc]
role_arn = arn:aws:iam::1:role/P
source_profile = proc
[profile proc]
credential_process = /bin/helper "a b" # not a comment
[profile viacfg]
role_arn = arn:aws:iam::1:role/C
source_profile = cfgkeys
[profile cfgkeys]
aws_access_key_id = AKIDCFG
aws_secret_access_key = s
[profile conflict]
role_arn = arn:aws:iam::1:role/FromConfig
source_profile = nowhere
[profile loop1]
role_arn = arn:aws:iam::1:role/L1
source_profile = loop2
[profile loop2]
role_arn = arn:aws:iam::1:role/L2
source_profile = loop3
[profile loop3]
role_arn = arn:aws:iam::1:role/L3
source_profile = loop2
[profile selfloop]
role_arn = arn:aws:iam::1:role/S
source_profile = selfloop
[profile missing]
role_arn = arn:aws:iam::1:role/M
source_profile = nowhere
[profile both]
role_arn = arn:aws:iam::1:role/B
source_profile = base
credential_source = Environment
[profile neither]
role_arn = arn:aws:iam::1:role/N
[profile badsource]
role_arn = arn:aws:iam::1:role/X
credential_source = Ec2InstanceMetaData
[profile mfa]
role_arn = arn:aws:iam::1:role/Mfa
source_profile = base
mfa_serial = arn:aws:iam::1:mfa/shop
[profile hour]
role_arn = arn:aws:iam::1:role/H
source_profile = base
duration_seconds = 1h
[profile empty]
role_arn = arn:aws:iam::1:role/E
source_profile = plain
[profile plain]
region = eu-west-1
[profile half]
role_arn = arn:aws:iam::1:role/Half
source_profile = halfkeys
[profile badcmd]
role_arn = arn:aws:iam::1:role/Cmd
source_profile = unclosed
[profile unclosed]
credential_process = /bin/helper "open
[profile webnorole]
web_identity_token_file = /run/token
)";

// Sections here have no "profile " prefix, unlike those of the config text. conflict is in both
// texts with different roles, so the role in the plan tells which text won. halfkeys has an access
// key id without a secret, which must be refused rather than passed over.
constexpr char kCredentials[] = R"(
[base]
aws_access_key_id = AKIDBASE
aws_secret_access_key = base-secret
[conflict]
role_arn = arn:aws:iam::1:role/FromCredentials
source_profile = base
[halfkeys]
aws_access_key_id = AKIDHALF
)";

// The plan for each profile: its description (DescribePlan), or the
// error, or neither (no role).
TEST(ProfilePlanTest, RolesSourcesAndRefusals) {
  // The two paths come back in descriptions and errors, so an expected string also shows which of
  // the two texts a setting was taken from.
  const SharedProfiles files =
      SharedProfiles::FromText(kConfig, "/h/config", kCredentials, "/h/credentials");
  // A case fills plan or error, or leaves both empty when the profile has no role to assume. The
  // profile nowhere is such a case when asked for directly, yet the same name is an error as the
  // source_profile of missing, because a role that is to be assumed then has no credentials to
  // start from.
  struct Case {
    std::string profile;
    Table env;
    std::string plan;   // DescribePlan, or "" for none
    std::string error;  // or the error
  } cases[] = {
      {"src", {}, "role arn:aws:iam::1:role/A, from profile base: keys in /h/credentials", ""},
      {"two",
       {},
       "role arn:aws:iam::1:role/Two, from profile src: role arn:aws:iam::1:role/A, from profile "
       "base: keys in /h/credentials",
       ""},
      {"self", {}, "role arn:aws:iam::1:role/Self, from keys in /h/config", ""},
      {"named", {}, "role arn:aws:iam::1:role/N, from credential_source EcsContainer", ""},
      {"viaweb",
       {},
       "role arn:aws:iam::1:role/V, from profile web: role arn:aws:iam::1:role/W by web identity "
       "(token file /run/token)",
       ""},
      {"web", {}, "role arn:aws:iam::1:role/W by web identity (token file /run/token)", ""},
      // The environment's values win for the profile named, as in botocore.
      {"web",
       {{"AWS_ROLE_ARN", "arn:aws:iam::1:role/Env"}, {"AWS_WEB_IDENTITY_TOKEN_FILE", "/t2"}},
       "role arn:aws:iam::1:role/Env by web identity (token file /t2)",
       ""},
      {"viaproc", {}, "role arn:aws:iam::1:role/P, from profile proc: its credential_process", ""},
      {"viacfg", {}, "role arn:aws:iam::1:role/C, from profile cfgkeys: keys in /h/config", ""},
      {"conflict",
       {},
       "role arn:aws:iam::1:role/FromCredentials, from profile base: keys in /h/credentials",
       ""},
      {"base", {}, "", ""},
      {"plain", {}, "", ""},
      {"nowhere", {}, "", ""},
      {"loop1",
       {},
       "",
       "source_profile in profile loop3 of /h/config: the profiles loop1 -> loop2 -> loop3 -> "
       "loop2 form a loop"},
      {"selfloop",
       {},
       "",
       "source_profile in profile selfloop of /h/config: the profiles selfloop -> selfloop form a "
       "loop"},
      {"missing",
       {},
       "",
       "source_profile in profile missing of /h/config: profile nowhere is in neither /h/config "
       "nor /h/credentials"},
      {"both",
       {},
       "",
       "role_arn in profile both of /h/config: source_profile and credential_source are both "
       "given; give one"},
      {"neither",
       {},
       "",
       "role_arn in profile neither of /h/config: neither source_profile nor credential_source "
       "says which credentials assume the role"},
      {"badsource",
       {},
       "",
       "credential_source in profile badsource of /h/config: \"Ec2InstanceMetaData\" is not "
       "Environment, Ec2InstanceMetadata or EcsContainer"},
      {"mfa",
       {},
       "",
       "mfa_serial in profile mfa of /h/config: the role arn:aws:iam::1:role/Mfa needs a code from "
       "an MFA device each time it is assumed, and an agent has no one to type it in; use a role "
       "without MFA for the agent"},
      {"hour",
       {},
       "",
       "duration_seconds in profile hour of /h/config: \"1h\" is not a whole number from 900 to "
       "43200"},
      {"empty",
       {},
       "",
       "source_profile in profile empty of /h/config: profile plain gives no credentials (no keys, "
       "credential_process, role_arn or web_identity_token_file)"},
      {"half",
       {},
       "",
       "aws_access_key_id in profile halfkeys of /h/credentials: it is empty, or "
       "aws_secret_access_key is missing or empty"},
      {"badcmd",
       {},
       "",
       "credential_process in profile unclosed of /h/config: no closing quotation"},
      {"webnorole",
       {},
       "",
       "web_identity_token_file in profile webnorole of /h/config: no role_arn names the role to "
       "assume by web identity"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.profile);
    // Declared inside the loop so that each case starts without a plan. Both results are compared
    // every time, so a case that expects an error also checks that no plan was left behind.
    std::optional<CredentialPlan> plan;
    base::Error err = PlanProfileRole(files, c.profile, qla_test::TableEnv(c.env), &plan);
    EXPECT_EQ(err ? err.Text() : "", c.error);
    EXPECT_EQ(plan ? DescribePlan(*plan) : "", c.plan);
  }

  // What each role is asked with, innermost first.
  std::optional<CredentialPlan> plan;
  // The checks below dereference the plan, so a failure here has to end the test.
  ASSERT_FALSE(PlanProfileRole(files, "two", qla_test::TableEnv({}), &plan));
  // The roles are in the order they are assumed, the reverse of the way the profiles name each
  // other: two names src and src names base, so roles[0] is src, signed with the keys of base, and
  // roles[1] is two.
  ASSERT_EQ(plan->roles.size(), 2u);
  EXPECT_EQ(plan->first.keys.access_key_id, "AKIDBASE");
  EXPECT_EQ(plan->first.keys.secret_access_key, "base-secret");
  const AssumeRoleParameters& a = plan->roles[0].parameters;
  EXPECT_EQ(plan->roles[0].profile, "src");
  // The body is compared as one string, so the parameters' order and their escaping count too: ':'
  // becomes %3A and '/' becomes %2F. The duration, external id and session name are those of
  // profile src.
  EXPECT_EQ(AssumeRoleBody(a),
            "Action=AssumeRole&DurationSeconds=1800&ExternalId=ext-7"
            "&RoleArn=arn%3Aaws%3Aiam%3A%3A1%3Arole%2FA&RoleSessionName=shop&Version=2011-06-15");
  EXPECT_EQ(plan->roles[1].profile, "two");
  // Settings of src must not leak into the role of two, which sets neither a duration nor a
  // session name. They stay unset in the plan instead of being filled with a default.
  EXPECT_FALSE(plan->roles[1].parameters.duration_seconds.has_value());
  EXPECT_EQ(plan->roles[1].parameters.session_name, "");
  // credential_process is taken whole: " #" stays part of the command.
  ASSERT_FALSE(PlanProfileRole(files, "viaproc", qla_test::TableEnv({}), &plan));
  EXPECT_EQ(plan->first.command, "/bin/helper \"a b\" # not a comment");
}

// What is checked at start: nothing when the environment holds keys.
TEST(ProfilePlanTest, StartCheck) {
  // kConfig ends with a newline, so the added header starts a line of its own. cmdonly has an
  // unclosed quote and no role_arn.
  const SharedProfiles files = SharedProfiles::FromText(
      std::string(kConfig) + "[profile cmdonly]\ncredential_process = 'x\n", "/h/config",
      kCredentials, "/h/credentials");
  const Table keys = {{"AWS_ACCESS_KEY_ID", "K"}, {"AWS_SECRET_ACCESS_KEY", "S"}};
  // A set error converts to true, so this expects a refusal. The next line asks for the same
  // profile with both keys in the environment and expects none.
  EXPECT_TRUE(CheckProfileCredentials(files, "mfa", qla_test::TableEnv({})));
  EXPECT_FALSE(CheckProfileCredentials(files, "mfa", qla_test::TableEnv(keys)));
  EXPECT_FALSE(CheckProfileCredentials(files, "nowhere", qla_test::TableEnv({})));
  // The command is checked although no role is involved, so a broken quote is reported at start
  // and not at the first use of the credentials.
  EXPECT_EQ(CheckProfileCredentials(files, "cmdonly", qla_test::TableEnv({})).Text(),
            "credential_process in profile cmdonly of /h/config: no closing quotation");
}

// Python's shlex.split, which botocore splits credential_process with.
nlohmann::json Shlex(const std::vector<std::string>& commands) {
  qla_test::TempDir dir;
  // The commands travel in a JSON file and not on the command line, where the shell would change
  // their quotes, backslashes and newlines.
  const std::string input = dir.Write("in.json", nlohmann::json(commands).dump());
  int status = 0;
  // The script prints one entry per command: a list of words, or a plain string with the
  // ValueError's text, so the JSON type tells the caller which it was. The shell gets the script
  // in single quotes, so the Python code itself can use only double quotes.
  const std::string out = qla_test::RunCommand(
      "python3 -c 'import json, sys\n"
      "from botocore.compat import compat_shell_split\n"
      "out = []\n"
      "for c in json.load(open(sys.argv[1])):\n"
      "    try:\n"
      "        out.append(compat_shell_split(c))\n"
      "    except ValueError as e:\n"
      "        out.append(str(e))\n"
      "print(json.dumps(out))' " +
          input,
      &status);
  // EXPECT and not ASSERT, since gtest's fatal assertions need a function that returns void.
  EXPECT_EQ(status, 0) << out;
  return nlohmann::json::parse(out);
}

TEST(SplitCommandTest, AsBotocoreSplitsIt) {
  if (!qla_test::BotocoreAvailable()) GTEST_SKIP() << "botocore is not installed";
  // No expected words are written here; Python supplies them. Quoted and bare parts that touch
  // form one word, so a'b c'd"e f"g gives "ab cde fg", while '' on its own is a word that is
  // empty. A blank command gives no words at all. The last four end inside a quote or after a
  // backslash and are errors.
  const std::vector<std::string> commands = {
      "/bin/helper --profile shop",
      "  spaced\t\tout \r\n words  ",
      "\"double quoted\" 'single quoted'",
      "a'b c'd\"e f\"g",
      "'' \"\" x",
      "empty''",
      "'it''s'",
      "back\\ slash \\'x\\' \\\\ \\\"",
      "\"in \\\"double\\\" \\\\ \\$HOME \\n\"",
      "'no \\ escapes \" here'",
      "tab\\\tescaped",
      "line\\\nescaped",
      "# not a comment ; && | > $(x) `y`",
      "é ünïcode 'ǆ'",
      "",
      "   ",
      "\"open",
      "'open",
      "trailing\\",
      "\"ends with \\",
  };
  const nlohmann::json want = Shlex(commands);
  // The loop reads want by the index of commands, so the sizes must agree first.
  ASSERT_EQ(want.size(), commands.size());
  for (size_t i = 0; i < commands.size(); ++i) {
    SCOPED_TRACE(commands[i]);
    std::vector<std::string> words;
    base::Error err = SplitCommand(commands[i], &words);
    if (want[i].is_string()) {
      // Python's messages, in the agent's letter case.
      std::string message = want[i].get<std::string>();
      // "No closing quotation" becomes "no closing quotation", the text the badcmd case above
      // expects. Only the first letter changes.
      message[0] = static_cast<char>(std::tolower(message[0]));
      // "no error" is no message of Python's, so a command that wrongly splits fails here with a
      // readable text.
      EXPECT_EQ(err ? err.Text() : "no error", message);
    } else {
      ASSERT_FALSE(err) << err.Text();
      EXPECT_EQ(nlohmann::json(words), want[i]);
    }
  }
}

}  // namespace
}  // namespace aws
