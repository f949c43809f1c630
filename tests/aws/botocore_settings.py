#!/usr/bin/env python3
"""Prints, as one JSON object, the settings botocore reads from the
environment it is started with (which the caller states in full, HOME
included): "profile", "region" (its session's region chain),
"imds_region" (what its instance metadata region provider answers; only
with --imds-region, and only when AWS_EC2_METADATA_SERVICE_ENDPOINT points
at a loopback mock), "use_fips", "use_dualstack" (false when unset), and
"imds_endpoint" (the base URL its metadata fetchers would use), or "error"
with the name of the exception botocore raised.

Exits 3 when botocore cannot be imported.
"""
import json
import sys

try:
    import botocore.session
    import botocore.utils
except ImportError:
    sys.exit(3)


def main():
    session = botocore.session.get_session()
    out = {}
    try:
        out["profile"] = session.profile or "default"
        out["region"] = session.get_config_variable("region")
        out["use_fips"] = bool(session.get_config_variable("use_fips_endpoint"))
        out["use_dualstack"] = bool(session.get_config_variable("use_dualstack_endpoint"))
        config = {
            "ec2_metadata_service_endpoint":
                session.get_config_variable("ec2_metadata_service_endpoint"),
            "ec2_metadata_service_endpoint_mode": botocore.utils.resolve_imds_endpoint_mode(session),
        }
        out["imds_endpoint"] = botocore.utils.InstanceMetadataFetcher(
            config=config).get_base_url()
        if "--imds-region" in sys.argv[1:]:
            out["imds_region"] = botocore.utils.IMDSRegionProvider(session).provide()
    except Exception as e:  # what botocore refuses
        out = {"error": type(e).__name__}
    print(json.dumps(out))


if __name__ == "__main__":
    main()
