#!/usr/bin/env python3
"""Prints botocore's endpoints for every region it knows.

Without arguments: botocore's legacy endpoint data for service "logs",
one line per region: "<region> <hostname> <signing region>". The regions
are every region of every partition plus every region the service lists
on its own.

--variants: what a botocore client of "logs" and of "sts" resolves, by the
endpoint rules, in every region of every partition, plain, FIPS,
dual-stack and FIPS dual-stack: one line per case, "<service> <region>
<fips 0|1> <dualstack 0|1> <url>", or "... ERROR" when botocore refuses
the combination. STS is resolved as its default (regional endpoints) has
it.

Exits 3 when botocore cannot be imported.
"""
import os
import sys
import tempfile

try:
    import botocore.exceptions
    import botocore.loaders
    import botocore.regions
    import botocore.session
    from botocore.config import Config
except ImportError:
    sys.exit(3)


def legacy():
    data = botocore.loaders.create_loader().load_data("endpoints")
    resolver = botocore.regions.EndpointResolver(data)
    regions = set()
    for partition in data["partitions"]:
        regions.update(partition["regions"])
        regions.update(partition["services"].get("logs", {}).get("endpoints", {}))
    for region in sorted(regions):
        endpoint = resolver.construct_endpoint("logs", region)
        if not endpoint:
            continue
        scope = endpoint.get("credentialScope", {}).get("region", region)
        print(region, endpoint["hostname"], scope)


def variants():
    # Nothing of the caller's own AWS configuration may steer the answer.
    for name in list(os.environ):
        if name.startswith("AWS_"):
            del os.environ[name]
    home = tempfile.mkdtemp(prefix="qla-botocore-")
    os.environ.update({"HOME": home, "AWS_CONFIG_FILE": os.path.join(home, "none"),
                       "AWS_SHARED_CREDENTIALS_FILE": os.path.join(home, "none"),
                       "AWS_EC2_METADATA_DISABLED": "true"})
    session = botocore.session.get_session()
    partitions = botocore.loaders.create_loader().load_data("partitions")
    operations = {"logs": "PutLogEvents", "sts": "AssumeRole"}
    for partition in partitions["partitions"]:
        for region in sorted(partition["regions"]):
            for service, operation in operations.items():
                for fips in (False, True):
                    for dualstack in (False, True):
                        try:
                            client = session.create_client(
                                service, region_name=region, aws_access_key_id="a",
                                aws_secret_access_key="b",
                                config=Config(use_fips_endpoint=fips,
                                              use_dualstack_endpoint=dualstack))
                            model = client.meta.service_model.operation_model(operation)
                            url = client._ruleset_resolver.construct_endpoint(
                                operation_model=model, call_args={}, request_context={}).url
                        except botocore.exceptions.BotoCoreError:  # a refused combination
                            url = "ERROR"
                        print(service, region, int(fips), int(dualstack), url)


if __name__ == "__main__":
    variants() if sys.argv[1:] == ["--variants"] else legacy()
