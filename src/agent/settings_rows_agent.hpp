// The rows of the settings table (settings_table.cpp) for what the agent and
// the entrypoint read themselves: the required settings, JSON and
// multi-line lines, filtering and masking, time and level, names and the
// entity, batching and memory, stopping, metrics, the log groups it
// creates. In the order ReadOptions checks the rows that have a `read`.
// Included by settings_table.cpp alone.
#pragma once

#include <array>
#include <string_view>

#include "agent/settings.hpp"
#include "agent/settings_table.hpp"
#include "base/quote.hpp"

namespace agent::settings_rows {

using S = SettingSection;
using Options = logger::Options;

inline constexpr std::array kAgentRows = {
    // Required.
    Setting{
        .name = "QUARLEN_ENV",
        .section = S::kRequired,
        .default_text = "none: required",
        .values = "any text, used as it is",
        .description =
            "The environment name: the log group is `quarlen/` followed by the value, a leading "
            "space included (unless `QUARLEN_LOG_GROUP` names another). Missing or empty, the "
            "agent writes `Missing QUARLEN_ENV environment "
            "variable` and exits with status 1; when `QUARLEN_IMAGE_COORDINATES` is missing too, "
            "only this one is named.",
        .checked_at_start = true,
        .reader = SettingReader::kBoth,
        .entrypoint_text = "Required by the agents; the entrypoint checks it before anything "
                           "starts, with the agent's message.",
    },
    Setting{
        .name = "QUARLEN_IMAGE_COORDINATES",
        .section = S::kRequired,
        .default_text = "none: required",
        .values = "any text, e.g. `shop:1.0.4`",
        .description =
            "The image coordinates: the envelope's `image`. The log stream is the text before the "
            "first `:` (all of it without one), unless `QUARLEN_LOG_STREAM` names another. Leave "
            "out a registry with a port: with "
            "`registry.example:5000/shop:1.0` the stream would be `registry.example`. Missing or "
            "empty, the agent writes `Missing QUARLEN_IMAGE_COORDINATES environment variable` and "
            "exits with status 1.",
        .checked_at_start = true,
        .reader = SettingReader::kBoth,
        .entrypoint_text = "Required by the agents; the entrypoint checks it before anything "
                           "starts, with the agent's message.",
    },
    // The optional QUARLEN_ settings the agent checks at start, in the
    // order it reads them.
    Setting{
        .name = "QUARLEN_MULTILINE_START",
        .section = S::kJsonAndMultiline,
        .default_text = "unset: each line is an event",
        .values = "a regular expression in RE2 syntax; lookarounds and back-references are refused",
        .description =
            "Matches the first line of each message, anywhere in the line (anchor it with `^`). A "
            "line that does not match continues the event before it; the event's message is its "
            "lines joined with a line feed, its timestamp that of its first line. An event ends at "
            "the next line that matches, after 1 s without a line, before a line that would make "
            "its envelope longer than 262,118 bytes, and at the end of input. For example `^\\S` "
            "for indented stack traces, or `^\\d{4}-\\d{2}-\\d{2}` for records that start with a "
            "date.",
        .checked_at_start = true,
        .read = [](std::string_view v,
                   Options* o) { return logger::StartPattern::Compile(v, &o->multiline_start); },
    },
    Setting{
        .name = "QUARLEN_MAX_BATCHES_PER_SECOND",
        .section = S::kBatchingAndMemory,
        .default_text = "`5`",
        .values = "a whole number from 1 to 50",
        .description =
            "Upload attempts, retries included, in any one second, for the whole agent. Raise it, "
            "e.g. to `20`, for an application that writes more than some 25,000 lines a second; "
            "all agents of an account share its PutLogEvents quota per region.",
        .checked_at_start = true,
        .read = [](std::string_view v,
                   Options* o) { return ParseBatchesPerSecond(v, &o->batches_per_second); },
    },
    Setting{
        .name = "QUARLEN_MAX_CONCURRENT_UPLOADS",
        .section = S::kBatchingAndMemory,
        .default_text = "`1`",
        .values = "a whole number from 1 to 8",
        .description =
            "Batches in flight at once, each on its own kept-alive connection. Raise it, e.g. to "
            "`4`, when the endpoint is far away or slow to answer; events keep their order within "
            "a batch, not across batches.",
        .checked_at_start = true,
        .read =
            [](std::string_view v, Options* o) {
              return ParseWholeNumber(v, 1, kMaxConcurrentUploads, &o->concurrent_uploads);
            },
    },
    Setting{
        .name = "QUARLEN_MAX_BUFFER_MB",
        .section = S::kBatchingAndMemory,
        .default_text = "`32`",
        .values = "a whole number from 4 to 1024",
        .description =
            "The most memory, in MiB, that lines waiting to be delivered may take: in the queue, "
            "gathered during an upload or an outage, and in batches not yet delivered. It is the "
            "one limit on what the agent holds. A line that would pass it goes to standard error "
            "in readable form.",
        .checked_at_start = true,
        .read =
            [](std::string_view v, Options* o) {
              size_t mb = 0;
              base::Error err = ParseWholeNumber(v, kMinBufferMb, kMaxBufferMb, &mb);
              o->max_buffer_bytes = mb << 20;
              return err;
            },
    },
    Setting{
        .name = "QUARLEN_STOP_TIMEOUT_SECONDS",
        .section = S::kStopping,
        .default_text = "unset (`25` under the entrypoint)",
        .values = "a whole number from 1 to 3600",
        .description =
            "Once the input has ended (or, under the entrypoint, the application has exited), how "
            "long the agent may take to deliver what it holds. Every wait counts against it: "
            "uploads and their retries, name lookups, and the credential lookup (STS, the instance "
            "metadata service, the container credentials endpoint, a `credential_process`, which "
            "is then killed with its process group). Past it, what is left is written to standard "
            "error as `batch failed:` lines and the agent exits with status 0 within about a "
            "second. Unset, each batch is retried for its hour.",
        .checked_at_start = true,
        .read =
            [](std::string_view v, Options* o) {
              size_t seconds = 0;
              base::Error err = ParseWholeNumber(v, 1, kMaxStopTimeoutSeconds, &seconds);
              o->stop_timeout = std::chrono::seconds(seconds);
              return err;
            },
        .reader = SettingReader::kBoth,
        .entrypoint_text = "How long each agent may deliver once the command has exited; the "
                           "agents get `25` when it is unset or empty. Checked like the agent "
                           "checks it.",
    },
    Setting{
        .name = "QUARLEN_KEEP_PATTERN",
        .section = S::kFilterAndMask,
        .default_text = "unset: every line is shipped",
        .values = "a regular expression in RE2 syntax; lookarounds and back-references are refused",
        .description =
            "Only lines (or multi-line events) that it matches, anywhere in them, are shipped; "
            "the others are counted as LinesDropped and written nowhere. Applied before "
            "`QUARLEN_DROP_PATTERN`.",
        .checked_at_start = true,
        .read = [](std::string_view v,
                   Options* o) { return logger::StartPattern::Compile(v, &o->keep_pattern); },
    },
    Setting{
        .name = "QUARLEN_DROP_PATTERN",
        .section = S::kFilterAndMask,
        .default_text = "unset: no line is dropped",
        .values = "a regular expression in RE2 syntax; lookarounds and back-references are refused",
        .description =
            "Lines (or multi-line events) that it matches, anywhere in them, are not shipped: "
            "they are counted as LinesDropped (in the agent's metrics and its `totals:` line) and "
            "written nowhere, standard error included. For example `GET /health` for health "
            "checks.",
        .checked_at_start = true,
        .read = [](std::string_view v,
                   Options* o) { return logger::StartPattern::Compile(v, &o->drop_pattern); },
    },
    Setting{
        .name = "QUARLEN_MASK",
        .section = S::kFilterAndMask,
        .default_text = "unset: nothing is masked",
        .values = "one of aws, bearer, jwt, url-password, private-key, card, or several, "
                  "comma-separated",
        .description =
            "Built-in detectors of secrets; what one finds is replaced by `****` before the line "
            "leaves the host, and the line is counted as LinesMasked. `aws`: access key IDs "
            "(`AKIA` or `ASIA` and 16 characters; the first four are kept) and a 40-character "
            "secret after a name such as `aws_secret_access_key`. `bearer`: the credentials of "
            "`Authorization: Bearer` or `Basic`, a long token after `Bearer`. `jwt`: JSON web "
            "tokens. `url-password`: the password in `scheme://user:password@`. `private-key`: "
            "the body of a PEM private-key block, also over several lines. `card`: 13 to 19 "
            "digits, alone or in groups, that start with 2 to 6 and pass the Luhn check. A JSON "
            "line is masked inside its string values only and stays JSON; a line in embedded "
            "metric format is never masked. With `-X` the `J:` lines show the masked text.",
        .checked_at_start = true,
        .read = [](std::string_view v,
                   Options* o) { return logger::ParseMaskDetectors(v, &o->mask_detectors); },
    },
    Setting{
        .name = "QUARLEN_MASK_PATTERN",
        .section = S::kFilterAndMask,
        .default_text = "unset: none",
        .values = "a regular expression in RE2 syntax; lookarounds and back-references are refused",
        .description =
            "A detector of the operator's own, with those of `QUARLEN_MASK`: what it matches, or "
            "the text of its first group when it has one, is replaced by `****`. For example "
            "`password=(\\S+)`.",
        .checked_at_start = true,
        .read =
            [](std::string_view v, Options* o) {
              std::shared_ptr<const logger::MaskRules> rules;
              if (base::Error err = logger::MaskRules::Compile(0, v, &rules)) return err;
              o->mask_pattern = std::string(v);
              return base::Error();
            },
    },
    Setting{
        .name = "QUARLEN_ENVELOPE",
        .section = S::kFilterAndMask,
        .default_text = "`json`",
        .values = "`json` or `none`, as written",
        .description =
            "`json`: each message is the JSON envelope with `instance`, `image`, `level` and the "
            "line. `none`: each message is the line itself, after masking, as a container "
            "runtime's log driver sends it; JSON and EMF lines go as they are, and empty lines "
            "are dropped (the service takes no empty message). Saves the envelope's bytes, some "
            "70 per line; the level and instance are then in no event.",
        .checked_at_start = true,
        .read = [](std::string_view v, Options* o) { return ParseEnvelope(v, &o->envelope); },
    },
    Setting{
        .name = "QUARLEN_JSON_LINES",
        .section = S::kJsonAndMultiline,
        .default_text = "`string`",
        .values = "`string` or `embed`, as written",
        .description =
            "`string`: every line is the envelope's `message` string. `embed`: a line that is "
            "exactly one JSON object (blanks around it aside; valid UTF-8, at most 64 levels, no "
            "lone surrogate escape) is the `message` value as an object, its bytes as written; one "
            "whose top level holds an `_aws` object with a `CloudWatchMetrics` array (embedded "
            "metric format) is sent as the event itself, with `instance`, `image` and `level` "
            "added first where it has no member of that name. Other lines, and pieces of a line "
            "cut for length, stay strings; a multi-line event is judged on its joined text.",
        .checked_at_start = true,
        .read = [](std::string_view v, Options* o) { return ParseJsonLines(v, &o->json_lines); },
    },
    Setting{
        .name = "QUARLEN_TIMESTAMP_FROM_LINE",
        .section = S::kJsonAndMultiline,
        .default_text = "`off`: every event has the time its line was read",
        .values = "`auto` or `off`, as written",
        .description =
            "`auto`: an event's timestamp is the one its line carries, to the millisecond. In a "
            "JSON object line (whatever `QUARLEN_JSON_LINES` says), the first of the top-level "
            "members `time`, `timestamp`, `@timestamp`, `ts`: an RFC 3339 string, or a number of "
            "epoch seconds, milliseconds, microseconds or nanoseconds, told apart by magnitude. At "
            "the start of a text line (after blanks, a `[`, or `time=` / `ts=`): an RFC 3339 / ISO "
            "8601 date and time, with `T` or a space, a fraction after `.` or `,`, and `Z` or an "
            "offset; without a zone, see `QUARLEN_TIMESTAMP_ZONE`. Nothing else is guessed. A "
            "stamp the service would refuse (older than 14 days or more than 2 hours ahead, each "
            "less 5 minutes) is not used: the read time is, and the TimestampsOutOfWindow metric "
            "counts it. A line without a stamp, and each piece of a line cut for length, has its "
            "read time; a multi-line event has its first line's stamp. The line is never changed.",
        .checked_at_start = true,
        .read = [](std::string_view v,
                   Options* o) { return ParseAutoOrOff(v, &o->timestamp_from_line); },
    },
    Setting{
        .name = "QUARLEN_TIMESTAMP_ZONE",
        .section = S::kJsonAndMultiline,
        .default_text = "`utc`",
        .values = "`utc` or `local`, as written",
        .description =
            "How `QUARLEN_TIMESTAMP_FROM_LINE` reads a stamp without a zone or offset: as UTC, or "
            "`local`: in the agent's time zone (`TZ`, else `/etc/localtime`), read once at start.",
        .checked_at_start = true,
        .read = [](std::string_view v, Options* o) { return ParseStampZone(v, &o->stamp_zone); },
    },
    Setting{
        .name = "QUARLEN_LEVEL_FROM_LINE",
        .section = S::kJsonAndMultiline,
        .default_text = "`off`: `level` is `INFO` on stdout, `ERROR` on stderr",
        .values = "`auto` or `off`, as written",
        .description =
            "`auto`: the envelope's `level` is the line's own severity, upper-cased: `TRACE`, "
            "`DEBUG`, `INFO`, `NOTICE`, `WARN` (also from `WARNING`), `ERROR` (also from `ERR`), "
            "`CRITICAL`, `FATAL`, `PANIC`. In a JSON object line, the first of the top-level "
            "members `level`, `severity`, `lvl`, `log.level`, `levelname`: one of those names, or "
            "a number as bunyan and pino write them (10 to 60), or syslog's 0 to 7 under "
            "`severity`. In a text line, the first word among the first 64 bytes (after a stamp) "
            "that is one of those names, case-insensitive: bare, in brackets or as `level=warn`. "
            "A line without one keeps the stream's level; a multi-line event takes its first "
            "line's. The LevelsFromLine metric counts the lines that gave their level. With "
            "`QUARLEN_ENVELOPE=none` there is no envelope, so no level is read.",
        .checked_at_start = true,
        .read = [](std::string_view v,
                   Options* o) { return ParseAutoOrOff(v, &o->level_from_line); },
    },
    Setting{
        .name = "QUARLEN_LOG_GROUP",
        .section = S::kNames,
        .default_text = "unset: `quarlen/{env}`",
        .values = "a template whose names are 1 to 512 letters, digits and `. - _ / #`",
        .description = "The log group, e.g. `quarlen/{env}/{ecs_cluster}`. It is created when "
                       "missing, as the default one is.",
        .checked_at_start = true,
        .reader = SettingReader::kBoth,
    },
    Setting{
        .name = "QUARLEN_LOG_STREAM",
        .section = S::kNames,
        .default_text = "unset: `{app}`",
        .values = "a template whose names are 1 to 512 characters without `:` or `*`",
        .description =
            "The log stream, e.g. `{app}/{ecs_task_id}` on ECS, `{app}/{env:POD_NAME}` on "
            "Kubernetes, `{app}/{ec2_instance_id}` on EC2: one stream per replica, which "
            "`aws logs tail --log-stream-names` can follow. It is created when missing.",
        .checked_at_start = true,
        .reader = SettingReader::kBoth,
    },
    Setting{
        .name = "ECS_CONTAINER_METADATA_URI_V4",
        .section = S::kNames,
        .default_text = "set by ECS in every container of a task",
        .values = "a URL",
        .description =
            "The ECS task metadata endpoint: its `/task` document gives `{ecs_task_id}` (the end "
            "of `TaskARN`), `{ecs_cluster}` and `{ecs_family}`, the container's own document "
            "`{ecs_container_name}`. Never through a proxy.",
    },
    Setting{
        .name = "QUARLEN_ENTITY",
        .section = S::kEntity,
        .default_text = "`off`",
        .values = "on or off, as written",
        .description =
            "`on`: every PutLogEvents carries an `entity`, so that CloudWatch links the lines "
            "to the service's other telemetry (Explore related). Its key attributes are `Type` "
            "`Service`, `Name` the application name and `Environment` `QUARLEN_ENV`; its "
            "attributes `PlatformType` (`AWS::ECS`, `AWS::EKS`, `K8s`, `AWS::EC2` or `Generic`), "
            "`Host`, and where known `EC2.InstanceId`, `K8s.Namespace`, `K8s.Pod`, `ECS.Cluster` "
            "and `ECS.Task`. At start the agent asks the instance metadata service for the "
            "instance ID (unless `AWS_EC2_METADATA_DISABLED=true`) and the ECS endpoint for the "
            "task, 5 s per request; set `AWS_EC2_METADATA_DISABLED=true` off EC2 to save the "
            "wait. A refused entity (`rejectedEntityInfo`) is one `entity rejected: <kind>` line "
            "per kind and the `EntityRejected` count of the metrics reports, which carry the "
            "entity too; the events count as delivered.",
        .checked_at_start = true,
        .read =
            [](std::string_view v, Options* o) {
              if (v == "on") {
                o->entity.emplace();
              } else if (v == "off") {
                o->entity.reset();
              } else {
                return base::Error::New(base::Quote(v) + " is not on or off");
              }
              return base::Error();
            },
    },
    Setting{
        .name = "KUBERNETES_SERVICE_HOST",
        .section = S::kEntity,
        .default_text = "set by Kubernetes in every container",
        .values = "a host",
        .description = "With `QUARLEN_ENTITY=on`, tells Kubernetes: `PlatformType` is `AWS::EKS` "
                       "on an EC2 instance, else `K8s`.",
    },
    Setting{
        .name = "POD_NAMESPACE",
        .section = S::kEntity,
        .default_text = "none",
        .values = "a namespace, e.g. from the downward API's `metadata.namespace`",
        .description = "With `QUARLEN_ENTITY=on` under Kubernetes: the entity's `K8s.Namespace`.",
    },
    Setting{
        .name = "POD_NAME",
        .section = S::kEntity,
        .default_text = "none",
        .values = "a pod name, e.g. from the downward API's `metadata.name`",
        .description = "With `QUARLEN_ENTITY=on` under Kubernetes: the entity's `K8s.Pod`.",
    },
    Setting{
        .name = "QUARLEN_METRICS_INTERVAL",
        .section = S::kMetrics,
        .default_text = "`0`: no reports",
        .values = "`0` (off) or a whole number of seconds from 10 to 3600",
        .description =
            "Seconds between the agent's reports of its own health, e.g. `60`. Each report is one "
            "event in the agent's own stream, in CloudWatch's embedded metric format, with the "
            "interval's counts: LinesRead, EventsDelivered, BytesDelivered, LinesToStderr, "
            "EventsDumped, LinesDropped, LinesMasked, UploadAttempts, UploadRetries, "
            "PossibleDuplicates, Throttled, ServerErrors, CreateCalls, TimestampsOutOfWindow, "
            "LevelsFromLine, UploadLatencyMax (milliseconds) and QueueDepthMax, under the "
            "dimensions LogGroup, "
            "LogStream and Level. The last, partial interval is reported when the input ends, and "
            "a `totals:` line comes before `Exiting...`. Needs no permission beyond "
            "`logs:PutLogEvents`.",
        .checked_at_start = true,
        .read = [](std::string_view v,
                   Options* o) { return ParseMetricsInterval(v, &o->metrics_interval); },
    },
    Setting{
        .name = "QUARLEN_METRICS_NAMESPACE",
        .section = S::kMetrics,
        .default_text = "`QuarlenLogsAgent`",
        .values = "1 to 255 printable ASCII characters, not starting with `:` or `AWS/`",
        .description = "The namespace of the agent's metrics.",
        .checked_at_start = true,
        .read = [](std::string_view v,
                   Options* o) { return ParseMetricsNamespace(v, &o->metrics_namespace); },
    },
    Setting{
        .name = "QUARLEN_LOG_RETENTION_DAYS",
        .section = S::kLogGroup,
        .default_text = "unset: kept forever",
        .values = "one of 1, 3, 5, 7, 14, 30, 60, 90, 120, 150, 180, 365, 400, 545, 731, 1096, "
                  "1827, 2192, 2557, 2922, 3288, 3653",
        .description =
            "Retention in days of a log group the agent creates, set with PutRetentionPolicy after "
            "the creation, e.g. `30`. Needs `logs:PutRetentionPolicy`.",
        .checked_at_start = true,
        .read =
            [](std::string_view v, Options* o) {
              return ParseRetentionDays(v, &o->group.retention_days.emplace());
            },
    },
    Setting{
        .name = "QUARLEN_LOG_GROUP_CLASS",
        .section = S::kLogGroup,
        .default_text = "unset: `STANDARD`",
        .values = "`STANDARD` or `INFREQUENT_ACCESS`",
        .description = "The class of a log group the agent creates.",
        .checked_at_start = true,
        .read =
            [](std::string_view v, Options* o) {
              return ParseLogGroupClass(v, &o->group.log_group_class.emplace());
            },
    },
    Setting{
        .name = "QUARLEN_LOG_GROUP_TAGS",
        .section = S::kLogGroup,
        .default_text = "none",
        .values = "`key=value` pairs separated by commas: at most 50, keys of 1 to 128 characters, "
                  "values of up to 256, letters, digits, spaces and `_ . : / = + - @` only, no "
                  "key starting with `aws:` in any letter case, no key twice",
        .description =
            "The tags of a log group the agent creates, e.g. `team=shop,cost-center=42`. Spaces "
            "around a key or a value are dropped; a key ends at its first `=`. Needs "
            "`logs:TagResource` (or `logs:TagLogGroup`).",
        .checked_at_start = true,
        .read = [](std::string_view v,
                   Options* o) { return ParseTags(v, &o->group.tags.emplace()); },
    },
    Setting{
        .name = "QUARLEN_LOG_GROUP_KMS_KEY_ID",
        .section = S::kLogGroup,
        .default_text = "unset: the service's own key",
        .values = "a KMS key ARN (`arn:<partition>:kms:<region>:<account>:key/<id>`), at most 256 "
                  "characters; a key id or an alias is not taken",
        .description =
            "The KMS key that encrypts a log group the agent creates, e.g. "
            "`arn:aws:kms:eu-west-1:123456789012:key/1234abcd-12ab-34cd-56ef-1234567890ab`; its "
            "key policy must let CloudWatch Logs use it.",
        .checked_at_start = true,
        .read = [](std::string_view v,
                   Options* o) { return ParseKmsKeyArn(v, &o->group.kms_key_id.emplace()); },
    },
    // Endpoints and network.
};

}  // namespace agent::settings_rows
